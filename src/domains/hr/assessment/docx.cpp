/*
 * Turns the body of a Word file into paragraph and table blocks, and writes such blocks back as a
 * minimal package of three zip entries. Reading inflates the body part, checks its markup, parses
 * it and checks its depth; only then does it walk the body's direct children in order, gathering
 * text recursively. Writing builds the XML tree from the blocks and hands the finished bytes to
 * libzip, which commits them at close. Bound refusals, broken archives and unparsable XML all
 * leave as DocxError, so callers have one type to catch for a bad document.
 */
#include "src/domains/hr/assessment/docx.hpp"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <pugixml.hpp>
#include <sstream>

#include "src/core/document_bounds.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/assessment/paper_text.hpp"

namespace korvana::domains::hr::assessment {

namespace {

constexpr const char* kDocxWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Paragraphs plus table rows of one body: ten times a long paper.
constexpr size_t kDocxMaxLines = 20000;
// Characters of one paragraph (or table cell), checked before any pattern
// looks at it: a paper's longest case text is a few thousand.
constexpr size_t kDocxMaxParagraphChars = 100000;

// UTF-8 never has more characters than bytes, so the cheap byte test settles short text without
// counting. 90000 Chinese characters take about 270000 bytes: the first test holds, the second
// does not, and the text is accepted. Exactly 100000 characters still pass.
void docx_check_paragraph(std::string_view text) {
  if (text.size() > kDocxMaxParagraphChars && core::utf8_length(text) > kDocxMaxParagraphChars)
    throw DocxError("docx 的段落超过上限 " + std::to_string(kDocxMaxParagraphChars) + " 字");
}

// The body part, inflated within the archive bound. Every bound refusal is
// a DocxError naming the bound, so the paper routes answer it with 400.
std::string docx_read_entry(const std::filesystem::path& path, const char* name) {
  std::optional<std::string> data;
  try {
    data = core::read_zip_entry(path, name);
  } catch (const core::DocumentLimitError& e) {
    // The limit clause has to stay ahead of the general one, or a size refusal would be reported
    // as a file that is not a zip.
    throw DocxError(std::string("docx 的 ") + name + " " + e.what());
  } catch (const std::exception&) {
    throw DocxError("不是有效的 docx 文件（无法作为 zip 打开）: " + path.filename().string());
  }
  // Thrown outside the try on purpose of order: inside it, the general clause would catch this
  // error and reword it as an unreadable zip. An entry of zero bytes is treated like a missing
  // one.
  if (!data || data->empty()) throw DocxError(std::string("docx 缺少 ") + name);
  return std::move(*data);
}

// The visible text of a paragraph: w:t, tabs and breaks in order.
void docx_collect_text(const pugi::xml_node& node, std::string& out) {
  // Walks depth first, so text split over several runs comes out in reading order.
  for (pugi::xml_node child : node.children()) {
    const std::string_view name = child.name();
    if (name == "w:t") {
      out += child.text().get();
    } else if (name == "w:tab") {
      out += '\t';
    } else if (name == "w:br" || name == "w:cr") {
      out += '\n';
    } else if (name == "w:delText" || name == "w:instrText" || name == "w:pPr" || name == "w:rPr") {
      // Deleted text and field codes are not visible text. The property elements must be skipped
      // too: w:pPr can hold tab stop definitions that are also named w:tab and would otherwise add
      // tabs to the text.
      continue;
    } else {
      // Containers such as runs and hyperlinks are entered whatever their name. The recursion is
      // as deep as the document's nesting, which is why read_blocks checks the depth before
      // calling here.
      docx_collect_text(child, out);
    }
  }
}

std::string docx_paragraph_text(const pugi::xml_node& p) {
  std::string raw;
  docx_collect_text(p, raw);
  // The length is checked on the raw text, before the pattern on the next line runs over it.
  docx_check_paragraph(raw);
  return utrim(paper_line_breaks_re().replace_all(raw, " "));
}

// Only the cell's direct paragraphs are read. Unlike docx_paragraph_text, this keeps line breaks,
// so a cell with two paragraphs "A. 1" and "B. 2" gives "A. 1\nB. 2". The character limit applies
// to the joined text, not to each paragraph.
std::string docx_cell_text(const pugi::xml_node& tc) {
  std::vector<std::string> paras;
  for (pugi::xml_node p : tc.children("w:p")) {
    std::string raw;
    docx_collect_text(p, raw);
    paras.push_back(raw);
  }
  std::string text = core::join(paras, "\n");
  docx_check_paragraph(text);
  return utrim(text);
}

void docx_add_entry(zip_t* za, const char* name, const std::string& data) {
  // libzip copies the buffer only at close: keep it alive in a heap copy
  // that zip_source_buffer frees (freep = 1).
  void* copy = std::malloc(data.size() ? data.size() : 1);
  if (!copy) throw DocxError("out of memory");
  std::memcpy(copy, data.data(), data.size());
  zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
  // Ownership moves step by step: the copy is ours until the source exists, and the source is ours
  // until the archive takes it. Each failure branch therefore frees just the object still owned
  // here; freeing both would free the buffer twice.
  if (!src) {
    std::free(copy);
    throw DocxError("docx 写入失败");
  }
  if (zip_file_add(za, name, src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    zip_source_free(src);
    throw DocxError("docx 写入失败");
  }
}

// Puts each line in its own run, opened by a break from the second line on. "a\n\nb" becomes a run
// with "a", a run with only a break, and a run with a break and "b", which docx_collect_text reads
// back as the same text.
void docx_write_paragraph(pugi::xml_node parent, const std::string& text) {
  pugi::xml_node p = parent.append_child("w:p");
  const auto lines = core::split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    pugi::xml_node r = p.append_child("w:r");
    if (i > 0) r.append_child("w:br");
    if (lines[i].empty()) continue;
    pugi::xml_node t = r.append_child("w:t");
    // Without this attribute Word drops spaces at the start and end of the text.
    t.append_attribute("xml:space") = "preserve";
    t.text().set(lines[i].c_str());
  }
}

std::string docx_document_xml(const std::vector<Block>& blocks) {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  decl.append_attribute("standalone") = "yes";
  pugi::xml_node root = doc.append_child("w:document");
  // pugixml treats "w:" as plain characters of a name, so this attribute is what binds the prefix
  // for other readers.
  root.append_attribute("xmlns:w") = kDocxWordNs;
  pugi::xml_node body = root.append_child("w:body");
  for (const Block& b : blocks) {
    if (b.is_table()) {
      pugi::xml_node tbl = body.append_child("w:tbl");
      pugi::xml_node pr = tbl.append_child("w:tblPr");
      pugi::xml_node style = pr.append_child("w:tblStyle");
      style.append_attribute("w:val") = "TableGrid";
      for (const auto& row : b.rows) {
        pugi::xml_node tr = tbl.append_child("w:tr");
        for (const auto& cell : row) docx_write_paragraph(tr.append_child("w:tc"), cell);
      }
    } else {
      docx_write_paragraph(body, b.text);
    }
  }
  body.append_child("w:sectPr");
  std::ostringstream out;
  // Raw format adds no indentation or line breaks between the elements.
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

}  // namespace

std::vector<Block> read_blocks(const core::ReaderSlot& /*slot*/,
                               const std::filesystem::path& path) {
  // After the in-place parse the tree points into this buffer, so it must outlive doc and stay
  // unchanged while nodes are read.
  std::string xml = docx_read_entry(path, "word/document.xml");
  pugi::xml_document doc;
  try {
    // The text walk below recurses: nesting is checked first.
    core::check_xml_markup(xml);
    // Parsed in place: the part is not copied a second time.
    if (!doc.load_buffer_inplace(xml.data(), xml.size()))
      throw DocxError("docx 的 document.xml 无法解析");
    core::check_xml_depth(doc);
  } catch (const core::DocumentLimitError& e) {
    throw DocxError(std::string("docx 的 document.xml ") + e.what());
  }
  // Looking up a child of a null node gives another null node, so one test covers a missing
  // document element and a missing body.
  pugi::xml_node body = doc.child("w:document").child("w:body");
  if (!body) throw DocxError("docx 缺少正文");
  std::vector<Block> out;
  size_t lines = 0;
  for (pugi::xml_node child : body.children()) {
    const std::string_view name = child.name();
    if (name == "w:p" || name == "w:tbl") {
      // A table counts as its number of rows, and the limit is tested before any of its cells are
      // collected. With 19990 lines so far, a table of 11 rows makes 20001 and is refused. Empty
      // paragraphs count although they are dropped below.
      lines += name == "w:p" ? 1 : static_cast<size_t>(std::distance(
                                       child.children("w:tr").begin(), child.children("w:tr").end()));
      if (lines > kDocxMaxLines)
        throw DocxError("docx 的段落与表格行超过上限 " + std::to_string(kDocxMaxLines) + " 个");
    }
    if (name == "w:p") {
      std::string text = docx_paragraph_text(child);
      if (!text.empty()) out.push_back(Block::paragraph(std::move(text)));
    } else if (name == "w:tbl") {
      Block t = Block::table({});
      for (pugi::xml_node tr : child.children("w:tr")) {
        std::vector<std::string> cells;
        for (pugi::xml_node tc : tr.children("w:tc")) cells.push_back(docx_cell_text(tc));
        t.rows.push_back(std::move(cells));
      }
      // Tables are kept even when they have no rows or only blank cells, while blank paragraphs
      // are not.
      out.push_back(std::move(t));
    }
  }
  return out;
}

// Skipping empty cells loses the column positions: the row "1", "", "B" becomes "1 | B".
std::vector<std::string> lines_of_blocks(const std::vector<Block>& blocks) {
  std::vector<std::string> lines;
  for (const Block& b : blocks) {
    if (b.is_paragraph()) {
      lines.push_back(b.text);
      continue;
    }
    for (const auto& row : b.rows) {
      std::vector<std::string> cells;
      for (const auto& c : row)
        if (!c.empty()) cells.push_back(c);
      if (!cells.empty()) lines.push_back(core::join(cells, " | "));
    }
  }
  return lines;
}

void write_docx(const std::filesystem::path& path, const std::vector<Block>& blocks) {
  static const std::string content_types =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)"
      R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
      R"(</Types>)";
  // The relationship target, the content type override and the entry name used below must all name
  // the same body part, or Word cannot find the text.
  static const std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
      R"(</Relationships>)";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw DocxError("无法创建 docx: " + path.filename().string());
  try {
    docx_add_entry(za, "[Content_Types].xml", content_types);
    docx_add_entry(za, "_rels/.rels", rels);
    // Building the XML can throw as well as adding it, so it runs inside the try that releases the
    // archive.
    docx_add_entry(za, "word/document.xml", docx_document_xml(blocks));
  } catch (...) {
    zip_discard(za);
    throw;
  }
  // A failed close leaves the archive handle allocated, so it still has to be discarded.
  if (zip_close(za) != 0) {
    zip_discard(za);
    throw DocxError("docx 写入失败: " + path.filename().string());
  }
}

}  // namespace korvana::domains::hr::assessment
