// libarchive, loaded when the first bundle is packed or unpacked rather
// than when the program starts (src/core/lazy_library.hpp): it and the
// libraries it pulls in (libxml2, ICU, the compressors) would otherwise be
// loaded by every start, and only updates use it. A function that a new
// caller needs gets one line below.
#include <archive.h>
#include <archive_entry.h>

#include "src/core/lazy_library.hpp"

namespace {

// The shared object name of libarchive's ABI since 3.0.
constexpr const char* kArchiveSoname = "libarchive.so.13";

}  // namespace

// Defines one libarchive function under its own name, bound to the shared object named above, so a
// line below gives just the signature. `params` is the parameter list in parentheses, with names,
// and `args` repeats those names in the same order for the forwarded call:
// archive_read_open_filename declares a, f and b and passes (a, f, b) on. A function without
// parameters needs (void) and (). The compiler cannot notice two swapped arguments of one type,
// such as m, o and v of archive_write_set_filter_option, so their order needs care.
#define KORVANA_LIBARCHIVE(ret, name, params, args) \
  KORVANA_LAZY_FUNCTION(kArchiveSoname, ret, name, params, args)

extern "C" {
// C linkage gives these definitions the plain names that <archive.h> and <archive_entry.h>
// declare, so ordinary libarchive calls elsewhere in the program link to them unchanged. As both
// headers are included here, a return type or parameter that disagrees with the declaration is a
// compile error; that is why the lines use libarchive's own la_ssize_t, la_int64_t and
// __LA_MODE_T. The archive_read functions serve unpacking and the archive_write ones packing,
// while the archive_entry functions read or fill the header of a single member.
KORVANA_LIBARCHIVE(struct archive*, archive_read_new, (void), ())
KORVANA_LIBARCHIVE(int, archive_read_support_filter_gzip, (struct archive* a), (a))
KORVANA_LIBARCHIVE(int, archive_read_support_format_tar, (struct archive* a), (a))
KORVANA_LIBARCHIVE(int, archive_read_open_filename, (struct archive* a, const char* f, size_t b),
                   (a, f, b))
KORVANA_LIBARCHIVE(int, archive_read_next_header, (struct archive* a, struct archive_entry** e),
                   (a, e))
KORVANA_LIBARCHIVE(la_ssize_t, archive_read_data, (struct archive* a, void* d, size_t n), (a, d, n))
KORVANA_LIBARCHIVE(int, archive_read_free, (struct archive* a), (a))
KORVANA_LIBARCHIVE(const char*, archive_error_string, (struct archive* a), (a))
KORVANA_LIBARCHIVE(struct archive*, archive_write_new, (void), ())
KORVANA_LIBARCHIVE(int, archive_write_set_format_pax_restricted, (struct archive* a), (a))
KORVANA_LIBARCHIVE(int, archive_write_add_filter_gzip, (struct archive* a), (a))
KORVANA_LIBARCHIVE(int, archive_write_set_filter_option,
                   (struct archive* a, const char* m, const char* o, const char* v), (a, m, o, v))
KORVANA_LIBARCHIVE(int, archive_write_set_bytes_in_last_block, (struct archive* a, int n), (a, n))
KORVANA_LIBARCHIVE(int, archive_write_open,
                   (struct archive* a, void* c, archive_open_callback* o,
                    archive_write_callback* w, archive_close_callback* cl),
                   (a, c, o, w, cl))
KORVANA_LIBARCHIVE(int, archive_write_header, (struct archive* a, struct archive_entry* e), (a, e))
KORVANA_LIBARCHIVE(la_ssize_t, archive_write_data, (struct archive* a, const void* d, size_t n),
                   (a, d, n))
KORVANA_LIBARCHIVE(int, archive_write_close, (struct archive* a), (a))
KORVANA_LIBARCHIVE(int, archive_write_free, (struct archive* a), (a))
KORVANA_LIBARCHIVE(struct archive_entry*, archive_entry_new, (void), ())
KORVANA_LIBARCHIVE(void, archive_entry_free, (struct archive_entry* e), (e))
KORVANA_LIBARCHIVE(const char*, archive_entry_pathname, (struct archive_entry* e), (e))
KORVANA_LIBARCHIVE(__LA_MODE_T, archive_entry_filetype, (struct archive_entry* e), (e))
KORVANA_LIBARCHIVE(__LA_MODE_T, archive_entry_perm, (struct archive_entry* e), (e))
KORVANA_LIBARCHIVE(const char*, archive_entry_symlink, (struct archive_entry* e), (e))
KORVANA_LIBARCHIVE(int, archive_entry_size_is_set, (struct archive_entry* e), (e))
KORVANA_LIBARCHIVE(la_int64_t, archive_entry_size, (struct archive_entry* e), (e))
KORVANA_LIBARCHIVE(const char*, archive_entry_hardlink, (struct archive_entry* e), (e))
KORVANA_LIBARCHIVE(void, archive_entry_set_pathname, (struct archive_entry* e, const char* p),
                   (e, p))
KORVANA_LIBARCHIVE(void, archive_entry_set_size, (struct archive_entry* e, la_int64_t s), (e, s))
KORVANA_LIBARCHIVE(void, archive_entry_set_filetype, (struct archive_entry* e, unsigned int t),
                   (e, t))
KORVANA_LIBARCHIVE(void, archive_entry_set_perm, (struct archive_entry* e, __LA_MODE_T p), (e, p))
KORVANA_LIBARCHIVE(void, archive_entry_set_mtime, (struct archive_entry* e, time_t t, long n),
                   (e, t, n))
KORVANA_LIBARCHIVE(void, archive_entry_set_uid, (struct archive_entry* e, la_int64_t u), (e, u))
KORVANA_LIBARCHIVE(void, archive_entry_set_gid, (struct archive_entry* e, la_int64_t g), (e, g))
}
