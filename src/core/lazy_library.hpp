// Shared libraries that only rare paths use (archives, Word files, QR
// images) are opened on first use rather than loaded by every start: each
// library loaded at start costs the loader its relocations and lengthens
// every symbol lookup. A user of such a library includes its headers only
// and defines each C function it calls with KORVANA_LAZY_FUNCTION; the
// library is not linked.
#pragma once

namespace korvana::core {

// The address of `symbol` in the shared library `soname`, which is opened on
// the first call and stays open for the life of the process. Throws
// std::runtime_error when the library cannot be loaded (tried again at the
// next call) or lacks the symbol.
void* lazy_library_symbol(const char* soname, const char* symbol);

// How many names lazy_library_symbol has looked up so far: each lookup
// reads the library's symbol tables (core::drop_new_code_pages gives them
// back at the next quiet spell).
unsigned long lazy_library_lookups() noexcept;

}  // namespace korvana::core

// Defines the C function `name` with the library's own declaration (the
// header's, so a mismatch does not compile), forwarding to the library.
// Use inside extern "C".
#define KORVANA_LAZY_FUNCTION(soname, ret, name, params, args)                   \
  ret name params {                                                            \
    static const auto korvana_lazy_target =                                    \
        reinterpret_cast<decltype(&::name)>(::korvana::core::lazy_library_symbol( \
            soname, #name));                                                   \
    return korvana_lazy_target args;                                           \
  }
