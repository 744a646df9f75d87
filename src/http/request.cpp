/*
 * Holds one HTTP request and gives handlers typed access to its parts. The constructor splits the
 * target into path and query at once, while the JSON body and the form are parsed on first use and
 * then kept. Getters with a default or an optional result report absence quietly; the integer,
 * page and required ones throw a validation error that names the place and the parameter. Before a
 * body is parsed, its expected memory use is reported to the budget hook when one is set.
 */
#include "src/http/request.hpp"

#include <algorithm>
#include <cstdlib>

#include "src/core/text.hpp"
#include "src/http/multipart.hpp"
#include "src/http/response.hpp"
#include "src/http/validate.hpp"

namespace korvana::http {
namespace {

using core::iequals;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict decimal: an optional sign and then digits only, so "12a", "-" and "" give nothing. Values
// outside the long long range are caught through errno, which has to be cleared first because
// strtoll leaves it alone on success.
std::optional<long long> to_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  errno = 0;
  std::string text(s);
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

}  // namespace

// An incomplete or non-hex escape stays as it was written: "100%" and "%zz" come out unchanged,
// while "%41" gives 4 * 16 + 1 = 65, "A". Decoding works byte by byte, so the result need not be
// valid UTF-8.
std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Splits first and decodes afterwards, so an encoded "&" or "=" stays inside its value. Order and
// repeated names are kept. "a=1&&b" gives a with "1" and b with an empty value; the empty piece is
// dropped.
Headers parse_query(std::string_view query) {
  Headers out;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(pos, amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      out.emplace_back(percent_decode(k, true), percent_decode(v, true));
    }
    // At the last piece amp equals the size, so pos moves past it and the loop ends.
    pos = amp + 1;
  }
  return out;
}

std::optional<std::string> Form::field(std::string_view name) const {
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

std::string Form::field_or(std::string_view name, std::string_view def) const {
  auto v = field(name);
  return v ? *v : std::string(def);
}

// Points into `files`, so it is valid only while the form lives and that list is unchanged.
// nullptr when no file has the name.
const UploadedFile* Form::file(std::string_view name) const {
  for (const auto& f : files)
    if (f.field == name) return &f;
  return nullptr;
}

std::vector<const UploadedFile*> Form::files_named(std::string_view name) const {
  std::vector<const UploadedFile*> out;
  for (const auto& f : files)
    if (f.field == name) out.push_back(&f);
  return out;
}

Request::Request(std::string method, std::string target, Headers headers, std::string body)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      body_(std::move(body)) {
  // Views the member, not the parameter, which has been moved from by now.
  std::string_view t = target_;
  // The query is cut off before any decoding, so an encoded question mark stays in the path.
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  if (q != std::string_view::npos) raw_query_ = std::string(t.substr(q + 1));
  // An absolute-form target ("http://host/path") keeps only its path.
  if (raw_path.rfind("http://", 0) == 0 || raw_path.rfind("https://", 0) == 0) {
    size_t slash = raw_path.find('/', raw_path.find("//") + 2);
    raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
  }
  // "+" stays a plus here; it means a space only in queries and form bodies.
  path_ = percent_decode(raw_path, false);
  if (path_.empty()) path_.push_back('/');
  query_ = parse_query(raw_query_);
}

// The first header of that name, ignoring case; "" both when it is absent and when it is empty,
// which has_header can tell apart.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (iequals(k, name)) return v;
  return {};
}

// Joins repeated headers in the order received: two values "a" and "b" give "a, b".
std::string Request::header_joined(std::string_view name) const {
  std::string out;
  bool first = true;
  for (const auto& [k, v] : headers_) {
    if (!iequals(k, name)) continue;
    if (!first) out += ", ";
    out += v;
    first = false;
  }
  return out;
}

bool Request::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (iequals(k, name)) return true;
  return false;
}

std::optional<std::string> Request::query_opt(std::string_view name) const {
  for (const auto& [k, v] : query_)
    if (k == name) return v;
  return std::nullopt;
}

std::string Request::query(std::string_view name, std::string_view def) const {
  auto v = query_opt(name);
  return v ? *v : std::string(def);
}

std::vector<std::string> Request::query_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_)
    if (k == name) out.push_back(v);
  return out;
}

long long Request::query_int(std::string_view name, long long def) const {
  auto v = query_opt(name);
  if (!v) return def;
  // Trimming also covers a plus sign that the query decoding turned into a space, so "n=+5" reads
  // as 5. A parameter that is present but empty is an error, not the default.
  auto n = to_int(core::trim(*v));
  if (!n)
    throw validation_error(Json::array({"query", name}), "value is not a valid integer",
                           "type_error.integer");
  return *n;
}

namespace {

// One page parameter: `def` when absent; otherwise every value given under
// that name must be ASCII digits only (no sign, blank or other text), and
// the first one counts, read as at most `cap` however many digits it has.
long long request_page_number(const Request& req, const char* name, long long def, long long cap) {
  const std::vector<std::string> values = req.query_all(name);
  if (values.empty()) return def;
  // Every value is checked although only the first is used, so a bad repeat is refused too.
  for (const std::string& v : values) {
    const bool negative = v.size() > 1 && v[0] == '-';
    const std::string_view digits = negative ? std::string_view(v).substr(1) : std::string_view(v);
    const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (!all_digits)
      throw validation_error(Json::array({"query", name}), "value is not a valid integer",
                             "type_error.integer");
    // A well-formed negative number gets its own message; "-0" falls under it as well.
    if (negative)
      throw validation_error(Json::array({"query", name}),
                             "ensure this value is greater than or equal to 0",
                             "value_error.number.not_ge");
  }
  long long n = 0;
  for (char c : values.front()) {
    n = n * 10 + (c - '0');
    // Stopping here keeps n from overflowing however long the input is: with cap 200, "999" goes
    // 9, 99, 999 and returns 200.
    if (n > cap) return cap;
  }
  return n;
}

}  // namespace

Request::Page Request::page_limit(long long def, long long max) const {
  // The caller's max is bounded first, because std::clamp needs a lower bound that does not exceed
  // the upper one.
  max = std::clamp<long long>(max, 1, kMaxPageLimit);
  Page page;
  // Out-of-range limits are adjusted, not refused: with max 200, limit=0 gives 1 and limit=999
  // gives 200. The default is held to the same range.
  page.limit = std::clamp<long long>(request_page_number(*this, "limit", def, max), 1, max);
  // Past every list: an empty page.
  page.offset = request_page_number(*this, "offset", 0, kMaxPageOffset);
  return page;
}

std::string Request::require_query(std::string_view name) const {
  auto v = query_opt(name);
  if (!v)
    throw validation_error(Json::array({"query", name}), "field required", "value_error.missing");
  return *v;
}

std::string Request::path_param(std::string_view name) const {
  auto it = path_params_.find(name);
  return it == path_params_.end() ? std::string() : it->second;
}

long long Request::path_int(std::string_view name) const {
  // A missing parameter reads as "", which is no integer, so it fails in the same way as a
  // malformed one.
  auto n = to_int(path_param(name));
  if (!n)
    throw validation_error(Json::array({"path", name}), "value is not a valid integer",
                           "type_error.integer");
  return *n;
}

// Scans the raw text without building values and without checking that the brackets match; that is
// left to the parser. Brackets inside strings are ignored, so [{"a":"]["}] has depth 2. With limit
// 2, "[[[" returns 3 at the third bracket and the rest is not read.
size_t json_nesting_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        // A stray closing bracket must not take the unsigned depth below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

namespace {

// The most a JSON body holds while parsed, per byte of body: the parser's
// token buffer (grown by doubling) and the value it builds, beside the body.
constexpr size_t kJsonParseBytesPerBodyByte = 3;
// A form's parts are copies of pieces of the body.
constexpr size_t kFormParseBytesPerBodyByte = 1;

}  // namespace

// Parses once and keeps the result, so the reference stays valid until take_json empties it. A
// failed check stores nothing, and the next call goes through the checks again.
const Json& Request::json() const {
  if (!json_) {
    if (core::trim(body_).empty())
      throw validation_error(Json::array({"body"}), "field required", "value_error.missing");
    // Runs on the text before the parser builds anything, so nesting beyond the limit costs only
    // the scan.
    if (json_nesting_depth(body_, json_max_depth_) > json_max_depth_)
      throw validation_error(Json::array({"body"}),
                             "JSON nested deeper than " + std::to_string(json_max_depth_) +
                                 " levels",
                             "value_error.jsondecode.depth");
    // Reported before the memory is used: a body of 1000 bytes announces 3000.
    if (body_work_budget_) body_work_budget_(kJsonParseBytesPerBodyByte * body_.size());
    // Parsing without exceptions marks bad input as discarded, which becomes a validation error
    // below.
    Json parsed = Json::parse(body_, nullptr, false);
    if (parsed.is_discarded())
      throw validation_error(Json::array({"body", 0}), "Expecting value", "value_error.jsondecode");
    json_ = std::move(parsed);
  }
  return *json_;
}

Json Request::take_json() const {
  // Called for its checks and to fill the cache that the next line empties.
  json();
  Json out = std::move(*json_);
  // Without the reset, a later json() would return the moved-from value; now it parses the body
  // again.
  json_.reset();
  return out;
}

// Uses a value that json() has already parsed but does not store its own result, so repeated calls
// parse again. A body nested too deeply gives the fallback here, where json() would throw.
Json Request::json_or(Json fallback) const {
  if (json_) return *json_;
  if (json_nesting_depth(body_, json_max_depth_) > json_max_depth_) return fallback;
  if (body_work_budget_) body_work_budget_(kJsonParseBytesPerBodyByte * body_.size());
  return parse_json_or(body_, std::move(fallback));
}

// If parse_form throws, nothing is kept and the next call parses again. A content type that is not
// a form gives an empty form, which is kept like any other.
const Form& Request::form() const {
  if (!form_) {
    if (body_work_budget_) body_work_budget_(kFormParseBytesPerBodyByte * body_.size());
    form_ = parse_form(header("content-type"), body_);
  }
  return *form_;
}

}  // namespace korvana::http
