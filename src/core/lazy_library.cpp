#include "src/core/lazy_library.hpp"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace korvana::core {

void* lazy_library_symbol(const char* soname, const char* symbol) {
  // dlopen counts its references: a library opened already is not loaded
  // again, and no handle is ever closed.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    throw std::runtime_error(std::string("cannot load ") + soname + ": " +
                             (error ? error : "unknown error"));
  }
  void* sym = ::dlsym(handle, symbol);
  if (!sym) throw std::runtime_error(std::string(soname) + ": no symbol " + symbol);
  return sym;
}

}  // namespace korvana::core
