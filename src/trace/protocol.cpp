/*
 * Rebuilds the chain of API calls behind an action from the trace index and has an LLM describe
 * it. list_actions shows which tags exist, extract_action_calls turns the rows of one tag into
 * call records, and analyze sends a reduced copy of those records to the chat function and stores
 * the parsed reply as a file. The cache path is derived from the tag and each call's method, path
 * and status, so get_cached and analyze find the same file when given the same chain. Failed chats
 * and unparsable replies are returned as error results and are not cached.
 */
#include "src/trace/protocol.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "src/ai/llm_client.hpp"
#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/core/url.hpp"
#include "src/storage/db.hpp"
#include "src/trace/trace_redact.hpp"
#include "src/trace/trace_store.hpp"

namespace korvana::trace {
namespace {

namespace fs = std::filesystem;

struct ProtocolUrlParts {
  std::string host;
  std::string path;
};

// An unparsable or scheme-relative URL gives an empty host and path. Such a call is not noise on
// that account; it stays in the chain with both fields blank.
ProtocolUrlParts protocol_split_url(const std::string& url) {
  ProtocolUrlParts p;
  auto u = core::parse_url(url);
  if (!u || url.starts_with("//")) return p;
  p.host = u->bracketed_host();
  p.path = u->path;
  return p;
}

// Entries are trimmed and lower-cased because is_noise_call compares them with a lower-cased host.
// Blank entries must go: an empty one would equal the empty host of an unparsable URL and turn
// that call into noise. " a, ,B" gives "a" and "b".
std::vector<std::string> protocol_noise_hosts() {
  std::string raw = env::get_nonempty(
      "TRACE_NOISE_HOSTS",
      "logapi.zhipin.com,static.zhipin.com,img.bosszhipin.com,t.zhipin.com,apm.zhipin.com");
  std::vector<std::string> out;
  for (const auto& h : core::split(raw, ",")) {
    std::string v = core::lower(core::trim(h));
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

// Expects upper case, which extract_action_calls provides. A method added here also needs a case
// in protocol_classify, or its calls are labelled "unknown".
bool protocol_kept_method(const std::string& m) {
  return m == "GET" || m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH" ||
         m.rfind("WS", 0) == 0;
}

std::string protocol_classify(const std::string& m) {
  if (m == "GET") return "read";
  if (m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH") return "write";
  if (m.rfind("WS", 0) == 0) return "ws";
  return "unknown";
}

// Folder names keep only letters, digits, "_", "." and "-".
std::string protocol_tag_folder(const std::string& tag) {
  if (tag.empty()) return "manual";
  std::string out;
  for (char c : tag) {
    // The cast matters: std::isalnum is undefined for negative char values, which bytes of
    // non-ASCII text can be.
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
    out += ok ? c : '_';
  }
  // A name made of dots alone, such as "..", would point outside the protocol folder, so it
  // becomes "_". Different tags may share a folder ("a b" and "a/b" both give "a_b"); the file key
  // hashes the raw tag and keeps them apart.
  if (out.find_first_not_of('.') == std::string::npos) out = "_";
  return out;
}

// The selected headers without cookie or token entries.
Json protocol_safe_headers(const Json& zp) {
  Json out = Json::object();
  if (!zp.is_object()) return out;
  for (const auto& [k, v] : zp.items()) {
    // Header names are case-insensitive, so the name is lowered for the test while the output
    // keeps its original spelling.
    const std::string n = core::lower(k);
    if (n == "cookie" || is_token_header(n)) continue;
    out[k] = v;
  }
  return out;
}

// The keys listed here are a request only: analyze checks that the reply is an object, not which
// fields it has. The prompt is not part of the cache key, so after an edit, stored analyses are
// still served until analyze runs with use_cache false.
const char* kProtocolSystemPrompt =
    "你是资深后端工程师，正在逆向 BOSS 直聘（招聘网站）的网页协议。\n"
    "下面给你的是招聘自动化执行某一个动作时产生的接口调用链。\n"
    "请只输出严格的 JSON（不要代码块、不要解释、前后不要有任何文字），对象包含：\n"
    "- summary: 一两句话说明该动作在站点后端是什么\n"
    "- core_endpoint: {url_pattern（关键业务接口，参数值用 {param} 占位）, method（GET/POST/PUT/DELETE/PATCH/WS）, purpose}\n"
    "- aux_endpoints: [{url, method, purpose}] 辅助、校验或埋点调用\n"
    "- required_headers: 调用需要的请求头名列表\n"
    "- request_schema: 每个参数 → {type, example, source（cookie / 业务数据 / 签名 token）}\n"
    "- response_success_marker: 如何判断成功（例如 code 为 0，或 data 字段非空）\n"
    "- response_parse_logic: 成功响应里关键字段的位置与含义\n"
    "- code_skeleton: 一个异步函数骨架（文本），放在站点 API 客户端包 src/browser/boss_api 下以动作命名的模块里，"
    "通过 BossApiClient 的 fetch / post 调核心接口，返回 {sent: 布尔, data}\n"
    "- warnings: 关于风控、签名与 token 的注意事项列表";

// Models often wrap JSON in a code fence despite the prompt. The opening fence and its "json"
// label are removed, then everything from the last fence on; a missing closing fence is tolerated.
// A reply with words before the fence is only trimmed and will fail to parse in analyze.
std::string protocol_unfence(std::string text) {
  text = std::string(core::trim(text));
  if (text.rfind("```", 0) != 0) return text;
  text = text.substr(3);
  if (text.rfind("json", 0) == 0) text = text.substr(4);
  if (auto end = text.rfind("```"); end != std::string::npos) text = text.substr(0, end);
  return std::string(core::trim(text));
}

// A stored analysis: a non-empty JSON object, else nothing.
std::optional<Json> protocol_read_cache(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  // Damaged or empty content counts as a miss, just like an absent file, so analyze asks again and
  // overwrites it.
  Json j = parse_json_or(buf.str(), Json());
  if (!j.is_object() || j.empty()) return std::nullopt;
  return j;
}

}  // namespace

bool is_noise_call(const std::string& method_in, const std::string& url) {
  const std::string method = core::upper(method_in);
  if (method == "OPTIONS" || method == "HEAD") return true;
  ProtocolUrlParts p = protocol_split_url(url);
  const std::string path = core::lower(p.path);
  for (const char* ext : {".js", ".css", ".map", ".wasm", ".woff", ".woff2", ".ttf", ".otf", ".eot",
                          ".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".ico", ".bmp", ".mp4",
                          ".mp3", ".webm", ".avi", ".html"}) {
    const std::string e(ext);
    // The size test comes first because a path shorter than the extension would make the
    // subtraction wrap around and compare() throw.
    if (path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0)
      return true;
  }
  const std::string host = core::lower(p.host);
  for (const auto& h : protocol_noise_hosts()) {
    // Subdomains match only at a dot. For the entry "t.zhipin.com" (12 characters),
    // "a.t.zhipin.com" (14) is compared from position 1 and matches, while "xt.zhipin.com" does
    // not.
    if (host == h || (host.size() > h.size() + 1 &&
                      host.compare(host.size() - h.size() - 1, h.size() + 1, "." + h) == 0))
      return true;
  }
  for (const char* frag : {"/dap/", "/jssdk/", "/warlock", "/apm/", "/risk-detection", "/sentry",
                           "/qsTrack", "/abtest", "/_/healthz"}) {
    // The path is already in lower case, so a mixed-case fragment such as "/qsTrack" must be
    // lowered too or it could not match.
    if (path.find(core::lower(frag)) != std::string::npos) return true;
  }
  return false;
}

std::string shorten_body(const std::string& body) {
  if (body.empty()) return "";
  std::string t(core::trim(body));
  const size_t n = core::utf8_length(t);
  // The limit applies after trimming: 600 characters pass unchanged, while 601 give the first 600
  // followed by "... (601B total)".
  if (n <= 600) return t;
  return core::utf8_prefix(t, 600) + "... (" + std::to_string(n) + "B total)";
}

Json list_actions(TraceStore& store, const std::string& session_id, std::optional<int64_t> since_ms,
                  std::optional<int64_t> until_ms) {
  // Counting happens in SQL, before any noise filter, so total_calls can exceed the number of
  // records extract_action_calls returns for the same tag. A null status_code fails the comparison
  // and adds 0 to error_calls.
  std::string sql =
      "SELECT COALESCE(action_tag, '__manual__') AS tag, COUNT(*) AS total_calls, "
      "SUM(CASE WHEN status_code >= 400 THEN 1 ELSE 0 END) AS error_calls, MIN(ts_ms) AS "
      "first_ts_ms, MAX(ts_ms) AS last_ts_ms FROM trace_events_index WHERE kind IN ('api', "
      "'error')";
  storage::Params params;
  if (!session_id.empty()) {
    // Placeholders are bound by position, so each clause and its parameter must be added together
    // and in the same order.
    sql += " AND session_id = ?";
    params.push_back(session_id);
  }
  if (since_ms) {
    sql += " AND ts_ms >= ?";
    params.push_back(*since_ms);
  }
  if (until_ms) {
    sql += " AND ts_ms <= ?";
    params.push_back(*until_ms);
  }
  sql += " GROUP BY tag ORDER BY last_ts_ms DESC";
  Json out = Json::array();
  for (const auto& r : store.db().read([&](storage::Connection& c) { return c.query(sql, params); })) {
    const std::string tag = json_str(r, "tag");
    out.push_back({{"action_tag", tag == kManualTag ? Json() : Json(tag)},
                   {"total_calls", json_int(r, "total_calls")},
                   {"error_calls", json_int(r, "error_calls")},
                   {"first_ts_ms", r["first_ts_ms"]},
                   {"last_ts_ms", r["last_ts_ms"]}});
  }
  return out;
}

Json extract_action_calls(TraceStore& store, const ActionFilter& f) {
  std::string sql =
      "SELECT id, ts_ms, action_tag, url, method, status_code FROM trace_events_index WHERE kind "
      "IN ('api', 'error')";
  storage::Params params;
  if (!f.session_id.empty()) {
    sql += " AND session_id = ?";
    params.push_back(f.session_id);
  }
  if (f.action_tag) {
    // Three cases: no tag set means no condition, an empty tag or "__manual__" selects untagged
    // calls, and anything else must match exactly. Untagged rows need IS NULL because "= NULL" is
    // never true in SQL.
    if (f.action_tag->empty() || *f.action_tag == kManualTag) {
      sql += " AND action_tag IS NULL";
    } else {
      sql += " AND action_tag = ?";
      params.push_back(*f.action_tag);
    }
  }
  if (f.since_ms) {
    sql += " AND ts_ms >= ?";
    params.push_back(*f.since_ms);
  }
  if (f.until_ms) {
    sql += " AND ts_ms <= ?";
    params.push_back(*f.until_ms);
  }
  // The limit bounds the rows read, not the calls returned, since noise is dropped afterwards.
  // When it is reached, the earliest rows are the ones kept.
  sql += " ORDER BY ts_ms ASC LIMIT ?";
  params.push_back(f.limit_events);
  Json calls = Json::array();
  for (const auto& r : store.db().read([&](storage::Connection& c) { return c.query(sql, params); })) {
    const std::string method = core::upper(json_str(r, "method"));
    const std::string url = json_str(r, "url");
    if (!f.include_noise && is_noise_call(method, url)) continue;
    // This applies even with include_noise set, so OPTIONS and HEAD calls never reach the chain.
    if (!protocol_kept_method(method)) continue;
    ProtocolUrlParts parts = protocol_split_url(url);
    auto rec = store.get_payload(json_int(r, "id"));
    // A call without a readable payload is still listed, with a null duration and empty bodies, so
    // the chain keeps its full sequence.
    Json payload = rec && rec->contains("payload") && (*rec)["payload"].is_object() ? (*rec)["payload"]
                                                                                   : Json::object();
    Json req = payload.value("request", Json::object());
    Json resp = payload.value("response", Json::object());
    calls.push_back({{"event_id", r["id"]},
                     {"ts_ms", r["ts_ms"]},
                     {"action_tag", r["action_tag"]},
                     {"method", method},
                     {"url", url},
                     {"host", parts.host},
                     {"path", parts.path},
                     {"status_code", r["status_code"]},
                     {"duration_ms", payload.value("duration_ms", Json())},
                     {"classify", protocol_classify(method)},
                     {"req_body", shorten_body(req.is_object() ? json_str(req, "body") : "")},
                     {"resp_body", shorten_body(resp.is_object() ? json_str(resp, "body") : "")},
                     {"zp_headers", req.is_object() && req.contains("zp") && req["zp"].is_object()
                                        ? req["zp"]
                                        : Json::object()}});
  }
  return calls;
}

// Hosts, queries, bodies and times stay out of the key, so repeating an action with other data
// finds the same file. Order, repeats and status do count: tag "x" with a GET of /a answered 200
// and a POST to /b without a status hashes "x|GET /a 200|POST /b None". The first 16 hexadecimal
// digits name the file.
fs::path analysis_cache_path(const std::string& action_tag, const Json& calls) {
  std::vector<std::string> parts;
  for (const auto& c : calls) {
    const Json& s = c.contains("status_code") ? c["status_code"] : Json();
    parts.push_back(json_str(c, "method") + " " + json_str(c, "path") + " " +
                    (s.is_number() ? std::to_string(s.get<int64_t>()) : std::string("None")));
  }
  const std::string key =
      core::sha256_hex(action_tag + "|" + core::join(parts, "|")).substr(0, 16);
  return config::user_data_root() / "protocol" / protocol_tag_folder(action_tag) / (key + ".json");
}

// Looks up the same file as analyze but never starts a chat, so it suits callers that only want to
// know whether a result exists.
std::optional<Json> get_cached(const std::string& action_tag, const Json& calls) {
  return protocol_read_cache(analysis_cache_path(action_tag, calls));
}

Json analyze(const std::string& action_tag, const Json& calls, bool use_cache,
             const ProtocolChat& chat_in) {
  const int64_t count = calls.is_array() ? static_cast<int64_t>(calls.size()) : 0;
  if (count == 0)
    return {{"analysis", nullptr},
            {"cached", false},
            {"calls_count", 0},
            {"error", "无可分析的 call（先抓包 / 跑一次 RPA 让事件入库）"}};
  const fs::path cache = analysis_cache_path(action_tag, calls);
  // Turning the cache off skips this read only; the new result is still written below and replaces
  // the stored one.
  if (use_cache) {
    if (auto hit = protocol_read_cache(cache))
      return {{"analysis", *hit}, {"cached", true}, {"calls_count", count}, {"cache_path", cache.string()}};
  }
  // Bodies are cut a second time to keep the message small. A 900-character body arrives as 600
  // characters plus a length note and leaves as its first 400, so the note is lost.
  Json reduced = Json::array();
  for (const auto& c : calls) {
    reduced.push_back({{"method", c.value("method", Json())},
                       {"url", c.value("url", Json())},
                       {"path", c.value("path", Json())},
                       {"status_code", c.value("status_code", Json())},
                       {"duration_ms", c.value("duration_ms", Json())},
                       {"classify", c.value("classify", Json())},
                       {"req_body", core::utf8_prefix(json_str(c, "req_body"), 400)},
                       {"resp_body", core::utf8_prefix(json_str(c, "resp_body"), 400)},
                       {"zp_headers", protocol_safe_headers(c.value("zp_headers", Json::object()))}});
  }
  const std::string user = "# Action: " + action_tag + "\n# Calls captured (total " +
                           std::to_string(count) + "):\n\n" + reduced.dump(2) +
                           "\n\n请按 system prompt 描述输出 JSON。";
  Json messages = Json::array({{{"role", "system"}, {"content", kProtocolSystemPrompt}},
                               {{"role", "user"}, {"content", user}}});
  ProtocolChat chat = chat_in ? chat_in : [](const Json& m, double t, int max_tokens, double timeout) {
    ai::ChatOptions o;
    o.temperature = t;
    o.max_tokens = max_tokens;
    o.timeout = timeout;
    return ai::chat(m, o);
  };
  const double started = core::epoch_seconds();
  std::string text;
  // A failed chat returns before anything is written, so the next call tries again.
  try {
    text = chat(messages, 0.2, 2000, 60.0);
  } catch (const std::exception& e) {
    return {{"analysis", nullptr},
            {"cached", false},
            {"calls_count", count},
            {"error", std::string("DeepSeek 调用失败: ") + e.what()}};
  }
  const double duration = core::epoch_seconds() - started;
  Json analysis;
  try {
    // The reply is kept, cut to 1000 characters, so the caller can see what failed to parse.
    analysis = Json::parse(protocol_unfence(text));
  } catch (const std::exception& e) {
    return {{"analysis", nullptr},
            {"cached", false},
            {"calls_count", count},
            {"error", std::string("DeepSeek 输出非合法 JSON: ") + e.what()},
            {"raw_text", core::utf8_prefix(text, 1000)}};
  }
  // Outside the try block on purpose of the contract: valid JSON of another type, such as an
  // array, reaches the caller as an exception and is not cached.
  if (!analysis.is_object()) throw std::runtime_error("DeepSeek 输出不是 JSON 对象");
  // Added after parsing, so it replaces any "__meta__" the model sent. It also makes an empty
  // reply object non-empty, which protocol_read_cache requires for a hit. The duration is rounded
  // to hundredths: 1.2345 becomes 1.23. Cache hits return these values as stored, so they describe
  // the original run.
  analysis["__meta__"] = {{"analyzed_at_ms", now_ms()},
                          {"duration_s", std::round(duration * 100.0) / 100.0},
                          {"calls_count", count},
                          {"action_tag", action_tag}};
  std::error_code ec;
  // Storing is best effort: the error code stops a failed directory creation from throwing, and a
  // stream that cannot open drops the write silently. The analysis is returned either way, so a
  // cache_path in the result does not prove that the file exists.
  fs::create_directories(cache.parent_path(), ec);
  std::ofstream(cache, std::ios::binary | std::ios::trunc) << analysis.dump(2);
  return {{"analysis", analysis}, {"cached", false}, {"calls_count", count}, {"cache_path", cache.string()}};
}

}  // namespace korvana::trace
