// QR symbol by libqrencode, written as an 8-bit greyscale PNG by libpng.
#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/domains/exam/exam_links.hpp"

namespace korvana::domains::exam {

namespace {

// With the four-module margin, a symbol 21 modules wide gives 21 + 2 * 4 = 29 modules, so an image
// of 232 by 232 pixels.
constexpr int kQrModulePixels = 8;
constexpr int kQrQuietModules = 4;

// The io pointer is the address of the string in qr_png, so that string must outlive the write
// calls.
void qr_png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void qr_png_flush(png_structp) {}

}  // namespace

// The text goes in as raw bytes of the given length, and version 0 lets the library pick the
// symbol size.
std::string qr_png(const std::string& text) {
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      QRcode_free);
  if (!code) throw std::invalid_argument("text does not fit a QR symbol");

  const int modules = code->width + 2 * kQrQuietModules;
  const int side = modules * kQrModulePixels;
  // The buffers exist before setjmp, so a jump back there skips no destructor and the throw
  // releases them.
  std::vector<png_byte> row(static_cast<size_t>(side));
  std::string out;

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw std::runtime_error("png_create_write_struct failed");
  png_infop info = png_create_info_struct(png);
  // A libpng error in a later call jumps back to this test, which frees the structs and throws.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    throw std::runtime_error("PNG encoding failed");
  }
  png_set_write_fn(png, &out, qr_png_append, qr_png_flush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) {
    // Rows 0 to 31 give -4 to -1, the margin; row 32 gives module row 0.
    const int my = y / kQrModulePixels - kQrQuietModules;
    for (int x = 0; x < side; ++x) {
      const int mx = x / kQrModulePixels - kQrQuietModules;
      bool dark = false;
      if (my >= 0 && mx >= 0 && my < code->width && mx < code->width)
        dark = code->data[my * code->width + mx] & 1;
      // Only the lowest bit of a module byte is its colour; the others describe its role in the
      // symbol.
      row[static_cast<size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace korvana::domains::exam
