// The standard paper template: a Word layout where each paragraph may start
// with a bracketed marker (【试卷】, 【大题】, 【题目 1｜简答｜8分】, 【题干】,
// 【选项】, 【答案】, 【参考要点】, 【评分】, ...). A document in this layout is
// read exactly; paragraphs without a marker continue the field opened last.
// Also writes the blank template and any paper tree back into the layout.
//
//   if (auto papers = parse_standard_files(paths)) use(*papers);
//   build_blank_template(dir / "试卷标准模板.docx");
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

#include "src/core/json.hpp"
#include "src/domains/hr/assessment/docx.hpp"

namespace korvana::domains::hr::assessment {

// True when some paragraph carries a marker whose name starts with "题目"
// or is exactly "题干".
bool looks_standard(const std::vector<Block>& blocks);

// The tree of one template document (`doc_kind` "standard", no variant).
// Untitled documents are titled after the file name without extension.
// Throws DocxError for an unreadable file, PaperTooManyQuestions as soon
// as the paper passes its question bound.
Json parse_standard(const core::ReaderSlot& slot, const std::filesystem::path& path);
Json parse_standard_blocks(const std::vector<Block>& blocks, const std::string& fallback_title);

// One tree per file that uses the template, in order; nothing when none
// does (files that do not use it are ignored). Throws DocxError.
std::optional<std::vector<Json>> parse_standard_files(
    const core::ReaderSlot& slot, const std::vector<std::filesystem::path>& paths);

// Writes the blank template; returns its path. Throws DocxError.
std::filesystem::path build_blank_template(const std::filesystem::path& out_path);

// Writes a paper tree in the template layout; returns its path. The
// template parser reads it back into the same tree (blank stem lines
// dropped). Throws DocxError.
std::filesystem::path render_standard(const Json& paper, const std::filesystem::path& out_path);
// The paragraphs render_standard writes.
std::vector<std::string> render_standard_lines(const Json& paper);

}  // namespace korvana::domains::hr::assessment
