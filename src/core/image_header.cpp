/*
 * Recognises an image by its leading bytes and reads width and height from fixed offsets, without
 * decoding pixels. JPEG and WebP go to their own functions, since a JPEG's size must be searched
 * for and WebP has three layouts. The byte readers check no bounds, so each caller tests the
 * length first. Sizes are returned as stored, zero included.
 */
#include "src/core/image_header.hpp"

namespace korvana::core {
namespace {

// Big-endian: the bytes 01 2C give 300.
uint64_t image_be(std::string_view s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

uint64_t image_le(std::string_view s, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::optional<ImageSize> image_jpeg(std::string_view s) {
  // Starts after the two-byte start marker and steps from segment to segment.
  size_t pos = 2;
  while (pos + 4 <= s.size()) {
    if (static_cast<unsigned char>(s[pos]) != 0xFF) return std::nullopt;
    unsigned marker = static_cast<unsigned char>(s[pos + 1]);
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    uint64_t len = image_be(s, pos + 2, 2);
    // Start of frame (not DHT C4, JPG C8, DAC CC): height, then width.
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // The width ends at pos + 8, beyond the four bytes the loop guarantees.
      if (pos + 9 > s.size()) return std::nullopt;
      return ImageSize{"jpeg", image_be(s, pos + 7, 2), image_be(s, pos + 5, 2)};
    }
    // Scan data or the end came before a frame header. A length below 2 is invalid because it
    // counts its own two bytes.
    if (marker == 0xD9 || marker == 0xDA || len < 2) return std::nullopt;
    pos += 2 + len;
  }
  return std::nullopt;
}

std::optional<ImageSize> image_webp(std::string_view s) {
  // 30 bytes cover the furthest read of the three layouts.
  if (s.size() < 30 || s.substr(8, 4) != "WEBP") return std::nullopt;
  std::string_view chunk = s.substr(12, 4);
  if (chunk == "VP8X") return ImageSize{"webp", image_le(s, 24, 3) + 1, image_le(s, 27, 3) + 1};
  if (chunk == "VP8L") {
    // Two 14-bit fields, each holding the size minus one: 299 in the low bits means a width of
    // 300.
    uint64_t b = image_le(s, 21, 4);
    return ImageSize{"webp", (b & 0x3FFF) + 1, ((b >> 14) & 0x3FFF) + 1};
  }
  if (chunk == "VP8 ") return ImageSize{"webp", image_le(s, 26, 2) & 0x3FFF, image_le(s, 28, 2) & 0x3FFF};
  return std::nullopt;
}

}  // namespace

std::optional<ImageSize> image_size_from_header(std::string_view s) {
  if (s.size() >= 24 && s.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8) &&
      s.substr(12, 4) == "IHDR")
    return ImageSize{"png", image_be(s, 16, 4), image_be(s, 20, 4)};
  if (s.size() >= 4 && s.substr(0, 3) == "\xFF\xD8\xFF") return image_jpeg(s);
  if (s.size() >= 10 && (s.substr(0, 6) == "GIF87a" || s.substr(0, 6) == "GIF89a"))
    return ImageSize{"gif", image_le(s, 6, 2), image_le(s, 8, 2)};
  if (s.size() >= 26 && s.substr(0, 2) == "BM") {
    uint64_t header = image_le(s, 14, 4);
    if (header == 12) return ImageSize{"bmp", image_le(s, 18, 2), image_le(s, 20, 2)};
    // Signed, because a negative height marks rows stored top to bottom. The magnitude is taken in
    // 64 bits, where negating the smallest 32-bit value cannot overflow.
    int32_t w = static_cast<int32_t>(image_le(s, 18, 4));
    int32_t h = static_cast<int32_t>(image_le(s, 22, 4));
    auto mag = [](int32_t v) { return static_cast<uint64_t>(v < 0 ? -static_cast<int64_t>(v) : v); };
    return ImageSize{"bmp", mag(w), mag(h)};
  }
  if (s.size() >= 12 && s.substr(0, 4) == "RIFF") return image_webp(s);
  return std::nullopt;
}

}  // namespace korvana::core
