// Small DOCX papers written by the project's own writer into a temporary
// folder, for the parser and bank tests.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "src/domains/hr/assessment/docx.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::testing {

using domains::hr::assessment::Block;

// Paragraphs from lines; a line starting with "|" is a table row (cells
// split at "|"); consecutive rows form one table.
inline std::vector<Block> paper_blocks(const std::vector<std::string>& lines) {
  std::vector<Block> out;
  for (const auto& line : lines) {
    if (line.rfind("|", 0) != 0) {
      out.push_back(Block::paragraph(line));
      continue;
    }
    std::vector<std::string> cells;
    size_t start = 1;
    while (start <= line.size()) {
      const size_t bar = line.find('|', start);
      cells.push_back(
          line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    if (!out.empty() && out.back().is_table())
      out.back().rows.push_back(cells);
    else
      out.push_back(Block::table({cells}));
  }
  return out;
}

class PaperFiles {
 public:
  std::filesystem::path write(const std::string& name, const std::vector<std::string>& lines) {
    const auto path = dir_ / name;
    domains::hr::assessment::write_docx(path, paper_blocks(lines));
    return path;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

}  // namespace korvana::testing
