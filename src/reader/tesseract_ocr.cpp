/*
 * Runs the OCR engine over one image at a time and packs the lines found into nested frames. The
 * `recognize` overloads only hand over the image; `read_lines` does the recognition, walks the
 * result and clears the engine for the next image.
 */
#include "src/reader/tesseract_ocr.hpp"

#include <tesseract/capi.h>

#include <stdexcept>

#include "src/core/reader_process.hpp"

namespace korvana::reader {

// Through tesseract's C functions, which ocr_library_lazy.cpp opens on
// first use.
TesseractOcr::TesseractOcr() : api_(TessBaseAPICreate()) {
  // A constructor that throws gets no destructor call, so the handle is deleted here first.
  if (TessBaseAPIInit3(static_cast<TessBaseAPI*>(api_), nullptr, "chi_sim+eng") != 0) {
    TessBaseAPIDelete(static_cast<TessBaseAPI*>(api_));
    throw std::runtime_error("tesseract: chi_sim+eng language data not found");
  }
}

TesseractOcr::~TesseractOcr() {
  TessBaseAPIEnd(static_cast<TessBaseAPI*>(api_));
  TessBaseAPIDelete(static_cast<TessBaseAPI*>(api_));
}

std::vector<OcrLine> TesseractOcr::recognize(const unsigned char* pixels, int width, int height,
                                             int bytes_per_pixel, int bytes_per_line) {
  TessBaseAPISetImage(static_cast<TessBaseAPI*>(api_), pixels, width, height, bytes_per_pixel,
                      bytes_per_line);
  return read_lines();
}

std::vector<OcrLine> TesseractOcr::recognize(Pix* pix) {
  TessBaseAPISetImage2(static_cast<TessBaseAPI*>(api_), pix);
  return read_lines();
}

std::vector<OcrLine> TesseractOcr::read_lines() {
  auto* api = static_cast<TessBaseAPI*>(api_);
  std::vector<OcrLine> lines;
  // A failed recognition gives an empty list, just as an image without text does.
  if (TessBaseAPIRecognize(api, nullptr) == 0) {
    struct IteratorDelete {
      void operator()(TessResultIterator* it) const { TessResultIteratorDelete(it); }
    };
    // Scoped to this block, so the iterator is deleted before `TessBaseAPIClear` drops the
    // results.
    std::unique_ptr<TessResultIterator, IteratorDelete> it(TessBaseAPIGetIterator(api));
    const auto level = tesseract::RIL_TEXTLINE;
    if (it) {
      do {
        char* text = TessResultIteratorGetUTF8Text(it.get(), level);
        // In a do-while, `continue` jumps to the condition, so the iterator still advances.
        if (!text) continue;  // no line at this level (an empty page)
        OcrLine line;
        line.text = text;
        TessDeleteText(text);
        while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == ' '))
          line.text.pop_back();
        TessPageIteratorBoundingBox(TessResultIteratorGetPageIteratorConst(it.get()), level,
                                    &line.box[0], &line.box[1], &line.box[2], &line.box[3]);
        // The confidence is a percentage: 87 becomes 0.87.
        line.score = TessResultIteratorConfidence(it.get(), level) / 100.0;
        lines.push_back(std::move(line));
      } while (TessResultIteratorNext(it.get(), level));
    }
  }
  TessBaseAPIClear(api);
  return lines;
}

std::string encode_lines(const std::vector<OcrLine>& lines) {
  std::string out;
  for (const auto& l : lines) {
    // The six values are framed into `row` first, then the row as a whole, so a reader can step
    // over complete rows.
    std::string row;
    core::put_frame(row, l.text);
    core::put_frame(row, std::to_string(l.score));
    for (int v : l.box) core::put_frame(row, std::to_string(v));
    core::put_frame(out, row);
  }
  return out;
}

}  // namespace korvana::reader
