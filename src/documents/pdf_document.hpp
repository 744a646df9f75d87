// PDF pages read by the reader program (src/core/reader_process.hpp): each
// page's text layer and each page rendered as PNG. Bounded before the work:
// at most RESUME_PDF_MAX_PAGES pages are read (the rest are left out, with
// a log line), a page larger than kPdfMaxPageSquareInches refuses the
// rendering, and each call runs under the reader's memory and time limits.
//
//   auto texts = pdf_page_texts("cv.pdf");      // one entry per page read
//   auto pngs = pdf_page_pngs("cv.pdf", 200);   // PNG bytes per page read
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvana::documents {

// Pages read from one PDF: the setting RESUME_PDF_MAX_PAGES (default).
inline constexpr int kPdfMaxPagesDefault = 30;
// A page drawn for OCR may cover at most this many square inches (a tall
// one-page "long image" resume fits; A1 is 775).
inline constexpr double kPdfMaxPageSquareInches = 500;
// The pages drawn from one PDF together: 30 A4 pages' worth (97 square
// inches each), so a document at its bounds is drawn well inside the OCR
// reader's time limit at 200 dpi.
inline constexpr double kPdfMaxDrawnSquareInches = 2900;

// The document could not be read; what() says why.
class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The document passed a bound (page size, memory, time); what() names it.
class PdfRefused : public PdfError {
 public:
  using PdfError::PdfError;
};

// The file is no readable PDF (damaged, locked by a password, another kind
// of file, no page); what() is the reader's reason. locked() when a password
// locks it; damaged() when it opened only as damaged and gave no text (its
// pages may still be drawn).
class PdfUnreadable : public PdfError {
 public:
  using PdfError::PdfError;
  bool locked() const;
  bool damaged() const;
};

int pdf_max_pages();

// Each page's extracted text ("" for a page without text), in page order.
// PdfUnreadable (damaged()) when the file is damaged and no page has text.
std::vector<std::string> pdf_page_texts(const std::filesystem::path& path);

// Each page rendered at `dpi` (RGB, no alpha) and encoded as PNG.
std::vector<std::string> pdf_page_pngs(const std::filesystem::path& path, int dpi);

}  // namespace korvana::documents
