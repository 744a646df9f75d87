// The Feishu user authorisation of the server-wide binding: the OAuth
// state, the code exchange, the stored user token (sealed in the secrets
// store under the server's own key, never in clear) and its refresh.
//
// A state is remembered in memory for 10 minutes and consumed once. The
// stored token record is {app_id, access_token, refresh_token, expires_at,
// refresh_expires_at, scope} with epoch seconds; `status` shows it without
// the tokens. Blocking (exchange and refresh call the platform).
//
//   auto [url, state] = feishu::build_auth_url(id, secret, redirect);
//   Json token = feishu::exchange_code(id, secret, code, redirect);
//   std::string bearer = feishu::get_valid_user_access_token(id, secret);
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "src/core/json.hpp"

namespace korvana::feishu {

// (authorisation address, state); the three values are kept under the state.
std::pair<std::string, std::string> build_auth_url(const std::string& app_id,
                                                   const std::string& app_secret,
                                                   const std::string& redirect_uri);
// {app_id, app_secret, redirect_uri} of a known, unexpired state (removed),
// or nothing.
std::optional<Json> consume_state(const std::string& state);

// The platform's token answer: {access_token, refresh_token, expires_in
// (7200 when absent), refresh_token_expires_in (2592000 when absent),
// scope}. Throws FeishuError (refused) or core::HttpError.
Json exchange_code(const std::string& app_id, const std::string& app_secret,
                   const std::string& code, const std::string& redirect_uri);

// Stores the token record (sealed). Throws when it cannot be stored (for
// instance without a master key).
void save_tokens(const Json& record);
void clear_tokens();
// {authorized, app_id, scope, user_access_token_expires_at,
//  refresh_token_expires_at, has_refresh_token}; times are epoch seconds
// (0 when unknown). Never shows a token.
Json status();

// A user access token of `app_id` valid for at least another minute: the
// stored one, else one refreshed with the stored refresh token (stored
// again); "" when none can be had. Never throws.
std::string get_valid_user_access_token(const std::string& app_id, const std::string& app_secret);

// Test seam: forgets the remembered states.
void reset_oauth_states_for_tests();

}  // namespace korvana::feishu
