// The LLM parser of promotion papers: sends the whole text of arbitrary
// papers (up to 24000 characters) to the grading chat and normalises the
// reply into paper trees. Slow (tens of seconds per paper); used only when
// HR asks for a re-parse, with the heuristic parser as the fall-back.
//
//   auto papers = parse_all_with_llm(paths);  // nothing: fall back
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"
#include "src/domains/hr/assessment/docx.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"

namespace korvana::domains::hr::assessment {

inline constexpr size_t kLlmParseMaxChars = 24000;

// The paper trees (`parsed_by` "llm"), or nothing for an unreadable file,
// blank text, three replies without a non-empty `papers` list, or papers
// without any question. A rubric score that is not a number makes the
// normalisation throw std::invalid_argument (callers fall back as for any
// failure). `chat` defaults to evaluation::grade_chat.
// `slot`: the reader slot held for the read of the files.
std::optional<std::vector<Json>> parse_all_with_llm(const core::ReaderSlot& slot,
                                                    const std::vector<std::filesystem::path>& paths,
                                                    const std::string& doc_kind = "llm",
                                                    size_t max_chars = kLlmParseMaxChars,
                                                    const evaluation::GradeChatFn& chat = {});

// The text sent for one file: a line naming it, then the text of its
// blocks, line by line.
std::string llm_paper_text(const std::string& file_name, const std::vector<Block>& blocks);

// parse_all_with_llm on a text already read (llm_paper_text of each file,
// joined by line breaks); cut to `max_chars` before it is sent.
std::optional<std::vector<Json>> parse_text_with_llm(std::string text,
                                                     const std::string& doc_kind = "llm",
                                                     size_t max_chars = kLlmParseMaxChars,
                                                     const evaluation::GradeChatFn& chat = {});

// One paper of a reply in tree form (exposed for tests).
Json normalize_llm_paper(const Json& paper, const std::string& doc_kind);

// The system message sent with every attempt.
const std::string& llm_parse_system_prompt();

}  // namespace korvana::domains::hr::assessment
