/*
 * Imitates the Feishu open platform in memory behind a local HTTP server. Requests under
 * /open-apis/ reach State::handle, which tries the test's intercept, then the two token routes,
 * then checks the bearer token before serving wiki, media and bitable routes; paths inside an app
 * go on to handle_table. The public methods seed and inspect the same State under the same mutex,
 * so a test sees what its client wrote and the client sees what the test prepared. Tokens must be
 * issued or registered before the other routes answer.
 */
#include "tests/support/fake_feishu.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "src/core/http_client.hpp"
#include "src/core/text.hpp"
#include "src/http/multipart.hpp"

namespace korvana::testing {
namespace {

// A table column. Records refer to it by name while the routes address it by id, so both have to
// be unique within a table.
struct FakeFeishuField {
  std::string id;
  std::string name;
  int type = 1;
  bool primary = false;
};

// Records and views stay in insertion order, which the listings return and the search paging
// counts on.
struct FakeFeishuTable {
  std::string id;
  std::string name;
  std::vector<FakeFeishuField> fields;
  std::vector<Json> records;  // {record_id, fields}
  std::vector<Json> views;    // {view_id, view_name, view_type, property}
};

struct FakeFeishuMedia {
  std::string bytes;
  std::string content_type;
  std::string file_name;
};

FakeAnswer fake_feishu_ok(Json data = Json::object()) {
  return FakeAnswer::json(Json{{"code", 0}, {"msg", "success"}, {"data", std::move(data)}});
}

// The status defaults to 200 because most failures here are reported through the nonzero code in
// the body, so a client has to check the code and not just the HTTP status.
FakeAnswer fake_feishu_err(long long code, const std::string& msg, int status = 200) {
  return FakeAnswer::json(Json{{"code", code}, {"msg", msg}}, status);
}

Json fake_feishu_field_json(const FakeFeishuField& f) {
  return Json{
      {"field_id", f.id}, {"field_name", f.name}, {"type", f.type}, {"is_primary", f.primary}};
}

// Whether a record's field equals a filter value (by its text).
std::string fake_feishu_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  // Segments are joined without a separator: [{"text": "ab"}, {"text": "c"}] gives "abc". Elements
  // that are not objects are converted by the same rules as a single value.
  if (v.is_array()) {
    std::string out;
    for (const Json& e : v) out += e.is_object() ? json_str(e, "text") : fake_feishu_text(e);
    return out;
  }
  if (v.is_object()) return json_str(v, "text");
  // What remains, such as booleans and fractions, is compared in its JSON spelling: true becomes
  // "true".
  return v.is_null() ? "" : v.dump();
}

}  // namespace

// Everything the server remembers, shared by the public methods and the request handler. The
// helpers here and handle_table take no lock, so their caller must already hold mu; handle locks
// it itself.
struct FakeFeishu::State {
  mutable std::mutex mu;
  std::string app_id;
  std::string app_secret;
  long long token_lifetime = 7200;
  int issued = 0;
  // One counter serves all prefixes, so numbers do not restart per kind: on a fresh server the
  // first created app is "bas1" and its default table "tbl2".
  int next_id = 0;
  std::set<std::string> tokens;  // accepted bearer tokens
  std::map<std::string, std::string> wiki;
  std::map<std::string, std::map<std::string, FakeFeishuTable>> apps;
  // Creation order of the tables. The map in apps sorts ids as text, which would list "tbl10"
  // before "tbl2".
  std::map<std::string, std::vector<std::string>> table_order;
  std::map<std::string, FakeFeishuMedia> media;
  // Holds the whole token answer for a code, as refreshes does for a refresh token; handle removes
  // an entry when it is used.
  std::map<std::string, Json> oauth_codes;
  std::map<std::string, Json> refreshes;
  std::function<std::optional<FakeAnswer>(const RecordedRequest&)> intercept;

  std::string make_id(const std::string& prefix) { return prefix + std::to_string(++next_id); }

  // Finds without creating, and gives null when either the app or the table is unknown. The
  // pointer refers to a map node, so adding other tables does not invalidate it.
  FakeFeishuTable* table(const std::string& app, const std::string& id) {
    auto a = apps.find(app);
    if (a == apps.end()) return nullptr;
    auto t = a->second.find(id);
    return t == a->second.end() ? nullptr : &t->second;
  }

  FakeFeishuTable& create_table(const std::string& app, const std::string& name,
                                const std::vector<FakeFeishuField>& fields) {
    FakeFeishuTable t;
    t.id = make_id("tbl");
    t.name = name;
    for (size_t i = 0; i < fields.size(); ++i) {
      // Works on a copy: the id and the primary flag passed in are overwritten, and the first
      // field becomes the primary one whatever the caller set.
      FakeFeishuField f = fields[i];
      f.id = make_id("fld");
      f.primary = i == 0;
      t.fields.push_back(f);
    }
    t.views.push_back({{"view_id", make_id("vew")}, {"view_name", "表格"}, {"view_type", "grid"}});
    table_order[app].push_back(t.id);
    // std::move is only a cast here, so t.id is still intact when it serves as the key; the
    // contents move in the assignment itself. An app not seen before is created on the way.
    return apps[app][t.id] = std::move(t);
  }

  FakeAnswer handle(const RecordedRequest& req);
  FakeAnswer handle_table(const RecordedRequest& req, const std::vector<std::string>& seg);
};

FakeAnswer FakeFeishu::State::handle(const RecordedRequest& req) {
  std::lock_guard lock(mu);
  // Runs ahead of routing and the token check, so a test can replace any answer; an empty result
  // lets normal handling go on. The lock is already held, so the callback must not call FakeFeishu
  // methods that lock the state.
  if (intercept) {
    if (auto a = intercept(req)) return *a;
  }
  const Json body = req.json();
  std::vector<std::string> seg = core::split(req.path, "/");
  // Dropping empty pieces removes the one before the leading slash, so positions are fixed:
  // "/open-apis/bitable/v1/apps/bas1/tables" has six segments with the app at seg[4].
  seg.erase(std::remove(seg.begin(), seg.end(), ""), seg.end());
  // seg[0] == "open-apis"
  if (req.path == "/open-apis/auth/v3/tenant_access_token/internal") {
    if (json_str(body, "app_id") != app_id || json_str(body, "app_secret") != app_secret)
      return fake_feishu_err(10014, "app secret invalid");
    // Tokens run "t-1", "t-2" and so on. Issuing a new one does not revoke the earlier ones; they
    // stay accepted until expire_all_tokens().
    std::string token = "t-" + std::to_string(++issued);
    tokens.insert(token);
    return FakeAnswer::json(Json{
        {"code", 0}, {"msg", "ok"}, {"tenant_access_token", token}, {"expire", token_lifetime}});
  }
  if (req.path == "/open-apis/authen/v2/oauth/token") {
    if (json_str(body, "client_id") != app_id || json_str(body, "client_secret") != app_secret)
      return FakeAnswer::json(Json{{"code", 20002}, {"error", "invalid_client"}}, 400);
    // Any grant type other than refresh_token is looked up among the authorization codes.
    std::map<std::string, Json>& book =
        json_str(body, "grant_type") == "refresh_token" ? refreshes : oauth_codes;
    std::string key =
        json_str(body, json_str(body, "grant_type") == "refresh_token" ? "refresh_token" : "code");
    auto it = book.find(key);
    if (it == book.end())
      return FakeAnswer::json(Json{{"code", 20003}, {"error", "invalid_grant"}}, 400);
    // Copied because the erase below invalidates the iterator.
    Json answer = it->second;
    book.erase(it);  // codes and refresh tokens are good once
    // From here on the access token passes the bearer check like a tenant token, since both kinds
    // share one set.
    tokens.insert(json_str(answer, "access_token"));
    answer["code"] = 0;
    return FakeAnswer::json(answer);
  }
  // The two token routes come before this check because a client has no token yet when it calls
  // them. The prefix "Bearer " is seven characters long, hence substr(7); a header without it
  // counts as an empty token.
  std::string auth = req.header("Authorization");
  std::string bearer = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
  if (!tokens.count(bearer)) return fake_feishu_err(99991663, "Invalid access token", 400);

  if (req.path == "/open-apis/wiki/v2/spaces/get_node") {
    auto it = wiki.find(req.query_param("token"));
    if (it == wiki.end()) return fake_feishu_err(131005, "not found");
    return fake_feishu_ok({{"node", {{"obj_token", it->second}, {"obj_type", "bitable"}}}});
  }
  if (req.path == "/open-apis/drive/v1/medias/upload_all" && req.method == "POST") {
    http::Form form = http::parse_form(req.header("Content-Type"), req.body);
    const http::UploadedFile* file = form.file("file");
    // Checked before an id is drawn, so a refused upload stores nothing.
    if (!file || form.field_or("parent_type", "") != "bitable_file")
      return fake_feishu_err(1061002, "params error");
    std::string token = make_id("box");
    // Uploads are stored as PDF whatever type the part declared; add_media() sets other types. The
    // file_name form field wins over the name of the uploaded part.
    media[token] = {file->data, "application/pdf", form.field_or("file_name", file->filename)};
    return fake_feishu_ok({{"file_token", token}});
  }
  if (seg.size() == 6 && seg[1] == "drive" && seg[3] == "medias" && seg[5] == "download") {
    auto it = media.find(seg[4]);
    if (it == media.end()) return fake_feishu_err(1061044, "file not found", 404);
    FakeAnswer a = FakeAnswer::text(it->second.bytes, 200, it->second.content_type);
    // The filename* form carries a percent-encoded UTF-8 name, so names outside ASCII fit into the
    // header.
    a.with_header("Content-Disposition",
                  "attachment; filename*=UTF-8''" + core::url_encode(it->second.file_name));
    return a;
  }
  if (seg.size() >= 4 && seg[1] == "bitable" && seg[3] == "apps") {
    if (seg.size() == 4 && req.method == "POST") {
      std::string app = make_id("bas");
      apps[app];
      // A new app starts with one table of four columns, so a client that wants its own layout has
      // to deal with these defaults first.
      FakeFeishuTable& t = create_table(app, "数据表",
                                        {{"", "多行文本", 1, true},
                                         {"", "单选", 3, false},
                                         {"", "日期", 5, false},
                                         {"", "附件", 17, false}});
      return fake_feishu_ok(
          {{"app",
            {{"app_token", app}, {"name", json_str(body, "name")}, {"default_table_id", t.id}}}});
    }
    return handle_table(req, seg);
  }
  return fake_feishu_err(404, "unknown route", 404);
}

// Dispatches on the number of segments: six address the table collection, seven one table, eight a
// collection inside it and nine a single item or a search. Runs under the lock taken by handle.
FakeAnswer FakeFeishu::State::handle_table(const RecordedRequest& req,
                                           const std::vector<std::string>& seg) {
  // open-apis bitable v1 apps {app} tables [{table} [fields|records|views [id|search]]]
  const Json body = req.json();
  if (seg.size() < 6 || seg[5] != "tables") return fake_feishu_err(404, "unknown route", 404);
  const std::string& app = seg[4];
  if (!apps.count(app)) return fake_feishu_err(1254040, "app not found");
  if (seg.size() == 6) {
    if (req.method == "POST") {
      const Json spec = body.value("table", Json::object());
      std::vector<FakeFeishuField> fields;
      for (const Json& f : spec.value("fields", Json::array()))
        fields.push_back(
            {"", json_str(f, "field_name"), static_cast<int>(json_int(f, "type", 1)), false});
      // A table created without fields still gets one column, so that it has a primary field.
      if (fields.empty()) fields.push_back({"", "多行文本", 1, true});
      FakeFeishuTable& t = create_table(app, json_str(spec, "name"), fields);
      return fake_feishu_ok(
          {{"table_id", t.id}, {"default_view_id", json_str(t.views[0], "view_id")}});
    }
    // The full list is returned at once in creation order, which is why has_more is false.
    Json items = Json::array();
    for (const std::string& id : table_order[app])
      items.push_back({{"table_id", id}, {"name", apps[app][id].name}});
    return fake_feishu_ok({{"items", items}, {"has_more", false}});
  }
  FakeFeishuTable* t = table(app, seg[6]);
  if (!t) return fake_feishu_err(1254041, "table not found");
  if (seg.size() == 7) {
    if (req.method == "PATCH") {
      t->name = json_str(body, "name");
      return fake_feishu_ok({{"name", t->name}});
    }
    return fake_feishu_err(404, "unknown route", 404);
  }
  const std::string& kind = seg[7];
  if (kind == "fields") {
    if (seg.size() == 8 && req.method == "GET") {
      Json items = Json::array();
      for (const auto& f : t->fields) items.push_back(fake_feishu_field_json(f));
      return fake_feishu_ok({{"items", items}, {"has_more", false}, {"total", items.size()}});
    }
    if (seg.size() == 8 && req.method == "POST") {
      std::string name = json_str(body, "field_name");
      // Records store values under the field name, so two columns of one name would share their
      // values.
      for (const auto& f : t->fields)
        if (f.name == name) return fake_feishu_err(1254014, "FieldNameDuplicated");
      t->fields.push_back(
          {make_id("fld"), name, static_cast<int>(json_int(body, "type", 1)), false});
      return fake_feishu_ok({{"field", fake_feishu_field_json(t->fields.back())}});
    }
    if (seg.size() == 9) {
      auto it = std::find_if(t->fields.begin(), t->fields.end(),
                             [&](const FakeFeishuField& f) { return f.id == seg[8]; });
      if (it == t->fields.end()) return fake_feishu_err(1254045, "FieldIdNotFound");
      // As on the platform, records hold values by field: a removed field
      // takes its values along, a renamed one keeps them under its new name.
      if (req.method == "DELETE") {
        // Refusing this keeps the primary field that create_table chose.
        if (it->primary) return fake_feishu_err(1254043, "cannot delete primary");
        // The values go first because it->name can no longer be read once the field is erased.
        for (Json& r : t->records) r["fields"].erase(it->name);
        t->fields.erase(it);
        return fake_feishu_ok({{"deleted", true}});
      }
      if (req.method == "PUT") {
        const std::string to = json_str(body, "field_name");
        // The field's own id is exempt, so a PUT that repeats the current name succeeds.
        for (const auto& f : t->fields)
          if (f.name == to && f.id != it->id) return fake_feishu_err(1254014, "FieldNameDuplicated");
        for (Json& r : t->records) {
          Json& fields = r["fields"];
          // Records without a value are skipped, so a rename does not give them an empty one.
          if (!fields.contains(it->name)) continue;
          // A copy, not a reference, because the erase destroys the original. It also makes
          // renaming to the same name keep the value.
          Json v = fields[it->name];
          fields.erase(it->name);
          fields[to] = v;
        }
        // Changed only after the loop, which finds the values by the old name.
        it->name = to;
        return fake_feishu_ok({{"field", fake_feishu_field_json(*it)}});
      }
    }
    return fake_feishu_err(404, "unknown route", 404);
  }
  if (kind == "views") {
    if (seg.size() == 8 && req.method == "GET") return fake_feishu_ok({{"items", t->views}});
    if (seg.size() == 8 && req.method == "POST") {
      Json v = {{"view_id", make_id("vew")},
                {"view_name", json_str(body, "view_name")},
                {"view_type", json_str(body, "view_type", "grid")}};
      t->views.push_back(v);
      return fake_feishu_ok({{"view", v}});
    }
    if (seg.size() == 9 && req.method == "PATCH") {
      for (Json& v : t->views) {
        if (json_str(v, "view_id") != seg[8]) continue;
        if (body.contains("view_name")) v["view_name"] = body["view_name"];
        // The property is replaced as a whole, not merged; a key missing from the body leaves the
        // view's value alone.
        if (body.contains("property")) v["property"] = body["property"];
        return fake_feishu_ok({{"view", v}});
      }
      return fake_feishu_err(1254301, "view not found");
    }
    return fake_feishu_err(404, "unknown route", 404);
  }
  if (kind != "records") return fake_feishu_err(404, "unknown route", 404);
  // Returns the first key that is no column of the table, or an empty string if there is none.
  // Writes call it before touching a record, so a refused one changes nothing.
  auto known = [&](const Json& fields) -> std::string {
    for (const auto& [k, v] : fields.items()) {
      bool found = std::any_of(t->fields.begin(), t->fields.end(),
                               [&](const FakeFeishuField& f) { return f.name == k; });
      if (!found) return k;
    }
    return "";
  };
  if (seg.size() == 9 && seg[8] == "search" && req.method == "POST") {
    // Pointers into t->records, valid because a search does not change the records while the lock
    // is held.
    std::vector<const Json*> hits;
    const Json filter = body.value("filter", Json::object());
    for (const Json& r : t->records) {
      bool match = true;
      // A record has to meet each condition, and without conditions it is a hit. A condition
      // compares the text of its first value for equality, so ["7"] matches a stored 7 as well as
      // [{"text": "7"}].
      for (const Json& c : filter.value("conditions", Json::array())) {
        std::string field = json_str(c, "field_name");
        if (known(Json{{field, 1}}) != "") return fake_feishu_err(1254045, "FieldNameNotFound");
        const Json values = c.value("value", Json::array());
        std::string want = values.empty() ? "" : fake_feishu_text(values[0]);
        const Json& fields = r["fields"];
        // contains() must come first: reading a missing key of a const JSON object is not allowed,
        // and the && stops before it.
        match = match && fields.contains(field) && fake_feishu_text(fields[field]) == want;
      }
      if (match) hits.push_back(&r);
    }
    // A size in the body wins over one in the query; without either a page has 20 items.
    long long size = body.contains("page_size") ? json_int(body, "page_size", 20)
                                                : (req.query_param("page_size").empty()
                                                       ? 20
                                                       : std::stoll(req.query_param("page_size")));
    std::string tok =
        body.contains("page_token") ? json_str(body, "page_token") : req.query_param("page_token");
    // The page token is the index of the next hit in decimal. With 25 hits and size 10 the pages
    // start at 0, 10 and 20, with tokens "10" and "20"; the last page has none, as 30 is past the
    // end.
    size_t start = tok.empty() ? 0 : std::stoul(tok);
    Json items = Json::array();
    for (size_t i = start; i < hits.size() && i < start + static_cast<size_t>(size); ++i)
      items.push_back(*hits[i]);
    bool more = start + static_cast<size_t>(size) < hits.size();
    // The total counts the hits on all pages, not the items on this one.
    Json data = {{"items", items}, {"has_more", more}, {"total", hits.size()}};
    if (more) data["page_token"] = std::to_string(start + static_cast<size_t>(size));
    return fake_feishu_ok(data);
  }
  if (seg.size() == 8 && req.method == "GET") {
    long long size =
        req.query_param("page_size").empty() ? 20 : std::stoll(req.query_param("page_size"));
    Json items = Json::array();
    // Takes records from the start of the table; reading from a later position is done through
    // search.
    for (size_t i = 0; i < t->records.size() && i < static_cast<size_t>(size); ++i)
      items.push_back(t->records[i]);
    return fake_feishu_ok(
        {{"items", items}, {"has_more", t->records.size() > static_cast<size_t>(size)}});
  }
  if (seg.size() == 8 && req.method == "POST") {
    // A body without fields creates an empty record.
    const Json fields = body.value("fields", Json::object());
    if (std::string bad = known(fields); !bad.empty())
      return fake_feishu_err(1254045, "FieldNameNotFound: " + bad);
    Json rec = {{"record_id", make_id("rec")}, {"fields", fields}};
    t->records.push_back(rec);
    return fake_feishu_ok({{"record", rec}});
  }
  if (seg.size() == 9) {
    auto it = std::find_if(t->records.begin(), t->records.end(),
                           [&](const Json& r) { return json_str(r, "record_id") == seg[8]; });
    if (it == t->records.end()) return fake_feishu_err(1254043, "RecordIdNotFound");
    if (req.method == "GET") return fake_feishu_ok({{"record", *it}});
    if (req.method == "DELETE") {
      t->records.erase(it);
      return fake_feishu_ok({{"deleted", true}});
    }
    if (req.method == "PUT") {
      const Json fields = body.value("fields", Json::object());
      if (std::string bad = known(fields); !bad.empty())
        return fake_feishu_err(1254045, "FieldNameNotFound: " + bad);
      // Merges into the record: given fields are overwritten, the others keep their values.
      for (const auto& [k, v] : fields.items()) (*it)["fields"][k] = v;
      return fake_feishu_ok({{"record", *it}});
    }
  }
  return fake_feishu_err(404, "unknown route", 404);
}

FakeFeishu::FakeFeishu(std::string app_id, std::string app_secret)
    : state_(std::make_shared<State>()) {
  state_->app_id = std::move(app_id);
  state_->app_secret = std::move(app_secret);
  // The responder holds only a weak reference, so it does not keep the state alive; a request
  // handled after the state is gone gets 503.
  std::weak_ptr<State> weak = state_;
  http_.on("*", "/open-apis/{rest:path}", FakeResponder([weak](const RecordedRequest& req) {
             auto s = weak.lock();
             return s ? s->handle(req) : FakeAnswer::status_only(503);
           }));
}

// The destructor body runs before any member is destroyed, so the server is told to stop while the
// state still exists.
FakeFeishu::~FakeFeishu() { http_.stop(); }

std::string FakeFeishu::base_url() const { return http_.base_url(); }
FakeHttpServer& FakeFeishu::http() { return http_; }
// Read without the lock, as the id and the secret are written only in the constructor.
const std::string& FakeFeishu::app_id() const { return state_->app_id; }
const std::string& FakeFeishu::app_secret() const { return state_->app_secret; }

void FakeFeishu::set_token_lifetime(long long seconds) {
  std::lock_guard lock(state_->mu);
  // Changes only the expire value in later token answers. No clock runs here; tokens are ended by
  // expire_all_tokens().
  state_->token_lifetime = seconds;
}

void FakeFeishu::expire_all_tokens() {
  std::lock_guard lock(state_->mu);
  // Drops tenant and user tokens alike, so clients are refused until they get a new one. The
  // issued count goes on.
  state_->tokens.clear();
}

int FakeFeishu::tenant_tokens_issued() const {
  std::lock_guard lock(state_->mu);
  // Counts successful tenant token requests only, not OAuth exchanges, so a test can tell whether
  // a client reused its token.
  return state_->issued;
}

void FakeFeishu::add_wiki_node(const std::string& wiki_token, const std::string& app_token) {
  std::lock_guard lock(state_->mu);
  state_->wiki[wiki_token] = app_token;
  // Creates the app without tables, so that table requests find it instead of answering "app not
  // found".
  state_->apps[app_token];
}

std::string FakeFeishu::add_table(const std::string& app_token, const std::string& name,
                                  const std::vector<std::string>& field_names) {
  std::lock_guard lock(state_->mu);
  std::vector<FakeFeishuField> fields;
  // Ids and the primary flag are left for create_table to fill in. An empty name list gives a
  // table without columns, as the default column is added only by the HTTP route.
  for (const auto& n : field_names) fields.push_back({"", n, 1, false});
  return state_->create_table(app_token, name, fields).id;
}

std::string FakeFeishu::add_record(const std::string& app_token, const std::string& table_id,
                                   const Json& fields) {
  std::lock_guard lock(state_->mu);
  FakeFeishuTable* t = state_->table(app_token, table_id);
  if (!t) return "";
  std::string id = state_->make_id("rec");
  // Field names are not checked against the table's columns here, unlike in the HTTP route.
  t->records.push_back({{"record_id", id}, {"fields", fields}});
  return id;
}

std::vector<Json> FakeFeishu::records(const std::string& app_token,
                                      const std::string& table_id) const {
  std::lock_guard lock(state_->mu);
  FakeFeishuTable* t = state_->table(app_token, table_id);
  // Returns a copy, so later requests do not change what the test holds; an unknown table looks
  // like an empty one.
  return t ? t->records : std::vector<Json>{};
}

std::vector<Json> FakeFeishu::tables(const std::string& app_token) const {
  std::lock_guard lock(state_->mu);
  std::vector<Json> out;
  // Asking for an unknown app leaves an empty entry in table_order but none in apps, so requests
  // still answer that the app is not found.
  for (const std::string& id : state_->table_order[app_token])
    out.push_back({{"table_id", id}, {"name", state_->apps[app_token][id].name}});
  return out;
}

std::vector<Json> FakeFeishu::fields(const std::string& app_token,
                                     const std::string& table_id) const {
  std::lock_guard lock(state_->mu);
  std::vector<Json> out;
  if (FakeFeishuTable* t = state_->table(app_token, table_id))
    for (const auto& f : t->fields) out.push_back(fake_feishu_field_json(f));
  return out;
}

void FakeFeishu::add_media(const std::string& file_token, std::string bytes,
                           std::string content_type, std::string file_name) {
  std::lock_guard lock(state_->mu);
  state_->media[file_token] = {std::move(bytes), std::move(content_type), std::move(file_name)};
}

std::string FakeFeishu::media(const std::string& file_token) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->media.find(file_token);
  // An unknown token and an empty file both give an empty string.
  return it == state_->media.end() ? "" : it->second.bytes;
}

void FakeFeishu::set_oauth_code(const std::string& code, Json token_answer) {
  std::lock_guard lock(state_->mu);
  // The answer should carry an access_token, which handle registers when the code is redeemed.
  // Setting a used code again makes it valid once more.
  state_->oauth_codes[code] = std::move(token_answer);
}

void FakeFeishu::set_refresh(const std::string& refresh_token, Json token_answer) {
  std::lock_guard lock(state_->mu);
  state_->refreshes[refresh_token] = std::move(token_answer);
}

void FakeFeishu::accept_user_token(const std::string& token) {
  std::lock_guard lock(state_->mu);
  // Lets a test use a user token without going through the OAuth exchange.
  state_->tokens.insert(token);
}

void FakeFeishu::set_intercept(
    std::function<std::optional<FakeAnswer>(const RecordedRequest&)> intercept) {
  std::lock_guard lock(state_->mu);
  // Replaces the previous callback; an empty function turns interception off.
  state_->intercept = std::move(intercept);
}

}  // namespace korvana::testing
