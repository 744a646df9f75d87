/*
 * Turns images and PDFs into recognised text rows by running a reader child and parsing the frames
 * it answers. ReaderOcr passes a command to ocr_engine_run, which maps the child's status to
 * exceptions, and hands the remaining frames to ocr_engine_rows. A PDF answer is nested: a page
 * frame splits into row frames, and a row frame into six fields. The shared engine sits in a slot
 * guarded by one mutex, held only while the pointer is read or replaced, so it does not serialise
 * recognitions.
 */
#include "src/documents/ocr_engine.hpp"

#include <fstream>
#include <mutex>

#include "src/core/cancel.hpp"
#include "src/core/image_header.hpp"
#include "src/core/log.hpp"
#include "src/core/reader_process.hpp"
#include "src/documents/pdf_document.hpp"

namespace korvana::documents {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::seconds kOcrImageSeconds{60};
constexpr std::chrono::seconds kOcrPdfSeconds{180};
constexpr size_t kOcrReaderMemory = size_t{3} << 29;  // 1.5 GiB

std::vector<OcrRow> ocr_engine_rows(const std::vector<std::string>& row_frames) {
  std::vector<OcrRow> rows;
  for (const auto& row_frame : row_frames) {
    auto f = core::split_frames(row_frame);
    // A row is text, score, then four box numbers: {"Li", "0.97", "10", "20", "110", "44"} gives
    // box {10, 20, 110, 44}. One bad row, by count or by a number that does not parse, throws and
    // loses the entire answer.
    if (f.size() != 6) throw std::runtime_error("malformed OCR row");
    OcrRow row;
    row.text = f[0];
    row.score = std::stod(f[1]);
    for (int i = 0; i < 4; ++i) row.box[static_cast<size_t>(i)] = std::stoi(f[2 + static_cast<size_t>(i)]);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The reader's answer; a refusal throws OcrRefused unless `keep_cut` and
// the child's time or CPU limit ended it after it had answered something.
core::ReaderResult ocr_engine_run(const std::vector<std::string>& args, const std::string& input,
                                  std::chrono::seconds time, bool keep_cut = false) {
  core::ReaderLimits limits;
  limits.memory_bytes = kOcrReaderMemory;
  limits.time = time;
  core::ReaderResult r = core::run_reader(args, input, limits);
  if (r.status == core::ReaderStatus::kRefused && !(keep_cut && r.cut && !r.frames.empty()))
    throw OcrRefused(r.message);
  // Ended from outside: tried again, like a reader not obtained.
  if (r.transient) {
    core::logger("src.documents.ocr_engine")->warn("[ocr] reader ended from outside: {}", r.message);
    throw core::Overloaded(core::kReaderBusyDetail);
  }
  // Tested after transient, so a child ended from outside surfaces as Overloaded, which may be
  // retried, and not as a plain failure.
  if (r.status == core::ReaderStatus::kFailed || r.status == core::ReaderStatus::kUnreadable)
    throw std::runtime_error(r.message);
  // A kept cut returns with its status still kRefused, so a caller passing keep_cut has to check
  // r.cut itself.
  return r;
}

// Recognition in the reader program, one child per call.
class ReaderOcr : public OcrEngine {
 public:
  std::vector<OcrRow> recognize_png(const std::string& png) override {
    return ocr_engine_rows(
        ocr_engine_run({"ocr-png", std::to_string(kOcrMaxImagePixels)}, png, kOcrImageSeconds)
            .frames);
  }

  std::vector<OcrRow> recognize_file(const fs::path& image) override {
    check_image_file(image);
    return ocr_engine_rows(ocr_engine_run({"ocr-file", fs::absolute(image).string(),
                                           std::to_string(kOcrMaxImagePixels)},
                                          "", kOcrImageSeconds)
                               .frames);
  }

  OcrPages recognize_pdf(const fs::path& pdf, int dpi) override {
    auto r = ocr_engine_run({"pdf-ocr", fs::absolute(pdf).string(), std::to_string(dpi),
                             std::to_string(pdf_max_pages()),
                             std::to_string(kPdfMaxPageSquareInches),
                             std::to_string(kPdfMaxDrawnSquareInches)},
                            "", kOcrPdfSeconds, true);
    if (r.frames.empty()) throw std::runtime_error("empty reader answer");
    OcrPages out;
    // Frame 0 is the document's page total and the rest are pages: three frames starting with "12"
    // give total 12 and two pages.
    out.total = std::stoi(r.frames.front());
    for (size_t i = 1; i < r.frames.size(); ++i)
      out.pages.push_back(ocr_engine_rows(core::split_frames(r.frames[i])));
    if (r.cut) {
      // Cut before its first page: nothing read.
      if (out.pages.empty()) throw OcrRefused(r.message);
      out.cut = true;
      core::logger("src.documents.ocr_engine")
          ->warn("[ocr] {} cut after {} of {} pages: {}", pdf.filename().string(),
                 out.pages.size(), out.total, r.message);
    }
    return out;
  }
};

std::mutex& ocr_engine_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference, so callers must hold ocr_engine_mutex() for as long as they use it.
std::shared_ptr<OcrEngine>& ocr_engine_slot() {
  static std::shared_ptr<OcrEngine> engine;
  return engine;
}

}  // namespace

OcrPages OcrEngine::recognize_pdf(const fs::path& pdf, int dpi) {
  OcrPages out;
  std::vector<std::string> pngs;
  try {
    pngs = pdf_page_pngs(pdf, dpi);
  } catch (const PdfRefused& e) {
    // Translated so that callers catch one refusal type whichever engine is set; other PDF errors
    // pass through unchanged.
    throw OcrRefused(e.what());
  }
  for (const auto& png : pngs) out.pages.push_back(recognize_png(png));
  out.total = static_cast<int>(out.pages.size());
  return out;
}

void check_image_file(const fs::path& image) {
  std::ifstream in(image, std::ios::binary);
  if (!in) throw std::runtime_error("unreadable image file " + image.filename().string());
  std::string head(core::kImageHeaderBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than the header size leaves zero padding, dropped here so that only bytes
  // really read are judged.
  head.resize(static_cast<size_t>(in.gcount()));
  auto size = core::image_size_from_header(head);
  if (!size) throw OcrRefused("not an image of a supported kind");
  // The bound is inclusive: 10000x5000 is exactly 50,000,000 and passes, 10000x5001 is refused.
  if (size->pixels() > kOcrMaxImagePixels)
    throw OcrRefused("image of " + std::to_string(size->width) + "x" +
                     std::to_string(size->height) + " pixels, over the bound of " +
                     std::to_string(kOcrMaxImagePixels) + " pixels");
}

std::shared_ptr<OcrEngine> ocr_engine() {
  std::lock_guard<std::mutex> lock(ocr_engine_mutex());
  auto& slot = ocr_engine_slot();
  if (!slot) slot = std::make_shared<ReaderOcr>();
  // Returned as a copy, so an engine replaced meanwhile lives on until its last user is done.
  return slot;
}

void set_ocr_engine_for_tests(std::shared_ptr<OcrEngine> engine) {
  std::lock_guard<std::mutex> lock(ocr_engine_mutex());
  ocr_engine_slot() = std::move(engine);
}

}  // namespace korvana::documents
