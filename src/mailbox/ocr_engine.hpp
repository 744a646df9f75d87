// The process's OCR engine (tesseract with Chinese and English), created on
// first use and kept; recognition calls are serialised on it.
//
//   auto rows = ocr_engine()->recognize_png(png_bytes);
//   for (const OcrRow& r : rows) use(r.text);
#pragma once
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace korvana::mailbox {

// One recognised text line: its box (x1, y1, x2, y2), text and score 0..1.
struct OcrRow {
  std::array<int, 4> box{};
  std::string text;
  double score = 0;
};

class OcrEngine {
 public:
  virtual ~OcrEngine() = default;
  // Rows in reading order; nothing recognised → empty. Throws on failure
  // (unreadable image, engine that cannot start).
  virtual std::vector<OcrRow> recognize_png(const std::string& png) = 0;
  virtual std::vector<OcrRow> recognize_file(const std::filesystem::path& image) = 0;
};

// The shared engine; concurrent first calls create one instance. Throws
// std::runtime_error when the language data cannot be loaded.
std::shared_ptr<OcrEngine> ocr_engine();

// Test seam: replaces the shared engine (nullptr: back to tesseract).
void set_ocr_engine_for_tests(std::shared_ptr<OcrEngine> engine);

}  // namespace korvana::mailbox
