/*
 * Builds the answers that handlers return and turns a thrown HttpException into one. The factories
 * fill in status, headers and body; a file or stream answer also gets a shared, read-only block
 * with its path or its producer, and its kind tells the server which way to send it. No file
 * content is read and no producer is started here, so that work is left to whoever sends the
 * answer. Text refusals take their JSON body from a small per-thread store instead of dumping it
 * each time.
 */
#include "src/http/response.hpp"

#include <system_error>
#include <unordered_map>

#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/core/text.hpp"

namespace korvana::http {
namespace {

using core::iequals;

// The body of {"detail": text} for the texts a thread has answered with
// lately: most details are a few fixed texts, answered again and again
// (the refusals above all). At most kKeptDetails texts of at most
// kKeptDetailBytes; a full set starts over.
constexpr size_t kKeptDetails = 64;
constexpr size_t kKeptDetailBytes = 256;

// Lets the map be searched with a string_view, so a hit builds no std::string. This needs
// `is_transparent` here and the transparent std::equal_to<> in the map together.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The map is thread_local, so it needs no lock, and each thread fills its own. The caller gets a
// copy of the kept body, which a later clear cannot touch.
std::string detail_body(std::string_view text) {
  if (text.size() > kKeptDetailBytes) return dump_http(Json{{"detail", text}});
  thread_local std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> bodies;
  auto it = bodies.find(text);
  if (it != bodies.end()) return it->second;
  // With 64 texts kept, a new 65th empties the map and is then stored as its only entry. Texts
  // already present return above and never cause this.
  if (bodies.size() >= kKeptDetails) bodies.clear();
  return bodies.emplace(std::string(text), dump_http(Json{{"detail", text}})).first->second;
}

}  // namespace

// The base class is initialised before the members, so what() is made from `detail` before it is
// moved into `detail_`. A text detail becomes what() as it is; any other JSON is dumped.
HttpException::HttpException(int status, Json detail, Headers headers)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : dump_http(detail)),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

// An empty content type adds no header at all. The file, stream and redirect factories rely on
// this, to add their own or none.
Response::Response(int status_code, std::string body_text, std::string_view content_type)
    : status(status_code), body(std::move(body_text)) {
  if (!content_type.empty()) headers.emplace_back("content-type", std::string(content_type));
}

Response Response::json(int status, const Json& value) {
  return Response(status, dump_http(value), "application/json");
}

Response Response::text(int status, std::string body, std::string_view content_type) {
  return Response(status, std::move(body), content_type);
}

Response Response::html(std::string body, int status) {
  return Response(status, std::move(body), "text/html; charset=utf-8");
}

Response Response::detail(int status, std::string_view text) {
  return Response(status, detail_body(text), "application/json");
}

Response Response::error(int status, std::string_view code, std::string_view message) {
  return json(status, Json{{"detail", {{"code", code}, {"message", message}}}});
}

// `location` goes into the header as given, so the caller does any encoding.
Response Response::redirect(std::string location, int status) {
  Response r(status, "", "");
  r.headers.emplace_back("location", std::move(location));
  return r;
}

Response Response::file(std::filesystem::path path, std::string content_type,
                        std::string_view download_name) {
  // With the error code, a path that cannot be examined yields false and so a 404, rather than an
  // exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return detail(404, "Not Found");
  Response r(200, "", "");
  r.kind_ = Kind::kFile;
  // Must come before `path` is moved into the source below.
  if (content_type.empty()) content_type = guess_content_type(path);
  r.headers.emplace_back("content-type", std::move(content_type));
  if (!download_name.empty()) {
    // A name that encoding leaves unchanged is sent in plain quotes; any other goes in the encoded
    // `filename*` form, so no raw special character reaches the header.
    std::string quoted = core::url_encode(download_name);
    r.headers.emplace_back("content-disposition",
                           quoted == download_name
                               ? "attachment; filename=\"" + std::string(download_name) + "\""
                               : "attachment; filename*=utf-8''" + quoted);
  }
  auto source = std::make_shared<Source>();
  source->file_path = std::move(path);
  r.source_ = std::move(source);
  return r;
}

Response Response::stream(StreamStart start, StreamOptions options) {
  Response r(200, "", "");
  r.kind_ = Kind::kStream;
  // Copied, because `options` is moved as a whole into the source below and is kept there
  // complete.
  r.headers.emplace_back("content-type", options.content_type);
  auto source = std::make_shared<Source>();
  source->stream_start = std::move(start);
  source->stream_options = std::move(options);
  // Read now, on the thread making the response: the producer starts later on a worker, where
  // another tenant may be current.
  source->stream_tenant = context::current_tenant();
  r.source_ = std::move(source);
  return r;
}

namespace {
// What a plain answer reads for the parts only a file or a stream has.
template <class T>
const T& none() {
  // One constant per type that lives until the program ends, so the accessors below can return a
  // reference even without a source.
  static const T value{};
  return value;
}
}  // namespace

// Empty for a stream as well as for a plain answer, since a stream's source leaves the path unset.
// Tell them apart by kind(), not by these accessors. The reference lasts only while some copy of
// the response holds the source.
const std::filesystem::path& Response::file_path() const {
  return source_ ? source_->file_path : none<std::filesystem::path>();
}
const StreamStart& Response::stream_start() const {
  return source_ ? source_->stream_start : none<StreamStart>();
}
const StreamOptions& Response::stream_options() const {
  return source_ ? source_->stream_options : none<StreamOptions>();
}
const std::string& Response::stream_tenant() const {
  return source_ ? source_->stream_tenant : none<std::string>();
}

// Status 0 is no HTTP status; kDrop is what marks this answer as one not to send.
Response Response::drop_connection() {
  Response r(0, "", "");
  r.kind_ = Kind::kDrop;
  return r;
}

// Content type and idle text stay at the StreamOptions defaults, and no keep-alive check is set.
// The two headers ask proxies not to cache, alter or buffer events, which would otherwise arrive
// late.
Response Response::sse(StreamStart start, std::chrono::milliseconds idle_interval) {
  StreamOptions options;
  options.idle_interval = idle_interval;
  Response r = stream(std::move(start), std::move(options));
  r.headers.emplace_back("cache-control", "no-cache, no-transform");
  r.headers.emplace_back("x-accel-buffering", "no");
  return r;
}

// The new header goes to the end of the list, not to the old one's place. `name` must not view a
// header of this response, because the erase runs before it is copied.
Response& Response::set_header(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
  return *this;
}

Response& Response::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Gives the first match only, and "" for both an absent and an empty header; has_header() tells
// these two apart.
std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool Response::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

// The extra headers are appended, not set, so repeated names all survive. A content-type among
// them would stand beside the JSON one, not replace it.
Response to_response(const HttpException& e) {
  Response r = Response::json(e.status(), Json{{"detail", e.detail()}});
  for (const auto& [k, v] : e.headers()) r.headers.emplace_back(k, v);
  return r;
}

std::string guess_content_type(const std::filesystem::path& path) {
  static const std::unordered_map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".wasm", "application/wasm"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  // Only the last extension counts: "a.tar.gz" gives ".gz" and so application/gzip. A name such as
  // ".html" has no extension and gets the fallback type.
  std::string ext = path.extension().string();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be as plain char.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

// The views point at string literals, so they stay valid for good. A code not listed, such as 418,
// gives "Unknown", never an empty text.
std::string_view status_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

}  // namespace korvana::http
