/*
 * Turns the bitable settings into an app token and a table id, and uses them for record look-ups,
 * drive uploads and, with values given by the caller, field listings. The look-ups and the upload
 * ask app_token() first; it may itself call the wiki API through resolve_wiki_node, and keeps the
 * answer in a process-wide map under a mutex. Record calls go through call_with_tenant_token,
 * while uploads and downloads build raw HTTP requests and so replace a rejected tenant token
 * themselves, once. Missing configuration gives empty results in the look-ups but an exception in
 * the upload.
 */
#include "src/feishu/bitable.hpp"

#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include "src/core/env.hpp"
#include "src/core/text.hpp"

namespace korvana::feishu {
namespace {

struct BitableWikiCache {
  std::mutex mu;
  std::map<std::string, std::string> tokens;  // wiki node -> object token
};

BitableWikiCache& bitable_wiki_cache() {
  static BitableWikiCache cache;
  return cache;
}

// Trimming makes a value of nothing but spaces read as empty, which app_token() and find_record_by
// treat as not set.
std::string bitable_setting(const char* key) { return std::string(core::trim(env::get_or(key))); }

// The integer test comes before the general one because is_number() is true for integers too; 3 is
// thus printed as "3" without passing through a double. Null, arrays and objects give "".
std::string bitable_scalar_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number()) return core::format_float(v.get<double>());
  return "";
}

// A key counts only when its value is a string, so {"text": null, "name": "Li"} falls through to
// "Li".
std::string bitable_map_text(const Json& m) {
  for (const char* key : {"text", "name", "link"}) {
    auto it = m.find(key);
    if (it != m.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

// The file name of a Content-Disposition value ("" when none): the RFC 5987
// `filename*` form wins over the plain one.
std::string bitable_disposition_name(const std::string& cd) {
  // With filename*=UTF-8''a%20b.pdf; x=1 the value is cut at the semicolon, then after the two
  // quotes, which drops the charset, and decodes to "a b.pdf". The decoded bytes are passed on
  // without any charset conversion.
  auto star = cd.find("filename*=");
  if (star != std::string::npos) {
    std::string v = cd.substr(star + 10);
    if (auto semi = v.find(';'); semi != std::string::npos) v.resize(semi);
    if (auto q = v.find("''"); q != std::string::npos) v = v.substr(q + 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // Both characters after the % must exist and be hex digits, since stoi throws when it finds
      // no digit; any other % is copied as it stands. The casts are needed because isxdigit is
      // undefined for negative char values.
      if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(v[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(v[i]);
      }
    }
    return out;
  }
  auto plain = cd.find("filename=");
  if (plain == std::string::npos) return "";
  std::string v = cd.substr(plain + 9);
  if (auto semi = v.find(';'); semi != std::string::npos) v.resize(semi);
  // Trimming has to come before the quote test, which looks at the very first and last characters.
  // The size check keeps a single quote character from counting as a pair.
  v = std::string(core::trim(v));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

std::string resolve_wiki_node(const std::string& wiki_token, const std::string& bearer) {
  FeishuReply r = call("GET",
                       "/open-apis/wiki/v2/spaces/get_node?" +
                           core::url_query({{"token", wiki_token}, {"obj_type", "wiki"}}),
                       nullptr, CallOptions{.bearer = bearer, .timeout = std::chrono::seconds(10)});
  if (!r.ok()) throw FeishuError("Wiki 节点解析失败: " + r.msg());
  const Json& data = r.data();
  std::string obj = data.contains("node") ? json_str(data["node"], "obj_token") : "";
  if (obj.empty()) throw FeishuError("Wiki 节点回应缺少 obj_token");
  return obj;
}

std::string app_token() {
  std::string wiki = bitable_setting("FEISHU_WIKI_NODE_TOKEN");
  if (wiki.empty()) return bitable_setting("FEISHU_BITABLE_APP_TOKEN");
  BitableWikiCache& cache = bitable_wiki_cache();
  {
    // The lock covers the map but not the API call below, so a slow resolve does not hold up
    // threads whose node is already cached. Two threads that miss together both resolve the node
    // and the later write replaces the earlier. A failed resolve throws before the write, so the
    // next call tries again.
    std::lock_guard lock(cache.mu);
    if (auto it = cache.tokens.find(wiki); it != cache.tokens.end()) return it->second;
  }
  std::string obj = resolve_wiki_node(wiki, tenant_access_token());
  std::lock_guard lock(cache.mu);
  cache.tokens[wiki] = obj;
  return obj;
}

void reset_wiki_cache_for_tests() {
  BitableWikiCache& cache = bitable_wiki_cache();
  std::lock_guard lock(cache.mu);
  cache.tokens.clear();
}

std::string table_id() { return bitable_setting("FEISHU_CANDIDATE_TABLE_ID"); }

std::string access_token() { return tenant_access_token(); }

// A comma goes only between two neighbouring plain values: ["a","b"] gives "a,b",
// [{"text":"Li"},{"text":" Wei"}] gives "Li Wei", and [1,{"text":"x"},2] gives "1x2".
std::string flatten_field(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_object()) return bitable_map_text(value);
  if (!value.is_array()) return bitable_scalar_text(value);
  std::string out;
  bool last_plain = false;
  for (const Json& e : value) {
    if (e.is_object()) {
      out += bitable_map_text(e);
      last_plain = false;
    } else {
      if (last_plain) out += ",";
      out += bitable_scalar_text(e);
      last_plain = true;
    }
  }
  return out;
}

Json is_filter(const std::string& field, const std::string& value) {
  // Json::array is spelled out because the JSON library turns a braced list of string-led pairs
  // into an object; the conditions and the value must stay lists even with one element.
  return Json{{"filter",
               {{"conjunction", "and"},
                {"conditions", Json::array({{{"field_name", field},
                                             {"operator", "is"},
                                             {"value", Json::array({value})}}})}}}};
}

std::string find_record_by(const std::string& field, const std::string& value,
                           const std::string& table_id_override) {
  // An empty value is answered before app_token(), which may need a network call and can throw.
  if (value.empty()) return "";
  std::string app = app_token();
  std::string table = table_id_override.empty() ? table_id() : table_id_override;
  if (app.empty() || table.empty()) return "";
  FeishuReply r = call_with_tenant_token("POST", table_path(app, table) + "/records/search",
                                         is_filter(field, value), std::chrono::seconds(15));
  if (!r.ok()) throw FeishuError("飞书查记录失败: " + dump_http(r.body));
  const Json& data = r.data();
  auto items = data.find("items");
  if (items == data.end() || !items->is_array() || items->empty()) return "";
  return json_str((*items)[0], "record_id");
}

Json get_record_field(const std::string& table, const std::string& record_id,
                      const std::string& field) {
  std::string app = app_token();
  if (app.empty() || table.empty() || record_id.empty()) return nullptr;
  FeishuReply r = call_with_tenant_token(
      "GET", table_path(app, table) + "/records/" + core::url_encode(record_id), nullptr,
      std::chrono::seconds(15));
  if (!r.ok()) throw FeishuError("飞书读记录失败: " + dump_http(r.body));
  const Json& data = r.data();
  if (!data.contains("record") || !data["record"].is_object()) return nullptr;
  const Json& rec = data["record"];
  if (!rec.contains("fields") || !rec["fields"].is_object()) return nullptr;
  auto it = rec["fields"].find(field);
  return it == rec["fields"].end() ? Json() : *it;
}

std::vector<std::string> field_names(const std::string& app, const std::string& table,
                                     const std::string& bearer) {
  // Works with the app, table and bearer of the caller instead of the configured ones, and asks
  // for a single page.
  FeishuReply r = call("GET", table_path(app, table) + "/fields?page_size=500", nullptr,
                       CallOptions{.bearer = bearer, .timeout = std::chrono::seconds(10)});
  if (!r.ok()) throw FeishuError("飞书读字段失败: " + r.msg());
  std::vector<std::string> names;
  const Json& data = r.data();
  if (data.contains("items") && data["items"].is_array())
    for (const Json& f : data["items"]) names.push_back(json_str(f, "field_name"));
  return names;
}

std::string upload_attachment(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The error_code form reports an unreadable path through ec instead of a filesystem exception,
  // so the caller gets a FeishuError before any request is sent.
  auto size = fs::file_size(path, ec);
  if (ec) throw FeishuError("附件不存在: " + fs::path(path).filename().string());
  std::string app = app_token();
  if (app.empty()) throw FeishuError("未配置多维表");
  // Kept as a lambda so that the whole request can be built again with a new bearer. The size was
  // measured once, outside it, and is the same in both attempts.
  auto send = [&](const std::string& bearer) {
    core::HttpRequest req;
    req.method = "POST";
    req.url = open_base() + "/open-apis/drive/v1/medias/upload_all";
    req.timeout = std::chrono::seconds(60);
    req.headers = {{"Authorization", "Bearer " + bearer}};
    std::string name = fs::path(path).filename().string();
    req.multipart = {{"file_name", name, "", "", ""},
                     {"parent_type", "bitable_file", "", "", ""},
                     {"parent_node", app, "", "", ""},
                     {"size", std::to_string(size), "", "", ""},
                     {"file", "", name, "application/octet-stream", path}};
    core::HttpResponse res = core::http_request(req);
    FeishuReply r;
    r.status = res.status;
    r.body = parse_json_or(res.body, nullptr);
    if (!r.body.is_object())
      throw FeishuError("上传回应不是 JSON (HTTP " + std::to_string(res.status) + ")");
    return r;
  };
  FeishuReply r = send(tenant_access_token());
  // The cached token must be dropped before the next tenant_access_token() call, or the retry
  // could get the rejected one again. A second token error is not retried and ends in the throw
  // below.
  if (is_token_error(r.code())) {
    invalidate_tenant_token();
    r = send(tenant_access_token());
  }
  std::string token = json_str(r.data(), "file_token");
  if (!r.ok() || token.empty()) throw FeishuError("附件上传失败: " + dump_http(r.body));
  return token;
}

Attachment download_attachment(const std::string& file_token) {
  if (file_token.empty()) throw FeishuError("file_token 为空");
  auto fetch = [&](const std::string& bearer) {
    core::HttpRequest req;
    req.method = "GET";
    req.url =
        open_base() + "/open-apis/drive/v1/medias/" + core::url_encode(file_token) + "/download";
    req.timeout = std::chrono::seconds(60);
    req.follow_redirects = true;
    req.headers = {{"Authorization", "Bearer " + bearer}};
    return core::http_request(req);
  };
  core::HttpResponse res = fetch(tenant_access_token());
  // The body is parsed as JSON only on 401 or 403, as a successful one holds the file's own bytes.
  // A 403 whose code is not a token error, such as a missing permission, is not retried.
  if (res.status == 401 || res.status == 403) {
    Json body = parse_json_or(res.body, nullptr);
    if (body.is_object() && is_token_error(json_int(body, "code", -1))) {
      invalidate_tenant_token();
      res = fetch(tenant_access_token());
    }
  }
  if (!res.ok())
    throw FeishuError("HTTP " + std::to_string(res.status) + ": " +
                      core::utf8_prefix(res.body, 200));
  Attachment a;
  // Moving the body avoids copying a large file; the headers are separate and can still be read
  // afterwards.
  a.bytes = std::move(res.body);
  a.content_type = res.header("Content-Type");
  a.file_name = bitable_disposition_name(res.header("Content-Disposition"));
  return a;
}

}  // namespace korvana::feishu
