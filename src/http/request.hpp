// The request as handlers see it: method, path, parameters, headers, body,
// and the per-request context that middleware fills in.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::http {

// Header and query lists keep the order and duplicates of the wire.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Nesting of arrays and objects a JSON body may have unless the server
// sets another limit.
inline constexpr size_t kDefaultJsonMaxDepth = 256;

// The deepest nesting of arrays and objects in `text` (strings skipped),
// counting no further than `limit` + 1.
size_t json_nesting_depth(std::string_view text, size_t limit);

// Largest uploaded file `Request::form` accepts (20 MB).
inline constexpr size_t kMaxUploadBytes = 20971520;

// What the identity middleware stores on every request.
struct RequestContext {
  Json current_user;                           // null when anonymous
  std::string current_company_id = "default";  // never empty
  std::string tenant = "default";              // the tenant the request runs in
  Json extras = Json::object();                // free slots for later middleware
  // The bearer access token of the Authorization header as the identity
  // middleware decoded it, so a route that checks the token itself need
  // not decode it again: `bearer_decoded` says the middleware looked at
  // this request's bearer value, `access_claims` holds its valid claims
  // (null: not a valid access token, an agent token included).
  bool bearer_decoded = false;
  Json access_claims;
  // The access token's user account as the identity middleware read it
  // for this request, in the one statement that judged the token, for the
  // routes that answer with it (the account routes): `account_read` says
  // it was read; `account_user` holds the user's account columns (null:
  // no such user), `account_company` its company's (null: none), and
  // `account_retired_at` the id's last retirement ("" for none). A route
  // that takes them clears `account_read`.
  bool account_read = false;
  Json account_user;
  Json account_company;
  std::string account_retired_at;
};

struct UploadedFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::string data;
  size_t size() const { return data.size(); }
};

// A parsed multipart/form-data or application/x-www-form-urlencoded body.
struct Form {
  Headers fields;  // name, value; in body order
  std::vector<UploadedFile> files;

  // The first field of that name.
  std::optional<std::string> field(std::string_view name) const;
  std::string field_or(std::string_view name, std::string_view def) const;
  // The first file part of that name, or nullptr.
  const UploadedFile* file(std::string_view name) const;
  // Every file part of that name, in body order.
  std::vector<const UploadedFile*> files_named(std::string_view name) const;
};

class Request {
 public:
  Request() = default;
  // Builds a request as the server would (tests call handlers directly).
  // `target` is the raw request target ("/a/b?x=1"); `path()` is its
  // percent-decoded path part.
  Request(std::string method, std::string target, Headers headers = {}, std::string body = {});

  const std::string& method() const { return method_; }
  const std::string& target() const { return target_; }
  const std::string& path() const { return path_; }
  const std::string& raw_query() const { return raw_query_; }
  const std::string& body() const { return body_; }
  const Headers& headers() const { return headers_; }

  // Header lookup ignores the case of the name; "" when absent.
  std::string header(std::string_view name) const;
  // Every line of a repeated header joined with ", " in wire order, as one
  // list-valued header reads (a proxy may add its own line below the
  // client's); "" when absent. Readers of list headers use this one.
  std::string header_joined(std::string_view name) const;
  bool has_header(std::string_view name) const;

  // Decoded query parameters (first value of that name).
  std::optional<std::string> query_opt(std::string_view name) const;
  std::string query(std::string_view name, std::string_view def = "") const;
  std::vector<std::string> query_all(std::string_view name) const;
  const Headers& query_params() const { return query_; }
  // Integer query parameter: `def` when absent; HttpException 422 with loc
  // ["query", name] when present but not an integer.
  long long query_int(std::string_view name, long long def) const;
  // Required query parameter: 422 "field required" when absent.
  std::string require_query(std::string_view name) const;
  // A list's page from the query (see page_limit below).
  struct Page {
    long long limit = 0;
    long long offset = 0;
  };
  // `limit`: `def` when absent, 0 read as 1, above `max` (itself at most
  // kMaxPageLimit) read as `max`, however many digits; `offset`: 0 when
  // absent, above kMaxPageOffset read as kMaxPageOffset (an empty page).
  // Each value given, a repeated one too, is plain digits: a sign, a blank,
  // other text or a negative value is a 422 with loc ["query", name].
  Page page_limit(long long def, long long max) const;
  static constexpr long long kMaxPageLimit = 200;
  static constexpr long long kMaxPageOffset = 10000000;

  // Path parameters captured by the matched route ("{id}", "{id:int}").
  std::string path_param(std::string_view name) const;
  // 422 with loc ["path", name] when the parameter is not an integer.
  long long path_int(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& path_params() const {
    return path_params_;
  }

  // The body as JSON, parsed once. An empty or malformed body, or one
  // nested deeper than json_max_depth(), throws HttpException 422
  // ({"detail":[{"loc":["body",...],...}]}); the depth is checked before
  // anything is parsed.
  const Json& json() const;
  // The parsed body moved out (json() parses again after this).
  Json take_json() const;
  // The body as JSON, or `fallback` when empty, malformed or too deep.
  Json json_or(Json fallback) const;
  // Largest nesting of arrays and objects a JSON body may have.
  size_t json_max_depth() const { return json_max_depth_; }
  void set_json_max_depth(size_t depth) { json_max_depth_ = depth; }

  // The multipart or url-encoded form, parsed once. A file part over
  // kMaxUploadBytes throws HttpException 413; a malformed body 400.
  const Form& form() const;

  // What reading the body costs beyond its own bytes (the parsed JSON, the
  // form's parts) is taken from the server's shared body budget through
  // this hook before the work; it throws HttpException 503 when the budget
  // cannot hold it. The server releases it with the request. Unset: free.
  using BodyWorkBudget = std::function<void(size_t bytes)>;
  void set_body_work_budget(BodyWorkBudget budget) { body_work_budget_ = std::move(budget); }

  RequestContext& context() { return context_; }
  const RequestContext& context() const { return context_; }

  const std::string& remote_address() const { return remote_address_; }

  // Set by the layer.
  void set_path_params(std::map<std::string, std::string, std::less<>> params) {
    path_params_ = std::move(params);
  }
  void set_remote_address(std::string address) { remote_address_ = std::move(address); }
  // The route the server found for this request when it read it (its place
  // in the application's table), so it is not looked up twice; -1: none.
  void set_route_hint(long index) { route_hint_ = index; }
  long route_hint() const { return route_hint_; }

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_query_;
  Headers headers_;
  Headers query_;
  std::string body_;
  std::map<std::string, std::string, std::less<>> path_params_;
  RequestContext context_;
  std::string remote_address_;
  size_t json_max_depth_ = kDefaultJsonMaxDepth;
  long route_hint_ = -1;
  mutable std::optional<Json> json_;
  mutable std::optional<Form> form_;
  BodyWorkBudget body_work_budget_;
};

// Percent-decodes `s`; with `plus_as_space` a "+" becomes a blank (query
// strings and url-encoded forms).
std::string percent_decode(std::string_view s, bool plus_as_space = false);
// Splits "a=1&b=2" into decoded pairs.
Headers parse_query(std::string_view query);

}  // namespace korvana::http
