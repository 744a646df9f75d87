// Companies and their users as stored rows (read forms): the look-ups of
// sign-up, sign-in and the signed-in user, the registration of a company
// with its first user, and the company settings. Database errors propagate.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::auth {

// The `users` row with this id, phone or e-mail; nothing when none.
std::optional<Json> find_user_by_id(int64_t user_id);
std::optional<Json> find_user_by_phone(const std::string& phone);
std::optional<Json> find_user_by_email(const std::string& email);
// The `users` rows of these ids that belong to `company_id` (in table
// order); the one such row.
std::vector<Json> find_company_users(const std::vector<int64_t>& user_ids,
                                     const std::string& company_id);
std::optional<Json> find_company_user(int64_t user_id, const std::string& company_id);
// Whether the team exists in the company.
bool company_has_team(int64_t team_id, const std::string& company_id);
// Writes `changes` (column → value, never empty) on the user row.
void update_user(int64_t user_id, const Json& changes);
// Stamps the user's `last_login_at` with now.
void touch_user_login(int64_t user_id);

// The `companies` row; nothing when none.
std::optional<Json> find_company(const std::string& company_id);

// What a signed-in account answer shows of a user and of the company it
// names, with what a credential of the user is judged by, read in one
// statement (one snapshot, one read transaction): the user's id,
// company_id, phone, email, name, role, status, last_login_at and
// created_at; the company's id, name, slug and ai_data_share_consent; the
// id's last retirement.
struct UserAndCompany {
  std::optional<Json> user;     // nothing when there is no such user
  std::optional<Json> company;  // nothing without a user or a company row
  std::string retired_at;       // the id's last retirement (stored text); "" when none
};
UserAndCompany find_user_and_company(int64_t user_id);
// Writes `changes` (column → value, never empty) on the company.
void update_company(const std::string& company_id, const Json& changes);

// The declared widths of the account texts a request may set.
struct AccountWidths {
  int company_name = 0;
  int user_name = 0;
  int user_email = 0;
  int agent_token_name = 0;
};
AccountWidths account_widths();

// A registration that found its phone or e-mail already taken.
struct AccountTaken : std::runtime_error {
  enum class What { kPhone, kEmail };
  explicit AccountTaken(What w)
      : std::runtime_error(w == What::kPhone ? "phone taken" : "email taken"), what_taken(w) {}
  What what_taken;
};

// Registers a company (`company`: id, name, slug) with its first user
// (`user`: a full `users` row without id) in one write transaction, which
// also decides the checks a parallel registration could race: a taken
// phone, or a taken e-mail when `check_email`, throws AccountTaken; a
// taken slug gets "-" and the first 6 characters of the company id, and
// `company["slug"]` is set to the slug stored. The company gets the "hr"
// product with the user as "hr_leader"; the authorization cache is cleared
// and the audit rows written after the commit. Returns the user row.
Json create_company_account(Json& company, const Json& user, bool check_email);

}  // namespace korvana::auth
