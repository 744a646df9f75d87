/*
 * Turns an image into text lines with Tesseract, behind one engine shared by the whole process.
 * Both public calls decode the image with Leptonica and hand it to one private routine, which
 * holds the engine's lock from setting the image to clearing the results. A second lock guards the
 * slot that holds the shared engine.
 */
#include "src/mailbox/ocr_engine.hpp"

#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <mutex>
#include <stdexcept>

namespace korvana::mailbox {
namespace {

class TesseractOcr : public OcrEngine {
 public:
  TesseractOcr() {
    // Init returns 0 on success; the null path leaves the data folder to Tesseract's own lookup.
    if (api_.Init(nullptr, "chi_sim+eng") != 0)
      throw std::runtime_error("tesseract: chi_sim+eng language data not found");
  }
  ~TesseractOcr() override { api_.End(); }

  std::vector<OcrRow> recognize_png(const std::string& png) override {
    Pix* pix = pixReadMem(reinterpret_cast<const l_uint8*>(png.data()), png.size());
    if (!pix) throw std::runtime_error("unreadable image bytes");
    return recognize(pix);
  }

  std::vector<OcrRow> recognize_file(const std::filesystem::path& image) override {
    Pix* pix = pixRead(image.c_str());
    if (!pix) throw std::runtime_error("unreadable image file " + image.filename().string());
    return recognize(pix);
  }

 private:
  // Takes over `pix` and destroys it at the end, so callers must not use it afterwards.
  std::vector<OcrRow> recognize(Pix* pix) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<OcrRow> rows;
    api_.SetImage(pix);
    // A nonzero result skips the loop and gives empty rows, just as an image without text does.
    if (api_.Recognize(nullptr) == 0) {
      std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
      const auto level = tesseract::RIL_TEXTLINE;
      if (it && !it->Empty(level)) {
        do {
          std::unique_ptr<char[]> text(it->GetUTF8Text(level));
          // In a do-while, `continue` jumps to the condition, so Next() still moves on and the
          // loop cannot stall here.
          if (!text) continue;
          OcrRow row;
          row.text = text.get();
          while (!row.text.empty() && (row.text.back() == '\n' || row.text.back() == ' '))
            row.text.pop_back();
          it->BoundingBox(level, &row.box[0], &row.box[1], &row.box[2], &row.box[3]);
          // Tesseract reports 0 to 100; 87 becomes 0.87.
          row.score = it->Confidence(level) / 100.0;
          rows.push_back(std::move(row));
        } while (it->Next(level));
      }
    }
    // The iterator reads results owned by api_, so it has to be gone, as it is by this scope,
    // before they are cleared.
    api_.Clear();
    pixDestroy(&pix);
    return rows;
  }

  tesseract::TessBaseAPI api_;
  std::mutex mu_;
};

std::mutex& ocr_engine_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<OcrEngine>& ocr_engine_slot() {
  static std::shared_ptr<OcrEngine> engine;
  return engine;
}

}  // namespace

std::shared_ptr<OcrEngine> ocr_engine() {
  std::lock_guard<std::mutex> lock(ocr_engine_mutex());
  auto& slot = ocr_engine_slot();
  // Built under the lock, so concurrent first callers wait for one instance. If construction
  // throws, the slot stays empty and the next call tries again.
  if (!slot) slot = std::make_shared<TesseractOcr>();
  return slot;
}

void set_ocr_engine_for_tests(std::shared_ptr<OcrEngine> engine) {
  std::lock_guard<std::mutex> lock(ocr_engine_mutex());
  ocr_engine_slot() = std::move(engine);
}

}  // namespace korvana::mailbox
