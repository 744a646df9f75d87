// The heuristic parser of free-form promotion papers: one file, an A/B
// double paper in one file, or a question file plus an answer file, read
// into paper trees (see paper_tree.hpp). It does its best and never
// guesses to make a paper pass: keys are back-filled only when the counts
// agree, two files merge only when their question counts agree, and every
// gap is left for the validation gate.
//
//   auto papers = parse_all({"/tmp/x/晋升试卷.docx"});  // throws DocxError
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"
#include "src/domains/hr/assessment/docx.hpp"

namespace korvana::domains::hr::assessment {

using Paths = std::vector<std::filesystem::path>;

// "paired_qa" for two or more files; "ab_combined" when the first file
// marks both an A and a B paper (or its path holds "AB卷"); else
// "single_with_answers". Throws DocxError for an unreadable first file.
std::string detect_doc_kind(const core::ReaderSlot& slot, const Paths& paths);

// One paper tree, or two for an A/B double paper, each carrying the kind
// as `doc_kind`. Throws DocxError for an unreadable file,
// PaperTooManyQuestions as soon as a paper passes its question bound.
// `slot`: the reader slot held for the read (none runs without one).
std::vector<Json> parse_all(const core::ReaderSlot& slot, const Paths& paths,
                            const std::optional<std::string>& doc_kind = std::nullopt);
// The tree of the given variant, else the first; null when none.
Json parse(const core::ReaderSlot& slot, const Paths& paths, const std::optional<std::string>& doc_kind = std::nullopt,
           const std::optional<std::string>& variant = std::nullopt);

// Paper-level fields found in blocks (first hit in block order).
struct PaperMeta {
  std::string title;  // first paragraph, "" when none
  Json role;          // text or null
  Json total_score;   // integer or null
  Json duration_min;  // integer or null
};
PaperMeta read_meta(const std::vector<Block>& blocks);

// A role candidate cleaned, or nothing when it does not look like a role.
std::optional<std::string> clean_role(std::string_view raw);

// Whether the first six blocks mark the file as an answer document.
bool is_answer_document(const std::vector<Block>& blocks);

// The sections of a question block list, keys back-filled from the blocks
// followed by `answer_blocks`.
Json sections_from_blocks(const std::vector<Block>& blocks,
                          const std::vector<Block>& answer_blocks = {});

}  // namespace korvana::domains::hr::assessment
