#include "src/documents/resume_text.hpp"

#include "src/context/tenant.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/document_bounds.hpp"
#include "src/core/log.hpp"
#include "src/core/reader_process.hpp"
#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"
#include "src/documents/ocr_engine.hpp"
#include "src/documents/pdf_document.hpp"
#include "src/storage/docx_convert.hpp"
#include "src/storage/object_storage/storage.hpp"

#include <zlib.h>

namespace korvana::documents {
namespace fs = std::filesystem;
namespace {

// Set when a read swallowed a failure that was not a refusal by a bound:
// such a read is not complete, and its text is not kept.
thread_local bool resume_text_incomplete = false;

constexpr int kResumeOcrDpi = 200;
constexpr const char* kResumeTextWordUnreadable = "文件损坏或不是 Word 文档";
constexpr const char* kResumeTextPdfUnreadable = "文件损坏或不是 PDF";

std::shared_ptr<spdlog::logger> resume_text_log() {
  return core::logger("src.mailbox.resume_text");
}

std::string resume_text_trim(std::string_view s) { return std::string(core::trim_unicode(s)); }

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes count
// as one character each.
char32_t resume_text_next(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool resume_text_is_ideograph(char32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; }

std::string resume_text_join_rows(const std::vector<OcrRow>& rows) {
  std::vector<std::string> texts;
  for (const auto& r : rows) texts.push_back(r.text);
  return core::join(texts, "\n");
}

std::string resume_text_pdf(const fs::path& path) {
  std::string text;
  // Damaged and without a text layer: only its drawn pages may still tell.
  bool damaged = false;
  try {
    text = resume_text_trim(core::join(pdf_page_texts(path), "\n"));
  } catch (const PdfUnreadable& e) {
    resume_text_log()->warn("[pdf] unreadable document: {}", e.what());
    // Neither its text nor its pages can be had: no reading of the pages
    // would find anything.
    if (!e.damaged())
      throw ResumeUnreadableError(e.locked() ? "文件已加密" : kResumeTextPdfUnreadable);
    damaged = true;
  } catch (const PdfRefused& e) {
    resume_text_log()->warn("[pdf] text layer refused: {}", e.what());
  } catch (const core::Overloaded&) {
    throw;  // no reader free: the caller answers 503, nothing is kept
  } catch (const std::exception& e) {
    resume_text_log()->warn("[pdf] text layer failed: {}", e.what());
    resume_text_incomplete = true;
  }
  if (looks_garbled(text)) {
    std::string ocr;
    try {
      std::vector<std::string> pages;
      // A run cut by its limit still gives the pages it read.
      for (const auto& rows : ocr_engine()->recognize_pdf(path, kResumeOcrDpi).pages)
        pages.push_back(resume_text_join_rows(rows));
      ocr = resume_text_trim(core::join(pages, "\n"));
    } catch (const OcrRefused& e) {
      resume_text_log()->warn("[pdf] OCR refused: {}", e.what());
    } catch (const core::Overloaded&) {
      throw;  // no reader free: the caller answers 503, nothing is kept
    } catch (const std::exception& e) {
      resume_text_log()->warn("[pdf] OCR failed: {}", e.what());
      resume_text_incomplete = true;
    }
    if (!ocr.empty() && !looks_garbled(ocr)) return strip_watermark_lines(ocr);
  }
  if (damaged) throw ResumeUnreadableError(kResumeTextPdfUnreadable);
  return strip_watermark_lines(text);
}

std::string resume_text_image(const fs::path& path) {
  try {
    return strip_watermark_lines(resume_text_join_rows(ocr_engine()->recognize_file(path)));
  } catch (const OcrRefused& e) {
    resume_text_log()->warn("[img] OCR refused: {}", e.what());
    return "";
  } catch (const core::Overloaded&) {
    throw;  // no reader free: the caller answers 503, nothing is kept
  } catch (const std::exception& e) {
    resume_text_log()->warn("[img] OCR failed: {}", e.what());
    resume_text_incomplete = true;
    return "";
  }
}

// At most `n` bytes of `s`, never ending inside a UTF-8 sequence.
std::string_view resume_text_cut_bytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// `text` trimmed of Unicode blanks at both ends, in place.
void resume_text_trim_in_place(std::string& text) {
  const std::string_view kept = core::trim_unicode(text);
  const size_t from = static_cast<size_t>(kept.data() - text.data());
  text.resize(from + kept.size());
  text.erase(0, from);
}

// The text runs of every word/*.xml member, one line each (blank runs
// left out), read one member at a time: a member is refused past the
// markup bound before it is searched, and reading stops at the document's
// text bound. Throws when the file is no ZIP or past a bound. `slot`: the
// reader slot held for this read (none runs without one).
std::string resume_text_word_runs(const core::ReaderSlot& /*slot*/, const fs::path& path) {
  // No "<" inside the tag either: each try stops at the next "<".
  static const core::Regex run("<w:t[^<>]*>([^<]*)</w:t>");
  std::string out;
  bool full = false;
  core::visit_zip_entries(
      path,
      [](std::string_view member) {
        return member.starts_with("word/") && member.ends_with(".xml");
      },
      [&](std::string_view, std::string& bytes) {
        core::check_xml_markup(bytes);
        run.visit_all(bytes, [&](const core::RegexView& m) {
          const std::string_view t = m.group(1);
          if (core::trim_unicode(t).empty()) return true;
          if (!out.empty()) {
            if (out.size() >= core::kDocumentMaxTextBytes) {
              full = true;
              return false;
            }
            out += '\n';
          }
          if (out.size() + t.size() > core::kDocumentMaxTextBytes) {
            out += resume_text_cut_bytes(t, core::kDocumentMaxTextBytes - out.size());
            full = true;
            return false;
          }
          out += t;
          return true;
        });
        return !full;
      });
  if (full) resume_text_log()->warn("[docx] text cut at {} bytes", core::kDocumentMaxTextBytes);
  resume_text_trim_in_place(out);
  return out;
}

// Appends the text of every run below `node` to `out`, which never grows
// past the document's text bound.
void resume_text_runs(const pugi::xml_node& node, std::string& out) {
  for (const auto& t : node.select_nodes(".//*[local-name()='t']")) {
    if (out.size() >= core::kDocumentMaxTextBytes) return;
    const std::string_view text = t.node().text().get();
    if (out.size() + text.size() <= core::kDocumentMaxTextBytes) {
      out += text;
      continue;
    }
    out += resume_text_cut_bytes(text, core::kDocumentMaxTextBytes - out.size());
    return;
  }
}

// The text of a Word document as entries (paragraphs, then table cells),
// one line each, written into one string: an entry of blanks only is taken
// back, and reading stops at the document's text bound.
class ResumeTextEntries {
 public:
  // Whether more may be added.
  bool open() const { return !full_; }
  // Starts an entry and answers the string its text is appended to (never
  // past the text bound) until the next.
  std::string& begin() {
    finish();
    mark_ = out_.size();
    if (!out_.empty() && out_.size() < core::kDocumentMaxTextBytes) out_ += '\n';
    start_ = out_.size();
    in_entry_ = true;
    return out_;
  }
  // The finished text, trimmed; this object is spent.
  std::string take() {
    finish();
    resume_text_trim_in_place(out_);
    return std::move(out_);
  }

 private:
  void finish() {
    if (!in_entry_) return;
    in_entry_ = false;
    if (core::trim_unicode(std::string_view(out_).substr(start_)).empty()) {
      out_.resize(mark_);
    } else if (out_.size() + 4 > core::kDocumentMaxTextBytes) {
      // At the bound (a cut run stops within a character of it).
      full_ = true;
      resume_text_log()->warn("[docx] text cut at {} bytes", core::kDocumentMaxTextBytes);
    }
  }
  std::string out_;
  size_t mark_ = 0, start_ = 0;
  bool in_entry_ = false, full_ = false;
};

// The text of the Word file's main part; `slot`: the reader slot held for
// this read (none runs without one).
std::string resume_text_docx_reader(const core::ReaderSlot& /*slot*/, const fs::path& path) {
  auto xml = core::read_zip_entry(path, "word/document.xml");
  if (!xml || xml->empty()) throw std::runtime_error("no word/document.xml");
  core::check_xml_markup(*xml);
  pugi::xml_document doc;
  // Parsed in place: the part is not copied a second time.
  if (!doc.load_buffer_inplace(xml->data(), xml->size()))
    throw std::runtime_error("document.xml does not parse");
  core::check_xml_depth(doc);
  pugi::xml_node body = doc.select_node("//*[local-name()='body']").node();
  ResumeTextEntries entries;
  for (auto child : body.children()) {
    if (!entries.open()) break;
    const std::string_view tag = child.name();
    if (tag.ends_with(":p") || tag == "p") resume_text_runs(child, entries.begin());
  }
  for (auto child : body.children()) {
    const std::string_view tag = child.name();
    if (!(tag.ends_with(":tbl") || tag == "tbl")) continue;
    for (const auto& row : child.select_nodes("./*[local-name()='tr']")) {
      for (const auto& cell : row.node().select_nodes("./*[local-name()='tc']")) {
        if (!entries.open()) return entries.take();
        std::string& out = entries.begin();
        bool first = true;
        for (const auto& p : cell.node().select_nodes("./*[local-name()='p']")) {
          if (!first) out += '\n';
          first = false;
          resume_text_runs(p.node(), out);
        }
      }
    }
  }
  return entries.take();
}

// A legacy binary Word document (an OLE compound file): a Word document
// whose text is not read here, not a damaged one.
bool resume_text_legacy_word(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  return in.gcount() == 8 && head == std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
}

std::string resume_text_word(const fs::path& path) {
  // Read in this process, but under a reader slot like a PDF: the slots
  // bound how many documents are read at once, whatever their kind.
  const core::ReaderSlot slot("word");
  // The main part could not be read (no ZIP, no document part, markup that
  // does not parse): nothing the fallback finds then is a document's text.
  bool damaged = false;
  try {
    std::string text = resume_text_docx_reader(slot, path);
    if (!text.empty()) return text;
  } catch (const core::DocumentLimitError& e) {
    // The fallback would read the same parts again: refused once is enough.
    resume_text_log()->warn("[docx] refused: {}", e.what());
    return "";
  } catch (const std::exception& e) {
    resume_text_log()->warn("[docx] reader failed: {}", e.what());
    damaged = true;
  }
  std::string text;
  try {
    text = resume_text_word_runs(slot, path);
  } catch (const core::DocumentLimitError& e) {
    resume_text_log()->warn("[docx] ZIP fallback refused: {}", e.what());
    return "";
  } catch (const std::exception& e) {
    resume_text_log()->warn("[docx] ZIP fallback failed: {}", e.what());
    damaged = true;
  }
  if (damaged && text.empty() && !resume_text_legacy_word(path))
    throw ResumeUnreadableError(kResumeTextWordUnreadable);
  return text;
}

// Python's bytes literal of `b` ("b'%PDF'").
std::string resume_text_bytes_literal(const std::string& b) {
  bool has_single = b.find('\'') != std::string::npos,
       has_double = b.find('"') != std::string::npos;
  char q = has_single && !has_double ? '"' : '\'';
  std::string out = "b";
  out += q;
  for (unsigned char c : b) {
    if (c == '\\' || c == static_cast<unsigned char>(q)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + q;
}

std::string resume_text_local(const fs::path& file, const std::string& shown) {
  std::string ext = core::lower(file.extension().string());
  if (ext == ".pdf") return resume_text_pdf(file);
  if (ext == ".docx" || ext == ".doc") return resume_text_word(file);
  for (const char* e : {".png", ".jpg", ".jpeg", ".bmp", ".gif", ".webp"})
    if (ext == e) return resume_text_image(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ResumeFormatError("无法读取文档文件：" + shown);
  std::string head(8, '\0');
  in.read(head.data(), 8);
  head.resize(static_cast<size_t>(in.gcount()));
  if (head.rfind("%PDF", 0) == 0) return resume_text_pdf(file);
  if (head.rfind("PK\x03\x04", 0) == 0) return resume_text_word(file);
  if (head.rfind("\x89PNG", 0) == 0 || head.rfind("\xFF\xD8\xFF", 0) == 0 ||
      head.rfind("GIF87a", 0) == 0 || head.rfind("GIF89a", 0) == 0 || head.rfind("BM", 0) == 0 ||
      head.rfind("RIFF", 0) == 0)
    return resume_text_image(file);
  throw ResumeFormatError("不支持的文档格式（suffix=" + ext + ", magic=" +
                          resume_text_bytes_literal(head.substr(0, 4)) + "）：" + shown);
}

// The text of completed reads (empty ones and refusals by the document's
// own bounds included), per stored file: its address (or path) and size.
// A read that got no reader, or whose reader was ended from outside, ends
// in Overloaded and is never kept. Bounded in bytes: full, it starts over;
// a text over a quarter of the bound is never kept.
class ResumeTextCache {
 public:
  std::optional<std::string> find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = texts_.find(key);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& key, const std::string& text) {
    // A text that would crowd out the rest is read again when asked.
    if (key.size() + text.size() > kMaxEntryBytes) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (bytes_ + key.size() + text.size() > kMaxBytes) {
      texts_.clear();
      bytes_ = 0;
    }
    if (texts_.emplace(key, text).second) bytes_ += key.size() + text.size();
  }

 private:
  static constexpr size_t kMaxBytes = size_t{16} << 20;
  static constexpr size_t kMaxEntryBytes = kMaxBytes / 4;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> texts_;
  size_t bytes_ = 0;
};

ResumeTextCache& resume_text_cache() {
  static ResumeTextCache cache;
  return cache;
}

// Per stored file (the text cache's key): why it cannot be read, or "" for
// a file found readable. Filled by completed reads and by the cheap check.
// Bounded in entries: full, it starts over.
class ResumeVerdicts {
 public:
  std::optional<std::string> find(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& key, const std::string& reason) {
    std::lock_guard<std::mutex> lock(mu_);
    if (by_key_.size() >= kMaxEntries) by_key_.clear();
    by_key_.insert_or_assign(key, reason);
  }

 private:
  static constexpr size_t kMaxEntries = 8192;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> by_key_;
};

ResumeVerdicts& resume_verdicts() {
  static ResumeVerdicts verdicts;
  return verdicts;
}

// At most `n` bytes of `in` from `from` (fewer at its end).
std::string resume_file_bytes(std::ifstream& in, uint64_t from, size_t n) {
  in.clear();
  in.seekg(static_cast<std::streamoff>(from));
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

// How many FlateDecode streams in `pdf` start to inflate and how many do
// not: at most 16 streams, 16 KiB of each, 1 MiB of output each.
struct FlateStreams {
  int good = 0;
  int bad = 0;
};
FlateStreams resume_pdf_flate_streams(std::string_view pdf) {
  constexpr int kMaxStreams = 16;
  constexpr size_t kInputBytes = 16 << 10, kOutputBytes = 1 << 20;
  FlateStreams n;
  size_t at = 0;
  while (n.good + n.bad < kMaxStreams) {
    const size_t kw = pdf.find("stream", at);
    if (kw == std::string_view::npos) break;
    at = kw + 6;
    if (kw >= 3 && pdf.substr(kw - 3, 3) == "end") continue;
    size_t data = at;
    if (data < pdf.size() && pdf[data] == '\r') ++data;
    if (data >= pdf.size() || pdf[data] != '\n') continue;
    ++data;
    // Its dictionary: from the nearest "<<" before the keyword.
    const size_t from = kw > 1024 ? kw - 1024 : 0;
    std::string_view dict = pdf.substr(from, kw - from);
    const size_t open = dict.rfind("<<");
    const size_t end = pdf.find("endstream", data);
    at = end == std::string_view::npos ? pdf.size() : end + 9;
    if (open == std::string_view::npos) continue;
    dict = dict.substr(open);
    if (dict.find("/FlateDecode") == std::string_view::npos) continue;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) break;
    const size_t len = std::min(pdf.size() - data, kInputBytes);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pdf.data() + data));
    z.avail_in = static_cast<uInt>(len);
    unsigned char out[16384];
    int rc = Z_OK;
    size_t made = 0;
    while (rc == Z_OK && z.avail_in > 0 && made < kOutputBytes) {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = inflate(&z, Z_NO_FLUSH);
      made += sizeof out - z.avail_out;
    }
    inflateEnd(&z);
    (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) ? ++n.good : ++n.bad;
  }
  return n;
}

std::optional<std::string> resume_pdf_unreadable(std::ifstream& in, uint64_t size) {
  // Readers accept some bytes after the end mark; only a file with none in
  // its last 64 KiB is taken as cut short.
  constexpr size_t kEnds = 64 << 10, kWindow = size_t{2} << 20;
  const std::string head = resume_file_bytes(in, 0, 1024);
  if (head.find("%PDF-") == std::string::npos) return kResumeTextPdfUnreadable;
  const std::string tail = resume_file_bytes(in, size > kEnds ? size - kEnds : 0, kEnds);
  if (tail.find("%%EOF") == std::string::npos) return kResumeTextPdfUnreadable;
  const std::string window = resume_file_bytes(in, 0, kWindow);
  // Encrypted streams do not inflate as they are: not judged here.
  if (tail.find("/Encrypt") != std::string::npos || window.find("/Encrypt") != std::string::npos)
    return std::nullopt;
  const FlateStreams streams = resume_pdf_flate_streams(window);
  if (streams.bad > 0 && streams.good == 0) return kResumeTextPdfUnreadable;
  return std::nullopt;
}

std::optional<std::string> resume_word_unreadable(std::ifstream& in, uint64_t size) {
  const std::string head = resume_file_bytes(in, 0, 8);
  if (head == std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)) return std::nullopt;
  if (head.rfind("PK\x03\x04", 0) != 0) return kResumeTextWordUnreadable;
  // The end record (22 bytes and a comment of at most 64 KiB) and the
  // central directory it names, which lists the Word parts.
  constexpr size_t kEndSearch = 22 + 65535;
  const uint64_t from = size > kEndSearch ? size - kEndSearch : 0;
  const std::string tail = resume_file_bytes(in, from, kEndSearch);
  const size_t eocd = tail.rfind("PK\x05\x06");
  if (eocd == std::string::npos || eocd + 22 > tail.size()) return kResumeTextWordUnreadable;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(tail[at + i]);
    return v;
  };
  const uint64_t cd_size = u32(eocd + 12), cd_offset = u32(eocd + 16);
  if (cd_offset == 0xFFFFFFFFu) return std::nullopt;  // ZIP64: not judged
  if (cd_offset + cd_size > from + eocd) return kResumeTextWordUnreadable;
  const std::string cd =
      resume_file_bytes(in, cd_offset, static_cast<size_t>(std::min<uint64_t>(cd_size, 1 << 20)));
  if (cd.find("word/") == std::string::npos) return kResumeTextWordUnreadable;
  return std::nullopt;
}

// Reads `local` (known to callers as `address`) once per address and size;
// a plain path, whose file may be replaced, also by its modification time.
std::string resume_text_cached(const fs::path& local, const std::string& address, bool stored) {
  std::error_code ec;
  const auto size = fs::file_size(local, ec);
  if (ec) return resume_text_local(local, address);
  std::string key = address + "\n" + std::to_string(size);
  if (!stored) {
    const auto changed = fs::last_write_time(local, ec);
    if (ec) return resume_text_local(local, address);
    key += "\n" + std::to_string(changed.time_since_epoch().count());
  }
  if (auto kept = resume_text_cache().find(key)) return *kept;
  resume_text_incomplete = false;
  std::string text;
  try {
    text = resume_text_local(local, address);
  } catch (const ResumeUnreadableError& e) {
    if (stored) resume_verdicts().keep(key, e.what());
    throw;
  }
  if (!resume_text_incomplete) {
    resume_text_cache().keep(key, text);
    if (stored) resume_verdicts().keep(key, "");
  }
  return text;
}

}  // namespace

bool looks_garbled(std::string_view text) {
  std::string t = resume_text_trim(text);
  if (t.empty()) return true;
  size_t chars = 0, ideographs = 0, blanks = 0;
  for (size_t i = 0; i < t.size();) {
    char32_t cp = resume_text_next(t, i);
    ++chars;
    if (resume_text_is_ideograph(cp)) ++ideographs;
    if (cp == U' ') ++blanks;
  }
  if (ideographs >= 20) return false;
  return !(static_cast<double>(blanks) / static_cast<double>(chars) > 0.08);
}

std::string strip_watermark_lines(std::string_view text) {
  static const core::Regex watermark("^[A-Za-z0-9_~\\-+/=]{24,}$");
  std::vector<std::string> kept;
  for (const auto& line : core::split(text, "\n")) {
    std::string t = resume_text_trim(line);
    if (watermark.contains(t)) continue;  // ASCII only: no ideograph, no blank
    kept.push_back(line);
  }
  return resume_text_trim(core::join(kept, "\n"));
}

std::string docx_text(const fs::path& path) { return resume_text_word(path); }

std::optional<std::string> resume_file_unreadable(const fs::path& path) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string ext = core::lower(path.extension().string());
  const std::string head = resume_file_bytes(in, 0, 8);
  const bool pdf = ext == ".pdf" || (ext != ".doc" && ext != ".docx" && head.rfind("%PDF", 0) == 0);
  const bool word = ext == ".doc" || ext == ".docx" || (!pdf && head.rfind("PK\x03\x04", 0) == 0);
  if (pdf) return size == 0 ? kResumeTextPdfUnreadable : resume_pdf_unreadable(in, size);
  if (word) return size == 0 ? kResumeTextWordUnreadable : resume_word_unreadable(in, size);
  return std::nullopt;
}

std::optional<std::string> stored_resume_unreadable(const std::string& value,
                                                    const std::string& tenant_id) {
  namespace os = storage::object_storage;
  // Only a file the server holds: judging another would fetch it.
  if (value.rfind("local://", 0) != 0) return std::nullopt;
  auto local = os::resolve_to_local_path(value, tenant_id);
  std::error_code ec;
  if (!local || !fs::is_regular_file(*local, ec)) return std::nullopt;
  const auto size = fs::file_size(*local, ec);
  if (ec) return std::nullopt;
  const std::string key = value + "\n" + std::to_string(size);
  if (auto kept = resume_verdicts().find(key))
    return kept->empty() ? std::nullopt : std::optional<std::string>(*kept);
  auto reason = resume_file_unreadable(*local);
  resume_verdicts().keep(key, reason.value_or(""));
  return reason;
}

std::string parse_stored_resume(const std::string& value, const std::string& tenant_id) {
  namespace os = storage::object_storage;
  auto local = os::resolve_to_local_path(value, tenant_id);
  std::error_code ec;
  if (!local || !fs::is_regular_file(*local, ec)) return "";
  const bool temporary = os::is_storage_uri(value) && value.rfind("local://", 0) != 0 &&
                         local->filename().string().rfind("oss_dl_", 0) == 0;
  std::string text;
  bool legacy_word = false;
  try {
    text = resume_text_cached(*local, value, os::is_storage_uri(value));
    legacy_word = resume_text_trim(text).empty() && resume_text_legacy_word(*local);
  } catch (...) {
    if (temporary) fs::remove(*local, ec);
    throw;
  }
  if (temporary) fs::remove(*local, ec);
  if (!legacy_word || !storage::is_docx_uri(value)) return text;
  // A legacy .doc has no reader of its own: its text is the text of the
  // PDF the converter makes of it (and keeps beside it for the preview).
  const auto pdf = storage::to_pdf_uri(value, tenant_id);
  if (!pdf || *pdf == value) throw ResumeFormatError(kLegacyWordNotRead);
  return parse_stored_resume(*pdf, tenant_id);
}

std::string parse_resume(const std::string& path) {
  namespace os = storage::object_storage;
  if (path.find("://") != std::string::npos && os::is_storage_uri(path))
    return parse_stored_resume(path, context::current_tenant());
  return resume_text_cached(path, path, false);
}

}  // namespace korvana::documents
