// The process's OCR engine (tesseract with Chinese and English). By default
// each recognition runs in the reader program (src/core/reader_process.hpp)
// under memory and time limits, since tesseract and the image decoders
// allocate by what the image declares; an image's size is checked from its
// header before it is decoded.
//
//   auto rows = ocr_engine()->recognize_png(png_bytes);
//   for (const OcrRow& r : rows) use(r.text);
#pragma once
#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvana::documents {

// An image may have at most this many pixels (width × height) to be read.
inline constexpr unsigned long long kOcrMaxImagePixels = 50'000'000;

// One recognised text line: its box (x1, y1, x2, y2), text and score 0..1.
struct OcrRow {
  std::array<int, 4> box{};
  std::string text;
  double score = 0;
};

// The pages of a PDF recognised, in order. `cut`: the reader's time or CPU
// limit ended it after these pages (fewer than `total`).
struct OcrPages {
  std::vector<std::vector<OcrRow>> pages;
  int total = 0;  // pages in the document
  bool cut = false;
};

// The image or document passed a bound (pixels, page size, memory, time);
// what() names it.
class OcrRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  // Rows in reading order; nothing recognised → empty. Throws on failure
  // (unreadable image, engine that cannot start), OcrRefused past a bound.
  virtual std::vector<OcrRow> recognize_png(const std::string& png) = 0;
  virtual std::vector<OcrRow> recognize_file(const std::filesystem::path& image) = 0;
  // Each page of a PDF drawn at `dpi` and recognised, within the PDF bounds
  // of pdf_document.hpp. A run its time or CPU limit ends answers with the
  // pages read by then, marked cut; with none read it is refused
  // (OcrRefused). This form draws the pages with pdf_page_pngs and
  // recognises each with recognize_png.
  virtual OcrPages recognize_pdf(const std::filesystem::path& pdf, int dpi);
};

// Throws OcrRefused when the file is no image of a known kind or has more
// than kOcrMaxImagePixels pixels; reads only its header.
void check_image_file(const std::filesystem::path& image);

// The shared engine.
std::shared_ptr<OcrEngine> ocr_engine();

// Test seam: replaces the shared engine (nullptr: back to the reader's).
void set_ocr_engine_for_tests(std::shared_ptr<OcrEngine> engine);

}  // namespace korvana::documents
