// The size of an image read from its header alone, before any decoder sees
// it: PNG, JPEG, GIF, BMP and WebP (the image kinds resumes arrive as).
//
//   auto size = image_size_from_header(first_bytes);
//   if (!size || size->pixels() > kMaxImagePixels) refuse();
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::core {

struct ImageSize {
  std::string format;  // "png", "jpeg", "gif", "bmp", "webp"
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t pixels() const { return width * height; }
};

// Nothing when the bytes are no image of those kinds or its header is cut
// short. `head` needs the first 64 KiB at most (a JPEG's size may follow
// its metadata).
std::optional<ImageSize> image_size_from_header(std::string_view head);

// How much of a file the header reader may need.
inline constexpr size_t kImageHeaderBytes = 64 * 1024;

}  // namespace korvana::core
