// Resume documents as plain text with their paragraph breaks: PDF (text
// layer, or OCR of the rendered pages when the layer is empty or
// scrambled), Word (DOCX, and DOC files that are really DOCX) and images.
//
//   std::string text = parse_resume("/data/resumes/12_cv.pdf");
//   std::string same = parse_resume("local://resumes/t1/cv.pdf");
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvana::documents {

// A file that is no document of a supported kind.
class ResumeFormatError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A PDF that cannot be read at all: damaged, locked by a password, or no
// PDF under a PDF's name. what() says so for HR ("文件损坏或不是 PDF",
// "文件已加密").
class ResumeUnreadableError : public ResumeFormatError {
 public:
  using ResumeFormatError::ResumeFormatError;
};

// The text of a local file, or of a storage address of the current
// tenant (parse_stored_resume). Empty when nothing is
// readable (an unreachable address, a failed OCR). Throws
// ResumeUnreadableError for a PDF that cannot be opened, and ResumeFormatError
// "无法读取文档文件：<path>" when a file of unknown extension cannot be
// opened, and "不支持的文档格式（suffix=…, magic=b'…'）：<path>" when
// neither the extension nor the leading bytes name a supported format.
// A third kind passes through: core::Overloaded when no reader was free in
// time (a failure of this read, never an empty text; the HTTP layer
// answers it 503).
std::string parse_resume(const std::string& path);
// The text of a stored resume value of company `tenant_id`, read only
// when storage::object_storage grants it to that company (an address in
// its area, a file in its own folders); empty otherwise and when nothing is
// readable. Throws as parse_resume.
std::string parse_stored_resume(const std::string& value, const std::string& tenant_id);

// Empty, or no 20 ideographs and at most 8% blanks: a scrambled text layer.
bool looks_garbled(std::string_view text);
// Drops lines of 24+ ASCII letters/digits/_~-+/= without blanks or
// ideographs; the joined rest is trimmed.
std::string strip_watermark_lines(std::string_view text);

// The text of a DOCX: paragraphs, then table cells; falls back to the text
// runs of every word/*.xml member. Empty when neither works.
std::string docx_text(const std::filesystem::path& path);

}  // namespace korvana::documents
