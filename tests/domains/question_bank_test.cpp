/*
 * Tests the loaders that fill the CRT, MBTI and Holland question tables from two JSON files. Apart
 * from the shipped files, the input is written into a temporary directory, loaded, and checked
 * with SQL. The order of steps within a test matters, since a loader acts on what the table
 * already holds: a short bank is rebuilt, a full CRT bank only has its answer keys corrected, and
 * an MBTI or Holland bank with enough rows is left alone. Marker texts put into rows beforehand
 * show which rows were rewritten.
 */
#include "src/domains/exam/question_bank.hpp"

#include "src/core/json.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/domains_fixture.hpp"

namespace korvana::domains::exam {
namespace {

using storage::Connection;
using testing::HrDbTest;
using testing::LogLines;
using testing::TempDir;
using testing::write_file;

// A CRT file of six groups A..F; every key is 1 unless `changed` says
// otherwise.
Json crt_file(const std::map<std::string, Json>& changed = {}) {
  Json answers = Json::object();
  const std::vector<std::string> groups = {"A", "B", "C", "D", "E", "F"};
  // Six groups of 12 codes make 72 questions, the size of a full CRT bank.
  for (const auto& g : groups)
    for (int i = 1; i <= 12; ++i) answers[g + std::to_string(i)] = 1;
  // Applied last, so that a changed key replaces the default 1.
  for (const auto& [code, key] : changed) answers[code] = key;
  return {
      {"answers", answers},
      {"meta",
       {{"groups", groups},
        {"options_count_by_group", {{"A", 6}, {"B", 6}, {"C", 8}, {"D", 8}, {"E", 8}, {"F", 8}}}}}};
}

Json mbti_items(int n, const std::string& stem = "题干") {
  Json list = Json::array();
  const char* dims[] = {"EI", "SN", "TF", "JP"};
  for (int i = 1; i <= n; ++i) {
    list.push_back({{"id", i},
                    {"stem", stem},
                    {"option_a", "甲"},
                    {"option_b", "乙"},
                    {"dimension", dims[i % 4]},
                    {"a_side", "E"},
                    {"b_side", "I"}});
  }
  return list;
}

class QuestionBankTest : public HrDbTest {
 protected:
  // The tables are created before the test body because a test may count rows before any load has
  // succeeded.
  void SetUp() override {
    HrDbTest::SetUp();
    storage::db().transaction([](Connection& c) { storage::create_all(c); });
  }
  void write_crt(const Json& data) { write_file(dir_ / "crt_data.json", data.dump()); }
  // Both banks live in one file, so each write must supply both lists, even when only one of them
  // is under test.
  void write_mbti_holland(const Json& mbti, const Json& holland) {
    write_file(dir_ / "mbti_holland_data.json",
               Json{{"mbti", {{"questions", mbti}}}, {"holland", {{"questions", holland}}}}.dump());
  }
  // Rows come back as JSON objects keyed by column name, hence the AS n in the counting queries.
  std::vector<Json> rows(const std::string& sql) {
    return storage::db().read([&](Connection& c) { return c.query(sql); });
  }
  int64_t count(const std::string& table) {
    return rows("SELECT COUNT(*) AS n FROM " + table)[0]["n"].get<int64_t>();
  }
  // Made anew with the fixture, so a data file exists only once the test has written it.
  TempDir dir_;
};

TEST_F(QuestionBankTest, FreshCrtBankFollowsGroupsAndPositions) {
  write_crt(crt_file({{"A5", "3"}}));  // numeric text counts as the number
  load_crt_questions(dir_.path());
  auto all = rows("SELECT * FROM crt_question ORDER BY id");
  ASSERT_EQ(all.size(), 72u);
  // Ids follow the position in the bank: B1 comes after the 12 of group A, at index 12, and F12 is
  // 5 * 12 + 12 = 72. The image name joins that number, padded to two digits, with the code, so A5
  // gives q_05_A5.jpg.
  EXPECT_EQ(all[0]["id"], 1);
  EXPECT_EQ(all[71]["id"], 72);
  EXPECT_EQ(all[4]["code"], "A5");
  EXPECT_EQ(all[4]["image_path"], "/static/exam/questions/q_05_A5.jpg");
  EXPECT_EQ(all[4]["correct_answer"], 3);
  EXPECT_EQ(all[4]["options_count"], 6);
  EXPECT_EQ(all[12]["group_code"], "B");
  EXPECT_EQ(all[12]["seq_in_group"], 1);
  EXPECT_EQ(all[71]["code"], "F12");
  EXPECT_EQ(all[71]["image_path"], "/static/exam/questions/q_72_F12.jpg");
  EXPECT_EQ(all[71]["options_count"], 8);
}

TEST_F(QuestionBankTest, FullCrtBankOnlyReconcilesChangedKeys) {
  write_crt(crt_file());
  load_crt_questions(dir_.path());
  // The marker sits on a question whose key does not change. It survives only if the second load
  // corrects keys in place instead of writing the rows anew.
  storage::db().read(
      [](Connection& c) { c.exec("UPDATE crt_question SET image_path = 'kept' WHERE id = 2"); });
  write_crt(crt_file({{"C3", 4}}));
  LogLines logs;
  load_crt_questions(dir_.path());
  EXPECT_TRUE(logs.has("[migrate] CRT C3 答案键对账: DB=1 → JSON=4"));
  EXPECT_TRUE(logs.has("[migrate] CRT 答案键对账修正 1 道"));
  EXPECT_EQ(rows("SELECT correct_answer FROM crt_question WHERE code = 'C3'")[0]["correct_answer"],
            4);
  // C3 must be the one row whose key differs from 1, which shows that no other key was touched.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM crt_question WHERE correct_answer != 1")[0]["n"], 1);
  EXPECT_EQ(rows("SELECT image_path FROM crt_question WHERE id = 2")[0]["image_path"], "kept");
}

TEST_F(QuestionBankTest, ShortCrtBankIsRebuiltWhole) {
  write_crt(crt_file());
  load_crt_questions(dir_.path());
  storage::db().read([](Connection& c) {
    // Removes group F, leaving 60 of 72 rows, which are then marked. The marker must be gone after
    // the load: adding just the missing 12 would leave the stale paths in the other 60.
    c.exec("DELETE FROM crt_question WHERE id > 60");
    c.exec("UPDATE crt_question SET image_path = 'stale'");
  });
  load_crt_questions(dir_.path());
  EXPECT_EQ(count("crt_question"), 72);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM crt_question WHERE image_path = 'stale'")[0]["n"], 0);
}

TEST_F(QuestionBankTest, MissingAndMalformedFiles) {
  {
    // Nothing has been written yet. A missing file is logged and skipped without an error, whereas
    // the unusable files further down make the loaders throw.
    LogLines logs;
    load_crt_questions(dir_.path());
    load_mbti_holland_questions(dir_.path());
    EXPECT_TRUE(logs.has("[migrate] crt_data.json not found at " +
                         (dir_.path() / "crt_data.json").string() + ", skipping"));
    EXPECT_TRUE(logs.has("[migrate] mbti_holland_data.json not found, skipping"));
  }
  write_file(dir_ / "crt_data.json", "{not json");
  EXPECT_ANY_THROW(load_crt_questions(dir_.path()));
  Json missing_group = crt_file();
  // F is the last group, so a loader that stored group by group without a transaction would leave
  // 60 rows behind; the count of 0 below rules that out.
  missing_group["meta"]["options_count_by_group"].erase("F");
  write_crt(missing_group);
  EXPECT_ANY_THROW(load_crt_questions(dir_.path()));
  EXPECT_EQ(count("crt_question"),
            0);  // a failed rebuild leaves the bank as it was
  // This file has an empty MBTI list and no holland section at all.
  write_file(dir_ / "mbti_holland_data.json", R"({"mbti": {"questions": []}})");
  EXPECT_ANY_THROW(load_mbti_holland_questions(dir_.path()));
}

TEST_F(QuestionBankTest, MbtiAndHollandReloadOnlyWhenTheTableHoldsFewerRows) {
  // Only items 1 and 4 are stored, because a Holland item needs a text that is not empty.
  Json holland = Json::array({{{"id", 1}, {"text", "动手"}, {"holland_type", "R"}},
                              {{"id", 2}, {"text", ""}, {"holland_type", "I"}},
                              {{"id", 3}, {"holland_type", "A"}},
                              {{"id", 4}, {"text", "助人"}, {"holland_type", "S"}}});
  Json mbti = mbti_items(90);
  // Has no dimension, so it is not a usable question and the table ends up with 90 rows, not 91.
  mbti.push_back({{"id", 500}, {"stem", "说明"}, {"option_a", "a"}, {"option_b", "b"}});
  write_mbti_holland(mbti, holland);
  load_mbti_holland_questions(dir_.path());
  EXPECT_EQ(count("mbti_question"), 90);
  EXPECT_EQ(count("holland_question"), 2);

  // As many items as rows: untouched even when the texts differ.
  write_mbti_holland(mbti_items(90, "新题干"), holland);
  load_mbti_holland_questions(dir_.path());
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM mbti_question WHERE stem = '题干'")[0]["n"], 90);

  // More items: the bank is reloaded whole.
  write_mbti_holland(mbti_items(96, "新题干"), holland);
  LogLines logs;
  load_mbti_holland_questions(dir_.path());
  EXPECT_TRUE(logs.has("[migrate] 载入 MBTI 题库 96 道"));
  // Two usable Holland items face two stored rows, so that bank is not reloaded along with the
  // MBTI one.
  EXPECT_FALSE(logs.has("Holland 题库"));
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM mbti_question WHERE stem = '新题干'")[0]["n"], 96);

  // Missing texts are stored empty.
  Json bare = Json::array({{{"id", 1}, {"dimension", "EI"}, {"a_side", "E"}, {"b_side", "I"}}});
  // Emptied first, since a file with 1 item would not replace 96 rows.
  storage::db().read([](Connection& c) { c.exec("DELETE FROM mbti_question"); });
  write_mbti_holland(bare, holland);
  load_mbti_holland_questions(dir_.path());
  auto row = rows("SELECT stem, option_a, option_b FROM mbti_question")[0];
  EXPECT_EQ(row["stem"], "");
  EXPECT_EQ(row["option_a"], "");
}

// A start that finds a bank loaded only counts the file's items; the count
// must agree with the loader's own, whatever the file's shape, or a grown
// bank would be missed (too few counted) or reloaded at every start (too
// many). Each file is tried with one stored row fewer than its usable MBTI
// items (reloaded) and with as many (left alone); an empty table is always
// loaded without counting.
TEST_F(QuestionBankTest, TheItemCountOfAStartAgreesWithTheLoader) {
  // Built as raw text because a Json object cannot hold the same key twice, which some cases below
  // need. The item has a dimension but no stem, and that is enough to be usable.
  auto item = [](int id) {
    return R"({"id": )" + std::to_string(id) +
           R"(, "dimension": "EI", "a_side": "E", "b_side": "I"})";
  };
  const std::string holland =
      R"("holland": {"questions": [{"id": 1, "text": "动手", "holland_type": "R"}]})";
  struct Case {
    const char* what;
    std::string mbti;  // the text of the "mbti" value
    int64_t usable;
  };
  // Every case has 2 usable items. Where dimension is given twice the last value holds, so item 1
  // counts and item 2 does not; a second questions list likewise replaces the first, giving 2 and
  // not 3. An object in place of the list counts by its values, while questions nested under notes
  // do not count.
  const std::vector<Case> cases = {
      {"plain", R"({"questions": [)" + item(1) + "," + item(2) + "]}", 2},
      {"a later dimension wins",
       R"({"questions": [{"id": 1, "a_side": "E", "b_side": "I", "dimension": "", )"
       R"("dimension": "EI"}, {"id": 2, "dimension": "EI", "dimension": ""}, )" +
           item(3) + "]}",
       2},
      {"a dimension that is not text",
       R"({"questions": [{"id": 1, "dimension": ["EI"]}, {"id": 2, "dimension": 5}, )" + item(3) +
           "," + item(4) + "]}",
       2},
      {"items that are not objects",
       R"({"questions": [1, "EI", [)" + item(1) + "], " + item(2) + "," + item(3) + "]}", 2},
      {"nested questions elsewhere",
       R"({"notes": {"questions": [)" + item(1) + R"(]}, "questions": [)" + item(2) + "," +
           item(3) + "]}",
       2},
      {"questions as an object",
       R"({"questions": {"a": )" + item(1) + R"(, "b": )" + item(2) + "}}", 2},
      {"questions given twice",
       R"({"questions": [)" + item(1) + R"(], "questions": [)" + item(2) + "," + item(3) + "]}", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The extra section ahead holds a key named mbti at a deeper level, which the count must not
    // take for the real one.
    write_file(dir_ / "mbti_holland_data.json",
               R"({"extra": [{"mbti": 1}], "mbti": )" + c.mbti + ", " + holland + "}");
    // With 1 row stored, a count of 1 would miss the reload; with 2 stored, a count of 3 would
    // cause a needless one. Trying both pins the count to 2.
    for (const int64_t stored : {c.usable - 1, c.usable}) {
      storage::db().read([&](Connection& conn) {
        conn.exec("DELETE FROM mbti_question");
        // Ids from 100 up stay clear of the ids in the file, and the stem 'old' marks the rows
        // that survive a load.
        for (int64_t i = 0; i < stored; ++i) {
          conn.exec(
              "INSERT INTO mbti_question (id, stem, option_a, option_b, dimension, a_side, "
              "b_side) VALUES (?, 'old', 'a', 'b', 'EI', 'E', 'I')",
              {i + 100});
        }
      });
      load_mbti_holland_questions(dir_.path());
      EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM mbti_question WHERE stem = 'old'")[0]["n"],
                stored < c.usable ? 0 : stored)
          << "stored " << stored;
      EXPECT_EQ(count("mbti_question"), c.usable);
    }
  }
}

TEST_F(QuestionBankTest, ShippedFilesLoad) {
  // Reads from the source tree, so the build must define KORVANA_SOURCE_ROOT.
  const std::filesystem::path shipped =
      std::filesystem::path(KORVANA_SOURCE_ROOT) / "webapp" / "static" / "exam";
  load_crt_questions(shipped);
  load_mbti_holland_questions(shipped);
  EXPECT_EQ(count("crt_question"), 72);
  EXPECT_GT(count("mbti_question"), 0);
  EXPECT_GT(count("holland_question"), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM mbti_question WHERE dimension NOT IN "
                 "('EI', 'SN', 'TF', 'JP')")[0]["n"],
            0);
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM holland_question WHERE "
                 "holland_type NOT IN "
                 "('R', 'I', 'A', 'S', 'E', 'C')")[0]["n"],
            0);
  // A key is an option number counted from 1, so it may not exceed the question's own
  // options_count.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM crt_question WHERE correct_answer < 1 OR "
                 "correct_answer > options_count")[0]["n"],
            0);
}

}  // namespace
}  // namespace korvana::domains::exam
