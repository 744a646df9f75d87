/*
 * Fetches the text or the PNG renderings of a PDF's pages from a reader child under memory and
 * time limits. Both page functions build a command and go through pdf_document_run, which turns
 * the child's status into a PdfError type or Overloaded and strips the leading page total from the
 * answer. The cause of a PdfUnreadable travels only as its message text.
 */
#include "src/documents/pdf_document.hpp"

#include <algorithm>

#include "src/core/cancel.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/reader_process.hpp"

namespace korvana::documents {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::seconds kPdfTextSeconds{30};
constexpr std::chrono::seconds kPdfRenderSeconds{60};
constexpr size_t kPdfReaderMemory = size_t{1} << 30;

std::shared_ptr<spdlog::logger> pdf_document_log() {
  return core::logger("src.mailbox.pdf_document");
}

// The pages the reader answered, after the total it put first.
std::vector<std::string> pdf_document_run(const std::vector<std::string>& args,
                                          std::chrono::seconds time, const fs::path& path) {
  core::ReaderLimits limits;
  limits.memory_bytes = kPdfReaderMemory;
  limits.time = time;
  core::ReaderResult r = core::run_reader(args, "", limits);
  if (r.status == core::ReaderStatus::kRefused) throw PdfRefused(r.message);
  if (r.status == core::ReaderStatus::kUnreadable) throw PdfUnreadable(r.message);
  // A reader ended from outside says nothing of the document: like a
  // reader not obtained, a failure of this read that is tried again.
  if (r.transient) {
    pdf_document_log()->warn("[pdf] reader ended from outside: {}", r.message);
    throw core::Overloaded(core::kReaderBusyDetail);
  }
  // Catches whatever status is left; the more specific types were thrown above so that callers can
  // tell them apart from a general failure.
  if (r.status != core::ReaderStatus::kOk) throw PdfError(r.message);
  if (r.frames.empty()) throw PdfError("empty reader answer");
  long long total = std::stoll(r.frames.front());
  // With the total removed, entry 0 is the first page. A total of 45 followed by 30 page frames
  // logs the warning and returns 30 entries.
  r.frames.erase(r.frames.begin());
  if (total > static_cast<long long>(r.frames.size()))
    pdf_document_log()->warn("[pdf] {} has {} pages; only the first {} are read (RESUME_PDF_MAX_PAGES)",
                             path.filename().string(), total, r.frames.size());
  // A member of a local is not moved implicitly on return; without std::move all page data would
  // be copied.
  return std::move(r.frames);
}

}  // namespace

// Matches the reader's whole message, so adding a prefix to it before throwing would make this
// answer false.
bool PdfUnreadable::locked() const { return std::string_view(what()) == core::kReaderLockedDocument; }
bool PdfUnreadable::damaged() const {
  return std::string_view(what()) == core::kReaderDamagedDocument;
}

int pdf_max_pages() {
  // Clamped while still long long, so a huge setting cannot wrap in the cast: 0 becomes 1 and
  // 50000 becomes 10000.
  long long n = env::get_int("RESUME_PDF_MAX_PAGES", kPdfMaxPagesDefault);
  return static_cast<int>(std::clamp<long long>(n, 1, 10000));
}

std::vector<std::string> pdf_page_texts(const fs::path& path) {
  return pdf_document_run({"pdf-text", fs::absolute(path).string(), std::to_string(pdf_max_pages())},
                          kPdfTextSeconds, path);
}

std::vector<std::string> pdf_page_pngs(const fs::path& path, int dpi) {
  return pdf_document_run({"pdf-render", fs::absolute(path).string(), std::to_string(dpi),
                           std::to_string(pdf_max_pages()),
                           std::to_string(kPdfMaxPageSquareInches),
                           std::to_string(kPdfMaxDrawnSquareInches)},
                          kPdfRenderSeconds, path);
}

}  // namespace korvana::documents
