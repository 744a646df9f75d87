// Tesseract with Chinese and English, for the reader's OCR commands: one
// engine per reader process (the process reads one document). The library
// is opened by the first engine made, not loaded by every reader start.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <vector>

struct Pix;

namespace korvana::reader {

struct OcrLine {
  std::array<int, 4> box{};
  std::string text;
  double score = 0;
};

class TesseractOcr {
 public:
  // Throws std::runtime_error when the language data cannot be loaded.
  TesseractOcr();
  ~TesseractOcr();
  TesseractOcr(const TesseractOcr&) = delete;
  TesseractOcr& operator=(const TesseractOcr&) = delete;

  // Text lines in reading order of an image of `bytes_per_pixel` 1, 3 or 4.
  std::vector<OcrLine> recognize(const unsigned char* pixels, int width, int height,
                                 int bytes_per_pixel, int bytes_per_line);
  std::vector<OcrLine> recognize(Pix* pix);

 private:
  std::vector<OcrLine> read_lines();
  void* api_;  // TessBaseAPI of tesseract's C functions
};

// The lines as the reader's row frames.
std::string encode_lines(const std::vector<OcrLine>& lines);

}  // namespace korvana::reader
