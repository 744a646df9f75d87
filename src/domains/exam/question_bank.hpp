// Loading of the three choice banks (CRT picture reasoning, MBTI forced
// choice, Holland interest) from their data files into the shared question
// tables. Run at every start by the start-up migration, after the tables
// exist; safe to repeat.
//
// Files, in the exam folder (webapp/static/exam under the project root):
//   crt_data.json: {"answers": {code: key (number or numeric text)},
//                   "meta": {"groups": [group code, ...],
//                            "options_count_by_group": {group: count}}}
//   mbti_holland_data.json: {"mbti": {"questions": [{id, stem, option_a,
//                            option_b, dimension, a_side, b_side}]},
//                            "holland": {"questions": [{id, text,
//                            holland_type}]}}
#pragma once
#include <filesystem>
#include <string>

namespace korvana::domains::exam {

inline constexpr int kCrtItemsPerGroup = 12;

// The data files above carry the answer keys: they are read by the loaders
// only and never served (the static route withholds them).
inline constexpr const char* kCrtDataFile = "crt_data.json";
inline constexpr const char* kMbtiHollandDataFile = "mbti_holland_data.json";
inline constexpr int kCrtBankSize = 72;

// webapp/static/exam under the configured project root.
std::filesystem::path default_exam_dir();

// "/static/exam/questions/q_" + id as two digits + "_" + code + ".jpg".
std::string crt_image_path(int id, const std::string& code);

// CRT bank. A missing file logs a warning and does nothing. With 72 rows or
// more stored, only answer keys that differ from the file are corrected
// (one warning each); otherwise every row is replaced by the bank built
// from the file: for each group in order and each position 1..12, the next
// id from 1. Unreadable JSON, missing keys and database errors throw
// (nothing is changed then).
void load_crt_questions(const std::filesystem::path& exam_dir = default_exam_dir());

// MBTI and Holland banks. A missing file logs a warning and does nothing.
// Items without a dimension (MBTI) or text (Holland) are ignored; a bank is
// reloaded whole only when the table holds fewer rows than the file's
// usable items. One transaction covers both; errors throw.
void load_mbti_holland_questions(const std::filesystem::path& exam_dir = default_exam_dir());

}  // namespace korvana::domains::exam
