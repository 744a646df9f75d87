#include "src/reader/tesseract_ocr.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <stdexcept>

#include "src/core/reader_process.hpp"

namespace korvana::reader {

TesseractOcr::TesseractOcr() : api_(std::make_unique<tesseract::TessBaseAPI>()) {
  if (api_->Init(nullptr, "chi_sim+eng") != 0)
    throw std::runtime_error("tesseract: chi_sim+eng language data not found");
}

TesseractOcr::~TesseractOcr() { api_->End(); }

std::vector<OcrLine> TesseractOcr::recognize(const unsigned char* pixels, int width, int height,
                                             int bytes_per_pixel, int bytes_per_line) {
  api_->SetImage(pixels, width, height, bytes_per_pixel, bytes_per_line);
  return read_lines();
}

std::vector<OcrLine> TesseractOcr::recognize(Pix* pix) {
  api_->SetImage(pix);
  return read_lines();
}

std::vector<OcrLine> TesseractOcr::read_lines() {
  std::vector<OcrLine> lines;
  if (api_->Recognize(nullptr) == 0) {
    std::unique_ptr<tesseract::ResultIterator> it(api_->GetIterator());
    const auto level = tesseract::RIL_TEXTLINE;
    if (it && !it->Empty(level)) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(level));
        if (!text) continue;
        OcrLine line;
        line.text = text.get();
        while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == ' '))
          line.text.pop_back();
        it->BoundingBox(level, &line.box[0], &line.box[1], &line.box[2], &line.box[3]);
        line.score = it->Confidence(level) / 100.0;
        lines.push_back(std::move(line));
      } while (it->Next(level));
    }
  }
  api_->Clear();
  return lines;
}

std::string encode_lines(const std::vector<OcrLine>& lines) {
  std::string out;
  for (const auto& l : lines) {
    std::string row;
    core::put_frame(row, l.text);
    core::put_frame(row, std::to_string(l.score));
    for (int v : l.box) core::put_frame(row, std::to_string(v));
    core::put_frame(out, row);
  }
  return out;
}

}  // namespace korvana::reader
