#include "src/core/curl_library.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

#include "src/core/lazy_library.hpp"

namespace korvana::core {
namespace {

// The shared object name of libcurl's ABI since 7.16.
constexpr const char* kCurlSoname = "libcurl.so.4";

template <class Fn>
void resolve_curl_symbol(const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(lazy_library_symbol(kCurlSoname, name));
}

CurlLibrary load_curl_library() {
  // The library stays open for the life of the process.
  CurlLibrary lib{};
  resolve_curl_symbol("curl_global_init", lib.global_init);
  resolve_curl_symbol("curl_easy_init", lib.easy_init);
  resolve_curl_symbol("curl_easy_cleanup", lib.easy_cleanup);
  resolve_curl_symbol("curl_easy_reset", lib.easy_reset);
  resolve_curl_symbol("curl_easy_setopt", lib.easy_setopt);
  resolve_curl_symbol("curl_easy_perform", lib.easy_perform);
  resolve_curl_symbol("curl_easy_getinfo", lib.easy_getinfo);
  resolve_curl_symbol("curl_easy_strerror", lib.easy_strerror);
  resolve_curl_symbol("curl_slist_append", lib.slist_append);
  resolve_curl_symbol("curl_slist_free_all", lib.slist_free_all);
  resolve_curl_symbol("curl_mime_init", lib.mime_init);
  resolve_curl_symbol("curl_mime_free", lib.mime_free);
  resolve_curl_symbol("curl_mime_addpart", lib.mime_addpart);
  resolve_curl_symbol("curl_mime_name", lib.mime_name);
  resolve_curl_symbol("curl_mime_data", lib.mime_data);
  resolve_curl_symbol("curl_mime_filedata", lib.mime_filedata);
  resolve_curl_symbol("curl_mime_filename", lib.mime_filename);
  resolve_curl_symbol("curl_mime_type", lib.mime_type);
  const CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string(kCurlSoname) + ": global init failed (" +
                             lib.easy_strerror(rc) + ")");
  }
  return lib;
}

}  // namespace

const CurlLibrary& curl_library() {
  // A failed load is retried at the next call (a static initialiser that
  // throws is run again).
  static const CurlLibrary lib = load_curl_library();
  return lib;
}

}  // namespace korvana::core
