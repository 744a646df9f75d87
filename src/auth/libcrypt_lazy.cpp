// libxcrypt, opened by the first password hashed or checked
// (src/core/lazy_library.hpp) rather than loaded by every start. Its
// functions promise not to throw, and report failure with a null pointer:
// a library that cannot be opened is reported the same way. Like the other
// forwarders, these serve this program's own calls only.
#include <crypt.h>

#include "src/core/lazy_library.hpp"

namespace {

template <class Fn>
Fn libcrypt_function(const char* name) noexcept {
  try {
    return reinterpret_cast<Fn>(korvana::core::lazy_library_symbol("libcrypt.so.1", name));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("hidden"))) char* crypt_rn(const char* phrase, const char* setting,
                                                     void* data, int size) noexcept {
  static const auto target = libcrypt_function<decltype(&::crypt_rn)>("crypt_rn");
  return target ? target(phrase, setting, data, size) : nullptr;
}

__attribute__((visibility("hidden"))) char* crypt_gensalt_rn(const char* prefix,
                                                             unsigned long count,
                                                             const char* rbytes, int nrbytes,
                                                             char* output,
                                                             int output_size) noexcept {
  static const auto target = libcrypt_function<decltype(&::crypt_gensalt_rn)>("crypt_gensalt_rn");
  return target ? target(prefix, count, rbytes, nrbytes, output, output_size) : nullptr;
}

}  // extern "C"
