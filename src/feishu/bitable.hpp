// The bitable client: the configured candidate bitable (app token, default
// table), record look-ups, field values as text and drive attachments, all
// with the tenant access token of the configured app.
//
// Settings (process environment): FEISHU_WIKI_NODE_TOKEN (a wiki node that
// holds the bitable; wins when set), FEISHU_BITABLE_APP_TOKEN,
// FEISHU_CANDIDATE_TABLE_ID.
//
// Errors: look-ups that find nothing answer empty; transport failures throw
// core::HttpError and refusals FeishuError, except where a function says
// otherwise. Blocking.
//
//   std::string rid = feishu::find_record_by("BOSS_DATA_ID", "c1");
//   Json v = feishu::get_record_field(feishu::table_id(), rid, "简历附件");
#pragma once
#include <string>
#include <vector>

#include "src/core/json.hpp"
#include "src/feishu/open_api.hpp"

namespace korvana::feishu {

// The bitable's app token: the wiki node's object token when a wiki node is
// configured (resolved once per node and cached), else the configured app
// token; "" when neither is set. Throws when the wiki node cannot be read.
std::string app_token();
// The default candidate table id ("" when not set).
std::string table_id();
// A tenant access token accepted as "Bearer" on the bitable API.
std::string access_token();

// The object token behind a wiki node (GET /open-apis/wiki/v2/spaces/get_node).
std::string resolve_wiki_node(const std::string& wiki_token, const std::string& bearer);
void reset_wiki_cache_for_tests();

// Text of a field value: text as is, numbers and booleans printed, a map's
// `text` (else `name`, else `link`), a list's elements' texts joined (rich
// text segments run together, plain values separated by ","); "" for null.
std::string flatten_field(const Json& value);

// {"filter": {"conjunction": "and", "conditions": [{field_name, "is", [value]}]}}
Json is_filter(const std::string& field, const std::string& value);

// The id of the first record of the table (the default table when
// `table_id_override` is empty) whose `field` is `value`; "" when there is
// none, when the value is empty or when no bitable is configured.
std::string find_record_by(const std::string& field, const std::string& value,
                           const std::string& table_id_override = "");
// The value of one field of one record; null when unset.
Json get_record_field(const std::string& table, const std::string& record_id,
                      const std::string& field);

// The names of the table's fields (up to 500); throws on refusal.
std::vector<std::string> field_names(const std::string& app, const std::string& table,
                                     const std::string& bearer);

// Uploads a local file into the bitable's drive space; the file token for
// an attachment field. Throws on failure.
std::string upload_attachment(const std::string& path);

struct Attachment {
  std::string bytes;
  std::string content_type;  // "" when the platform gave none
  std::string file_name;     // "" when the platform gave none
};
// Downloads an attachment by file token. Throws on failure.
Attachment download_attachment(const std::string& file_token);

}  // namespace korvana::feishu
