/*
 * Fills the question tables from the two JSON files and leaves a bank alone when it already holds
 * enough rows. The CRT loader parses its file, then in one transaction either corrects differing
 * answer keys or rebuilds the bank. The MBTI and Holland loader first compares row counts with a
 * streaming count of the file's items, and builds the JSON document only when that count is
 * missing or larger than what is stored. Both decide again from counts taken inside the write
 * transaction, so a repeated run changes nothing that is already in place.
 */
#include "src/domains/exam/question_bank.hpp"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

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

// The file is opened at its end so that tellg gives the size to allocate; a short read throws
// instead of returning a partly filled string.
std::string read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string text(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size())))
    throw std::runtime_error("cannot read " + path.string());
  return text;
}

Json read_json_file(const fs::path& path) {
  return Json::parse(read_text_file(path));  // throws on malformed JSON
}

// The usable items of the MBTI and Holland lists, counted while the file is
// read, without building its document. Only the plain shape counts: a root
// object with one "mbti" and one "holland" object, each with one
// "questions" array; items that are objects are counted when their last
// "dimension" (MBTI) or "text" (Holland) is a non-empty string, as the
// loader counts them. Anything else (malformed text, a part missing or of
// another type, a bank or its questions given twice) gives no counts, and
// the caller reads the document as a whole, as before.
struct BankCounts {
  int64_t mbti = 0;
  int64_t holland = 0;
};

// SAX handler that follows its place in the document by depth alone. open and close see every
// container, key remembers the latest name, and scalar judges plain values. A callback that
// returns false stops the parse, and ok_ then stays false. For
// {"mbti":{"questions":[{"dimension":"EI"}]}} the depth reaches 4 inside the item, which is
// counted when it closes; result still gives nothing, as the Holland bank is absent.
class BankCounter {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // Both question arrays must have been closed and the root left; a bank without questions never
  // sets its done_ flag.
  std::optional<BankCounts> result() const {
    if (!ok_ || depth_ != 0 || !done_[0] || !done_[1]) return std::nullopt;
    return counts_;
  }

  bool null() { return scalar(false); }
  bool boolean(bool) { return scalar(false); }
  bool number_integer(Json::number_integer_t) { return scalar(false); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(false); }
  bool number_float(Json::number_float_t, const string_t&) { return scalar(false); }
  bool string(string_t& s) { return scalar(!s.empty()); }
  bool binary(binary_t&) { return scalar(false); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Names at depths 1 and 2 choose the bank and its questions. Inside an item only the wanted
  // field matters, and item_key_ is set again at each key, so values of other fields are ignored.
  bool key(string_t& k) {
    if (depth_ <= 2) {
      key_ = k;
    } else if (depth_ == 4 && in_item_) {
      item_key_ = k == (bank_ == 0 ? "dimension" : "text");
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return fail();
  }

 private:
  // Depths: 1 the root, 2 a bank, 3 its questions, 4 an item.
  bool bank_key() const { return depth_ == 1 && (key_ == "mbti" || key_ == "holland"); }
  bool questions_key() const { return depth_ == 2 && bank_ >= 0 && key_ == "questions"; }

  // Runs before the depth grows, so depth_ is still that of the enclosing container: an item is
  // recognised at 3, not 4.
  bool open(bool object) {
    if (depth_ == 0 && !object) return fail();
    if (bank_key()) {
      if (!object) return fail();
      bank_ = key_ == "mbti" ? 0 : 1;
      // A second bank of the same name would replace the first in a parsed document, so adding up
      // both would give a wrong count.
      if (bank_seen_[bank_]) return fail();
      bank_seen_[bank_] = true;
    } else if (questions_key()) {
      if (object || questions_seen_[bank_]) return fail();
      questions_seen_[bank_] = in_questions_ = true;
    } else if (depth_ == 3 && in_questions_ && object) {
      in_item_ = true;
      // Both flags are cleared for each item, or a usable item would pass its state on to a
      // following one that lacks the field.
      item_key_ = item_usable_ = false;
    } else if (depth_ == 4 && in_item_ && item_key_) {
      item_usable_ = false;  // the wanted key holds a container, not text
    }
    ++depth_;
    return true;
  }

  bool close() {
    // The depth drops first, so it is again the value open saw for this container. A container
    // nested in an item goes from 5 to 4 and matches no branch.
    --depth_;
    if (depth_ == 3 && in_item_) {
      if (item_usable_) ++(bank_ == 0 ? counts_.mbti : counts_.holland);
      in_item_ = false;
    } else if (depth_ == 2 && in_questions_) {
      in_questions_ = false;
      done_[bank_] = true;
    } else if (depth_ == 1) {
      // Back in the root object: a "questions" key in some other member must not be taken for a
      // bank's.
      bank_ = -1;
    }
    return true;
  }

  bool scalar(bool nonempty_string) {
    if (depth_ == 0 || bank_key() || questions_key()) return fail();
    // The latest value wins, so a field given twice counts by its last value, as in a parsed
    // document.
    if (depth_ == 4 && in_item_ && item_key_) item_usable_ = nonempty_string;
    return true;
  }

  bool fail() {
    ok_ = false;
    return false;
  }

  int depth_ = 0;
  int bank_ = -1;  // 0 MBTI, 1 Holland, -1 outside both
  std::string key_;
  bool in_questions_ = false;
  bool in_item_ = false;
  bool item_key_ = false;
  bool item_usable_ = false;
  bool bank_seen_[2] = {false, false};
  bool questions_seen_[2] = {false, false};
  bool done_[2] = {false, false};
  bool ok_ = true;
  BankCounts counts_;
};

// The return value of sax_parse is not needed: malformed text reaches parse_error, which clears
// ok_, and result then gives nothing.
std::optional<BankCounts> count_bank_items(const std::string& text) {
  BankCounter counter;
  Json::sax_parse(text, &counter);
  return counter.result();
}

// A key or count given as a number or as numeric text.
int as_int(const Json& v, const std::string& what) {
  if (v.is_number_integer()) return v.get<int>();
  // A fraction is cut off, so 3.7 becomes 3.
  if (v.is_number_float()) return static_cast<int>(v.get<double>());
  if (v.is_string()) {
    // Surrounding blanks are allowed: " 4 " gives 4. Text that does not parse falls through to the
    // throw.
    if (auto n = core::parse_int(core::trim(v.get_ref<const std::string&>()))) {
      return static_cast<int>(*n);
    }
  }
  throw std::invalid_argument("not an integer: " + what);
}

// A value that is not a string is stored as its JSON text, so the number 5 becomes "5".
std::string text_or_empty(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// This test must agree with BankCounter's idea of a usable item; otherwise the quick count and the
// full load would disagree on whether a bank is complete.
bool nonempty_text(const Json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The table name is joined into the SQL unescaped, so pass only fixed names.
int64_t row_count(Connection& c, const char* table) {
  auto v = c.query_value(std::string("SELECT COUNT(*) FROM ") + table);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

}  // namespace

fs::path default_exam_dir() { return config::root() / "webapp" / "static" / "exam"; }

// Id 7 with code "A7" gives /static/exam/questions/q_07_A7.jpg.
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
  // The required parts are looked up before the transaction, so a file lacking one throws before
  // any row is touched.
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
        // A stored code that the file does not mention keeps its key.
        if (it == answers.end()) continue;
        const int want = as_int(*it, "answers." + code);
        const Json& stored = row["correct_answer"];
        // A stored null or non-integer key counts as different and is overwritten.
        if (stored.is_number_integer() && stored.get<int64_t>() == want) continue;
        question_bank_log()->warn("[migrate] CRT {} 答案键对账: DB={} → JSON={}", code,
                                  stored.is_null() ? "None" : stored.dump(), want);
        c.exec("UPDATE crt_question SET correct_answer = ? WHERE id = ?", {want, row["id"]});
        ++fixed;
      }
      if (fixed > 0) question_bank_log()->info("[migrate] CRT 答案键对账修正 {} 道", fixed);
      return;
    }
    // A bank of fewer than 72 rows is not topped up: ids start again from 1, so the old rows have
    // to go first.
    c.exec("DELETE FROM crt_question");
    int id = 0;
    for (const auto& g : groups) {
      const std::string group = g.get<std::string>();
      const int option_count = as_int(options.at(group), "options_count_by_group." + group);
      for (int seq = 1; seq <= kCrtItemsPerGroup; ++seq) {
        // Ids run on across the groups: the second group's first item gets 13, as each group takes
        // 12.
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
  const std::string text = read_text_file(file);
  hr::mbti_question_table();
  hr::holland_question_table();
  // Most starts find both banks loaded: the file's items are then only
  // counted, and nothing is written.
  const auto [mbti_rows, holland_rows] = storage::db().read([](Connection& c) {
    return std::pair(row_count(c, "mbti_question"), row_count(c, "holland_question"));
  });
  // With either table empty the document is needed anyway, so counting would only add a second
  // pass over the text.
  if (mbti_rows > 0 && holland_rows > 0) {
    const auto counts = count_bank_items(text);
    if (counts && mbti_rows >= counts->mbti && holland_rows >= counts->holland) return;
  }
  const Json data = Json::parse(text);  // throws on malformed JSON
  std::vector<Json> mbti, holland;
  for (const auto& q : data.at("mbti").at("questions"))
    if (nonempty_text(q, "dimension")) mbti.push_back(q);
  for (const auto& q : data.at("holland").at("questions"))
    if (nonempty_text(q, "text")) holland.push_back(q);

  storage::db().transaction([&](Connection& c) {
    // The count is taken again because the earlier one was read outside this transaction. Only the
    // number of rows decides: a changed stem in a file of equal length does not reload the bank.
    if (row_count(c, "mbti_question") < static_cast<int64_t>(mbti.size())) {
      c.exec("DELETE FROM mbti_question");
      for (const auto& q : mbti) {
        // A missing id throws and ends the whole transaction, while a missing side is stored as
        // null.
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
