// PDF pages through MuPDF: each page's text layer and each page rendered
// as PNG. One MuPDF context per call, so callers on different threads never
// share one.
//
//   auto texts = pdf_page_texts("cv.pdf");      // one entry per page
//   auto pngs = pdf_page_pngs("cv.pdf", 200);   // PNG bytes per page
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvana::mailbox {

// The document could not be opened or a page could not be read; what() is
// MuPDF's message.
class PdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each page's extracted text ("" for a page without text), in page order.
std::vector<std::string> pdf_page_texts(const std::filesystem::path& path);

// Each page rendered at `dpi` (RGB, no alpha) and encoded as PNG.
std::vector<std::string> pdf_page_pngs(const std::filesystem::path& path, int dpi);

}  // namespace korvana::mailbox
