// libzip, opened when the first Word file or other zip archive is read or
// written (src/core/lazy_library.hpp). A function a new caller needs gets
// one line below.
#include <zip.h>

#include "src/core/lazy_library.hpp"

namespace {
// The shared object name of libzip's ABI since 1.0.
constexpr const char* kLibzipSoname = "libzip.so.4";
}  // namespace

extern "C" {
// Each use of the macro expands to a C function with its own static pointer: the first call has
// lazy_library_symbol find the symbol, and later calls go straight through the pointer. When that
// lookup throws, the static stays uninitialised, so the next call tries again; C++ guards the
// initialisation, so threads that race on a first call share one lookup. The std::runtime_error
// leaves through the zip function itself, so a caller of zip_open must expect an exception besides
// a null result. The last argument repeats the parameter names in declaration order: two swapped
// names of the same type would still compile and reach libzip the wrong way round.
KORVANA_LAZY_FUNCTION(kLibzipSoname, zip_t*, zip_open, (const char* path, int flags, int* error),
                      (path, flags, error))
KORVANA_LAZY_FUNCTION(kLibzipSoname, int, zip_close, (zip_t * z), (z))
KORVANA_LAZY_FUNCTION(kLibzipSoname, void, zip_discard, (zip_t * z), (z))
KORVANA_LAZY_FUNCTION(kLibzipSoname, zip_int64_t, zip_get_num_entries, (zip_t * z, zip_flags_t f),
                      (z, f))
KORVANA_LAZY_FUNCTION(kLibzipSoname, const char*, zip_get_name,
                      (zip_t * z, zip_uint64_t i, zip_flags_t f), (z, i, f))
KORVANA_LAZY_FUNCTION(kLibzipSoname, zip_int64_t, zip_name_locate,
                      (zip_t * z, const char* name, zip_flags_t f), (z, name, f))
KORVANA_LAZY_FUNCTION(kLibzipSoname, void, zip_stat_init, (zip_stat_t * st), (st))
KORVANA_LAZY_FUNCTION(kLibzipSoname, int, zip_stat_index,
                      (zip_t * z, zip_uint64_t i, zip_flags_t f, zip_stat_t* st), (z, i, f, st))
KORVANA_LAZY_FUNCTION(kLibzipSoname, zip_file_t*, zip_fopen_index,
                      (zip_t * z, zip_uint64_t i, zip_flags_t f), (z, i, f))
KORVANA_LAZY_FUNCTION(kLibzipSoname, zip_int64_t, zip_fread,
                      (zip_file_t * file, void* buf, zip_uint64_t n), (file, buf, n))
KORVANA_LAZY_FUNCTION(kLibzipSoname, int, zip_fclose, (zip_file_t * file), (file))
KORVANA_LAZY_FUNCTION(kLibzipSoname, zip_source_t*, zip_source_buffer,
                      (zip_t * z, const void* data, zip_uint64_t n, int freep), (z, data, n, freep))
KORVANA_LAZY_FUNCTION(kLibzipSoname, void, zip_source_free, (zip_source_t * s), (s))
KORVANA_LAZY_FUNCTION(kLibzipSoname, zip_source_t*, zip_source_file,
                      (zip_t * z, const char* path, zip_uint64_t start, zip_int64_t n),
                      (z, path, start, n))
KORVANA_LAZY_FUNCTION(kLibzipSoname, zip_int64_t, zip_file_add,
                      (zip_t * z, const char* name, zip_source_t* s, zip_flags_t f),
                      (z, name, s, f))
}
