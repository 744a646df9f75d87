// libqrencode and libpng, opened when the first QR image is drawn
// (src/core/lazy_library.hpp). A function a new caller needs gets one line
// below.
#include <png.h>
#include <qrencode.h>

#include "src/core/lazy_library.hpp"

namespace {
// The shared object names of the ABIs this program was built against.
constexpr const char* kQrencodeSoname = "libqrencode.so.4";
// This name and the png.h compiled against have to change together. qr_png passes the header's
// version string to png_create_write_struct, and libpng returns null when its own release series
// differs, so every image would then fail although the library itself opened.
constexpr const char* kPngSoname = "libpng16.so.16";
}  // namespace

extern "C" {
KORVANA_LAZY_FUNCTION(kQrencodeSoname, QRcode*, QRcode_encodeData,
                      (int size, const unsigned char* data, int version, QRecLevel level),
                      (size, data, version, level))
KORVANA_LAZY_FUNCTION(kQrencodeSoname, void, QRcode_free, (QRcode * code), (code))

KORVANA_LAZY_FUNCTION(kPngSoname, png_structp, png_create_write_struct,
                      (png_const_charp version, png_voidp error_ptr, png_error_ptr error_fn,
                       png_error_ptr warn_fn),
                      (version, error_ptr, error_fn, warn_fn))
KORVANA_LAZY_FUNCTION(kPngSoname, png_infop, png_create_info_struct, (png_const_structrp png),
                      (png))
KORVANA_LAZY_FUNCTION(kPngSoname, void, png_destroy_write_struct,
                      (png_structpp png, png_infopp info), (png, info))
KORVANA_LAZY_FUNCTION(kPngSoname, jmp_buf*, png_set_longjmp_fn,
                      (png_structrp png, png_longjmp_ptr fn, size_t size), (png, fn, size))
KORVANA_LAZY_FUNCTION(kPngSoname, png_voidp, png_get_io_ptr, (png_const_structrp png), (png))
KORVANA_LAZY_FUNCTION(kPngSoname, void, png_set_write_fn,
                      (png_structrp png, png_voidp io, png_rw_ptr write_fn, png_flush_ptr flush_fn),
                      (png, io, write_fn, flush_fn))
KORVANA_LAZY_FUNCTION(kPngSoname, void, png_set_IHDR,
                      (png_const_structrp png, png_inforp info, png_uint_32 width,
                       png_uint_32 height, int bit_depth, int color_type, int interlace,
                       int compression, int filter),
                      (png, info, width, height, bit_depth, color_type, interlace, compression,
                       filter))
KORVANA_LAZY_FUNCTION(kPngSoname, void, png_write_info, (png_structrp png, png_const_inforp info),
                      (png, info))
KORVANA_LAZY_FUNCTION(kPngSoname, void, png_write_row, (png_structrp png, png_const_bytep row),
                      (png, row))
KORVANA_LAZY_FUNCTION(kPngSoname, void, png_write_end, (png_structrp png, png_inforp info),
                      (png, info))
}
