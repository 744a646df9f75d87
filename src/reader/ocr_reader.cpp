// The reader's image OCR commands: the image's size is read from its header
// (ours, then leptonica's) and checked before leptonica decodes it.
#include <leptonica/allheaders.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "src/core/image_header.hpp"
#include "src/reader/reader_commands.hpp"
#include "src/reader/tesseract_ocr.hpp"

namespace korvana::reader {
namespace {

// Refusal text when `bytes` are no image we know or exceed `max_pixels`;
// empty when they may be decoded.
std::string ocr_reader_check(const std::string& bytes, uint64_t max_pixels) {
  auto size = core::image_size_from_header(bytes);
  if (!size) return "not an image of a supported kind";
  l_int32 format = 0, w = 0, h = 0, bps = 0, spp = 0, cmap = 0;
  if (pixReadHeaderMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size(), &format, &w,
                       &h, &bps, &spp, &cmap) != 0)
    return "unreadable image header";
  uint64_t pixels = std::max(size->pixels(), static_cast<uint64_t>(w) * static_cast<uint64_t>(h));
  if (pixels > max_pixels)
    return "image of " + std::to_string(size->width) + "x" + std::to_string(size->height) +
           " pixels, over the bound of " + std::to_string(max_pixels) + " pixels";
  return "";
}

}  // namespace

int ocr_command(const std::vector<std::string>& args, const std::string& input, std::string& out) {
  const std::string& cmd = args.at(0);
  std::string bytes;
  uint64_t max_pixels = 0;
  if (cmd == "ocr-png") {
    bytes = input;
    max_pixels = std::stoull(args.at(1));
  } else if (cmd == "ocr-file") {
    std::ifstream in(args.at(1), std::ios::binary);
    if (!in) throw std::runtime_error("cannot open the image file");
    std::ostringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
    max_pixels = std::stoull(args.at(2));
  } else {
    throw std::invalid_argument("unknown command " + cmd);
  }
  if (std::string why = ocr_reader_check(bytes, max_pixels); !why.empty()) return refuse(out, why);
  Pix* pix = pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size());
  if (!pix) throw std::runtime_error("unreadable image");
  struct Drop {
    Pix* p;
    ~Drop() { pixDestroy(&p); }
  } drop{pix};
  TesseractOcr ocr;
  out += encode_lines(ocr.recognize(pix));
  return 0;
}

}  // namespace korvana::reader
