// Resume documents as plain text with their paragraph breaks: PDF (text
// layer, or OCR of the rendered pages when the layer is empty or
// scrambled), Word (DOCX, and DOC files that are really DOCX) and images.
//
//   std::string text = parse_resume("/data/resumes/12_cv.pdf");
//   std::string same = parse_resume("local://resumes/t1/cv.pdf");
#pragma once
#include <filesystem>
#include <optional>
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

// A stored legacy .doc whose text could not be had (no PDF could be made of
// it): what HR is told to do instead.
inline constexpr const char* kLegacyWordNotRead =
    "旧版 Word（.doc）文件无法读取文字，请改传 PDF 或 .docx 版本";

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
// readable. A legacy binary .doc is read through its PDF made by the jailed
// converter (storage::to_pdf_uri, the same PDF the library previews); when
// none can be made it throws ResumeFormatError kLegacyWordNotRead. Throws
// as parse_resume otherwise.
std::string parse_stored_resume(const std::string& value, const std::string& tenant_id);

// Why a stored resume of company `tenant_id` cannot be read, told without
// reading it: the verdict of an earlier read of the same file (address and
// size), else resume_file_unreadable on the file the server holds. Nothing
// when it may be read, for an address held elsewhere (never fetched for
// this), and for a file no check has judged. Cached per address and size.
std::optional<std::string> stored_resume_unreadable(const std::string& value,
                                                    const std::string& tenant_id);
// The cheap check of a local file, from its bytes alone (a few KiB at its
// ends and at most the first 2 MiB): a PDF ("文件损坏或不是 PDF") that is
// empty, has no PDF header, is cut short (no end marker) or none of whose
// compressed streams inflates; a Word file ("文件损坏或不是 Word 文档")
// that is empty, no ZIP, a ZIP cut short or without Word parts. A legacy
// binary .doc, an encrypted PDF and other kinds are not judged (nothing).
std::optional<std::string> resume_file_unreadable(const std::filesystem::path& path);

// Empty, or no 20 ideographs and at most 8% blanks: a scrambled text layer.
bool looks_garbled(std::string_view text);
// Drops lines of 24+ ASCII letters/digits/_~-+/= without blanks or
// ideographs; the joined rest is trimmed.
std::string strip_watermark_lines(std::string_view text);

// The text of a DOCX: paragraphs, then table cells; falls back to the text
// runs of every word/*.xml member. Empty when neither works.
std::string docx_text(const std::filesystem::path& path);

}  // namespace korvana::documents
