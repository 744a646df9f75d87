#include "src/domains/exam/question_bank.hpp"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "src/config/config.hpp"
#include "src/core/json.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::exam {

namespace fs = std::filesystem;
using storage::Connection;

namespace {

auto question_bank_log() { return core::logger("src.domains.exam.question_bank"); }

Json read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream buf;
  buf << in.rdbuf();
  return Json::parse(buf.str());  // throws on malformed JSON
}

// A key or count given as a number or as numeric text.
int as_int(const Json& v, const std::string& what) {
  if (v.is_number_integer()) return v.get<int>();
  if (v.is_number_float()) return static_cast<int>(v.get<double>());
  if (v.is_string()) {
    if (auto n = core::parse_int(core::trim(v.get_ref<const std::string&>()))) {
      return static_cast<int>(*n);
    }
  }
  throw std::invalid_argument("not an integer: " + what);
}

std::string text_or_empty(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

bool nonempty_text(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

int64_t row_count(Connection& c, const char* table) {
  auto v = c.query_value(std::string("SELECT COUNT(*) FROM ") + table);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

}  // namespace

fs::path default_exam_dir() { return config::root() / "webapp" / "static" / "exam"; }

std::string crt_image_path(int id, const std::string& code) {
  return fmt::format("/static/exam/questions/q_{:02d}_{}.jpg", id, code);
}

void load_crt_questions(const fs::path& exam_dir) {
  const fs::path file = exam_dir / kCrtDataFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    question_bank_log()->warn("[migrate] crt_data.json not found at {}, skipping", file.string());
    return;
  }
  const Json data = read_json_file(file);
  const Json& answers = data.at("answers");
  const Json& meta = data.at("meta");
  const Json& groups = meta.at("groups");
  const Json& options = meta.at("options_count_by_group");
  hr::crt_question_table();

  storage::db().transaction([&](Connection& c) {
    if (row_count(c, "crt_question") >= kCrtBankSize) {
      int fixed = 0;
      for (const auto& row : c.query("SELECT id, code, correct_answer FROM crt_question")) {
        const std::string code = json_str(row, "code");
        auto it = answers.find(code);
        if (it == answers.end()) continue;
        const int want = as_int(*it, "answers." + code);
        const Json& stored = row["correct_answer"];
        if (stored.is_number_integer() && stored.get<int64_t>() == want) continue;
        question_bank_log()->warn("[migrate] CRT {} 答案键对账: DB={} → JSON={}", code,
                                  stored.is_null() ? "None" : stored.dump(), want);
        c.exec("UPDATE crt_question SET correct_answer = ? WHERE id = ?", {want, row["id"]});
        ++fixed;
      }
      if (fixed > 0) question_bank_log()->info("[migrate] CRT 答案键对账修正 {} 道", fixed);
      return;
    }
    c.exec("DELETE FROM crt_question");
    int id = 0;
    for (const auto& g : groups) {
      const std::string group = g.get<std::string>();
      const int option_count = as_int(options.at(group), "options_count_by_group." + group);
      for (int seq = 1; seq <= kCrtItemsPerGroup; ++seq) {
        ++id;
        const std::string code = group + std::to_string(seq);
        c.exec(
            "INSERT INTO crt_question (id, code, group_code, seq_in_group, "
            "image_path, "
            "options_count, correct_answer) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {id, code, group, seq, crt_image_path(id, code), option_count,
             as_int(answers.at(code), "answers." + code)});
      }
    }
    question_bank_log()->info("[migrate] 载入 CRT 题库 {} 道", id);
  });
}

void load_mbti_holland_questions(const fs::path& exam_dir) {
  const fs::path file = exam_dir / kMbtiHollandDataFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    question_bank_log()->warn("[migrate] mbti_holland_data.json not found, skipping");
    return;
  }
  const Json data = read_json_file(file);
  std::vector<Json> mbti, holland;
  for (const auto& q : data.at("mbti").at("questions"))
    if (nonempty_text(q, "dimension")) mbti.push_back(q);
  for (const auto& q : data.at("holland").at("questions"))
    if (nonempty_text(q, "text")) holland.push_back(q);
  hr::mbti_question_table();
  hr::holland_question_table();

  storage::db().transaction([&](Connection& c) {
    if (row_count(c, "mbti_question") < static_cast<int64_t>(mbti.size())) {
      c.exec("DELETE FROM mbti_question");
      for (const auto& q : mbti) {
        c.exec(
            "INSERT INTO mbti_question (id, stem, option_a, option_b, "
            "dimension, a_side, b_side) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)",
            {q.at("id"), text_or_empty(q, "stem"), text_or_empty(q, "option_a"),
             text_or_empty(q, "option_b"), q.at("dimension"), q.value("a_side", Json()),
             q.value("b_side", Json())});
      }
      question_bank_log()->info("[migrate] 载入 MBTI 题库 {} 道", mbti.size());
    }
    if (row_count(c, "holland_question") < static_cast<int64_t>(holland.size())) {
      c.exec("DELETE FROM holland_question");
      for (const auto& q : holland) {
        c.exec(
            "INSERT INTO holland_question (id, text, holland_type) VALUES "
            "(?, ?, ?)",
            {q.at("id"), q.at("text"), q.value("holland_type", Json())});
      }
      question_bank_log()->info("[migrate] 载入 Holland 题库 {} 道", holland.size());
    }
  });
}

}  // namespace korvana::domains::exam
