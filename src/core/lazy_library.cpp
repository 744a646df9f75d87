#include "src/core/lazy_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace korvana::core {
namespace {
std::atomic<unsigned long> g_lookups{0};
}  // namespace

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
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  if (!sym) throw std::runtime_error(std::string(soname) + ": no symbol " + symbol);
  return sym;
}

unsigned long lazy_library_lookups() noexcept { return g_lookups.load(std::memory_order_relaxed); }

}  // namespace korvana::core
