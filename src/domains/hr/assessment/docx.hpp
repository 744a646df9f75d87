// Word (DOCX) bodies as blocks in document order, and a writer for simple
// documents made of such blocks.
//
//   const core::ReaderSlot slot("paper");
//   auto blocks = read_blocks(slot, "paper.docx");   // throws DocxError
//   write_docx("out.docx", {Block::paragraph("【试卷】..."), Block::table({{"a", "b"}})});
#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvana::core {
class ReaderSlot;
}

namespace korvana::domains::hr::assessment {

// A file that is not a readable DOCX (no zip, no word/document.xml, XML
// that does not parse), or a document that cannot be written.
class DocxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One element of a document body: a paragraph ("p", `text`) or a table
// ("tbl", `rows`, each row the texts of its cells).
struct Block {
  std::string kind;
  std::string text;
  std::vector<std::vector<std::string>> rows;

  static Block paragraph(std::string text) { return {"p", std::move(text), {}}; }
  static Block table(std::vector<std::vector<std::string>> rows) {
    return {"tbl", "", std::move(rows)};
  }
  bool is_paragraph() const { return kind == "p"; }
  bool is_table() const { return kind == "tbl"; }
};

// The body in order. Paragraph text has every run of CR, LF and tab turned
// into one space and is trimmed; empty paragraphs are dropped. Each table
// cell's text (its paragraphs joined by line breaks) is trimmed. `slot`:
// the reader slot held for this read (none runs without one).
std::vector<Block> read_blocks(const core::ReaderSlot& slot, const std::filesystem::path& path);

// The lines of blocks: each paragraph one line; each table row with a
// non-empty cell one line, its non-empty cells joined by " | ".
std::vector<std::string> lines_of_blocks(const std::vector<Block>& blocks);

// Writes a document holding the blocks in order (a paragraph's line breaks
// become line breaks inside it; an empty paragraph stays). Throws DocxError.
void write_docx(const std::filesystem::path& path, const std::vector<Block>& blocks);

}  // namespace korvana::domains::hr::assessment
