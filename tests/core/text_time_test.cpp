/*
 * Pins the exact text that the core helpers for numbers, times, JSON, switches, UTF-8 and name
 * folding produce, and which input they accept or reject. Where a test runs a table, each failing
 * row puts its input into the message or trace, and the remaining rows still run. The tests share
 * no state, and the one that reads the current time puts a fixed clock in its place first.
 * Expected results are literals, so a changed space, digit or letter case fails here.
 */
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/json.hpp"
#include "src/core/name_fold.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"

namespace korvana::core {
namespace {

// Rows sit on both sides of each switch of notation: 0.0001 stays positional but 1e-05 takes an
// exponent, 1e15 is written out but 1e16 is not. Whole values keep ".0", so they still read as
// floats, and exponents have a sign and at least two digits.
TEST(FloatText, PrintsLikeShortestRoundTrip) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {68.0, "68.0"},       {0.1, "0.1"},     {1e-05, "1e-05"},   {0.0001, "0.0001"},
      {1e16, "1e+16"},      {1e15, "1000000000000000.0"},         {-2.5, "-2.5"},
      {0.0, "0.0"},         {123.456, "123.456"}, {1.0 / 3, "0.3333333333333333"},
      {2.5e-07, "2.5e-07"}, {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.value;
}

TEST(TimeText, FormatsStoredIsoAndEventText) {
  auto whole = make_timestamp(2026, 12, 14, 12, 0, 5);
  // The last argument is microseconds, so 120 must be padded to ".000120", not printed as ".120"
  // or ".12".
  auto frac = make_timestamp(2026, 1, 2, 3, 4, 5, 120);
  // Stored text has six fraction digits even when they are zero, which keeps its width fixed; the
  // ISO form below leaves a zero fraction out.
  EXPECT_EQ(to_stored_text(whole), "2026-12-14 12:00:05.000000");
  EXPECT_EQ(to_iso(whole), "2026-12-14T12:00:05");
  EXPECT_EQ(to_iso(frac), "2026-01-02T03:04:05.000120");
  EXPECT_EQ(to_event_ts(frac), "2026-01-02T03:04:05.000120Z");
}

// Missing parts count as zero, and a short fraction is scaled: ".5" is 500000 microseconds. An
// offset is taken off to reach UTC, so 20:00+08:00 equals 12:00. Text left over after a valid time
// rejects the whole value.
TEST(TimeText, ParsesTheFormsInUse) {
  struct Case {
    const char* text;
    std::optional<Timestamp> want;
  } cases[] = {
      {"2026-12-14 12:00:05.000000", make_timestamp(2026, 12, 14, 12, 0, 5)},
      {"2026-12-14T12:00:05", make_timestamp(2026, 12, 14, 12, 0, 5)},
      {"2026-12-14T12:00:05.5", make_timestamp(2026, 12, 14, 12, 0, 5, 500000)},
      {"2026-12-14T12:00:05Z", make_timestamp(2026, 12, 14, 12, 0, 5)},
      {"2026-12-14T20:00:00+08:00", make_timestamp(2026, 12, 14, 12, 0, 0)},
      {"2026-12-14T12:00", make_timestamp(2026, 12, 14, 12, 0, 0)},
      {"2026-12-14", make_timestamp(2026, 12, 14)},
      {"14/12/2026", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-14T12:00:05junk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.want) << c.text;
}

TEST(ChinaClock, EightHoursAheadBothWays) {
  // The hour is late enough that adding eight crosses midnight: 20:00 on 1 May becomes 04:00 on 2
  // May, so the date must carry as well, and be undone on the way back.
  ClockOverride clock([] { return make_timestamp(2026, 5, 1, 20, 0, 0); });
  EXPECT_EQ(now_cn(), make_timestamp(2026, 5, 2, 4, 0, 0));
  EXPECT_EQ(to_utc_from_cn(now_cn()), make_timestamp(2026, 5, 1, 20, 0, 0));
}

TEST(JsonText, StoredAndHttpForms) {
  // Key "b" stands before "a" to show that members keep insertion order and are not sorted.
  Json v = {{"b", 1}, {"a", {1, 2}}, {"名字", "张三"}, {"f", 68.0}};
  EXPECT_EQ(dump_http(v), R"({"b":1,"a":[1,2],"名字":"张三","f":68.0})");
  EXPECT_EQ(dump_stored(v), R"({"b": 1, "a": [1, 2], "名字": "张三", "f": 68.0})");
  // Malformed text yields the fallback passed in, not an exception.
  EXPECT_EQ(parse_json_or("{bad", Json::object()), Json::object());
  // The byte 0xFF can never occur in UTF-8; the dump writes U+FFFD (EF BF BD) in its place and
  // does not fail.
  EXPECT_EQ(dump_http(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

// Strings follow Python's repr: single quotes by default, double quotes if the text holds only a
// single quote, and an escaped single quote if it holds both.
TEST(JsonText, PythonFormForLogLines) {
  struct Case {
    Json value;
    std::string text;
  } cases[] = {
      {Json{{"hr", 0}, {"qln", -1}}, "{'hr': 0, 'qln': -1}"},
      {Json::object(), "{}"},
      {Json::array({"a", 1, 2.5, 68.0, true, false, nullptr}),
       "['a', 1, 2.5, 68.0, True, False, None]"},
      {Json{{"名字", "张三"}}, "{'名字': '张三'}"},
      {Json("No module named 'x'"), "\"No module named 'x'\""},
      {Json("both ' and \""), "'both \\' and \"'"},
      {Json("a\\b\n\t\x01"), "'a\\\\b\\n\\t\\x01'"},
      {Json::array({Json::array({"e:p", "err"})}), "[['e:p', 'err']]"},
  };
  for (const auto& c : cases) EXPECT_EQ(dump_python(c.value), c.text) << c.text;
}

// Only a recognised word moves a switch away from its default, with case and outer blanks ignored.
// Hence "anything" leaves a default-on switch on, and "enabled" leaves a default-off one off.
TEST(Switches, DefaultOnAndDefaultOffRules) {
  struct Case {
    std::optional<std::string> value;
    bool default_on;
    bool want;
  } cases[] = {
      {std::nullopt, true, true},  {std::nullopt, false, false}, {"false", true, false},
      {" OFF ", true, false},      {"0", true, false},           {"no", true, false},
      {"anything", true, true},    {"", true, true},             {"true", false, true},
      {" Yes", false, true},       {"1", false, true},           {"ON", false, true},
      {"enabled", false, false},   {"", false, false},
  };
  for (const auto& c : cases) {
    // Stays empty for an unset variable, which keeps unset apart from set to empty text.
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(env::parse_flag(v, c.default_on), c.want)
        << (c.value ? *c.value : "<unset>") << " default_on=" << c.default_on;
  }
}

// Outer blanks are allowed, but the rest must be a number to its end: "4.5" is no integer and is
// not cut to 4.
TEST(Numbers, ParseStrictly) {
  EXPECT_EQ(parse_int(" 42 "), 42);
  EXPECT_EQ(parse_int("-7"), -7);
  EXPECT_EQ(parse_int("abc"), std::nullopt);
  EXPECT_EQ(parse_int("4.5"), std::nullopt);
  EXPECT_EQ(parse_double("0.9"), 0.9);
  EXPECT_EQ(parse_double("1e3"), 1000.0);
  EXPECT_EQ(parse_double("x1"), std::nullopt);
}

// The text is 8 bytes but 4 code points, so a prefix of 3 takes 7 bytes and splits no character. A
// limit past the end returns the whole text.
TEST(Utf8, CountsAndCutsCodePoints) {
  EXPECT_EQ(utf8_length("招聘ab"), 4u);
  EXPECT_EQ(utf8_prefix("招聘ab", 3), "招聘a");
  EXPECT_EQ(utf8_prefix("ab", 10), "ab");
}

}  // namespace
}  // namespace korvana::core

// Case survives this fold: wide letters become "Lina", not "lina". A name made only of invisible
// characters folds to empty.
TEST(NameFolding, OneSpellingOfANameWhateverInvisibleOrWideFormsItCarries) {
  struct Row {
    const char* raw;
    const char* folded;
  };
  const Row rows[] = {
      {"王五", "王五"},
      {"王\u200b五", "王五"},                  // zero-width space
      {"\ufeff王五\u202e", "王五"},            // BOM, right-to-left override
      {"王\u061c\u2066五\u2069", "王五"},      // Arabic letter mark, isolates
      {"Ｌｉｎａ", "Lina"},                    // full-width letters
      {"\u3000 张三\u3000", "张三"},           // ideographic and plain blanks
      {"Anna\u00adMaria", "AnnaMaria"},        // soft hyphen
      {"\u200b\u200c\u200d", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(korvana::core::fold_name(r.raw), r.folded) << r.raw;
}

TEST(NameFolding, ControlAndFormatCharactersLeaveFileNamesAndTexts) {
  using korvana::core::drop_control_and_format;
  EXPECT_EQ(drop_control_and_format("王五\u202excod.pdf"), "王五xcod.pdf");
  // Covers both control ranges and DEL; U+0085 and U+009F are two bytes each in UTF-8, so they
  // must be decoded to be recognised.
  EXPECT_EQ(drop_control_and_format("a\x01\x7f\u0085\u009fb"), "ab");
  EXPECT_EQ(drop_control_and_format("a\tb\nc"), "abc");
  // Tab and newline are control characters too; passing true keeps them for text with lines.
  EXPECT_EQ(drop_control_and_format("a\tb\nc", true), "a\tb\nc");
  // Invalid bytes are not decoded into something else.
  EXPECT_EQ(drop_control_and_format("a\xff" "b"), "a\xff" "b");
}

// The two folds names are compared under: the exact one reads compatibility
// forms and full case folding with marks kept, the loose one drops every
// mark too. Both must read a stored name and a typed one the same.
TEST(NameFolding, LooseAndExactFoldsReadCompatibilityFormsCaseAndMarks) {
  struct Row {
    const char* raw;
    const char* loose;
    const char* exact;
  };
  // In the first row the single character U+00F6 splits into "o" and the mark U+0308: exact keeps
  // both, loose only the "o". The second row, typed with a separate mark and in capitals, must end
  // up the same. Hangul also splits, but its parts are letters, so loose keeps them.
  const std::vector<Row> rows = {
      {"T\u00f6m Lee", "tom lee", "to\u0308m lee"},
      {"TO\u0308M LEE", "tom lee", "to\u0308m lee"},
      {"\U0001D413\U0001D428\U0001D426 \U0001D40B\U0001D41E\U0001D41E", "tom lee", "tom lee"},
      {"\u24c9\u24de\u24dc", "tom", "tom"},                      // circled
      {"\u1d40\u1d52\u1d50", "tom", "tom"},                      // modifier letters
      {"Tom \u216b", "tom xii", "tom xii"},                      // Roman numeral
      {"w5\u00b2 w5\u00aa w5\u00ba w5\u2081", "w52 w5a w5o w51", "w52 w5a w5o w51"},
      {"\ufb01ona", "fiona", "fiona"},
      {"Tom\u00a0Lee", "tom lee", "tom lee"},
      {" Tom\u2003 \u3000Lee ", "tom lee", "tom lee"},           // spaces: one blank
      {"\ufecb\ufee0\ufef2", "\u0639\u0644\u064a", "\u0639\u0644\u064a"},  // presentation forms
      {"\u0639\u0644\u064a\u0651", "\u0639\u0644\u064a", "\u0639\u0644\u064a\u0651"},  // shadda
      {"\u05d3\u05b8\u05bc\u05d5\u05b4\u05d3", "\u05d3\u05d5\u05d3",
       "\u05d3\u05b8\u05bc\u05d5\u05b4\u05d3"},                  // niqqud
      {"\u738b\u4e94\u3220", "\u738b\u4e94(\u4e00)", "\u738b\u4e94(\u4e00)"},
      {"\u738b\u4e94\u2474", "\u738b\u4e94(1)", "\u738b\u4e94(1)"},
      {"Strau\u00df", "strauss", "strauss"},
      {"\u039d\u0399\u039a\u039f\u03a3", "\u03bd\u03b9\u03ba\u03bf\u03c3", "\u03bd\u03b9\u03ba\u03bf\u03c3"},
      {"\u039d\u03af\u03ba\u03bf\u03c2", "\u03bd\u03b9\u03ba\u03bf\u03c3",
       "\u03bd\u03b9\u0301\u03ba\u03bf\u03c3"},
      {"AL\u0130 \u0131", "ali i", "ali\u0307 i"},
      {"\u30d1", "\u30cf", "\u30cf\u309a"},                      // パ: ハ and a mark
      {"\uac00", "\u1100\u1161", "\u1100\u1161"},                // 가, composed or not
      {"\u1100\u1161", "\u1100\u1161", "\u1100\u1161"},
      {"\uff37\uff15\u200b", "w5", "w5"},
      {"\u738b\u4e94", "\u738b\u4e94", "\u738b\u4e94"},
      {"a\xff" "b", "ab", "ab"},                                 // invalid bytes dropped
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(korvana::core::fold_name_loose(r.raw), r.loose);
    EXPECT_EQ(korvana::core::fold_name_exact(r.raw), r.exact);
    // Folding is done once: a folded name folds to itself.
    EXPECT_EQ(korvana::core::fold_name_loose(r.loose), r.loose);
    EXPECT_EQ(korvana::core::fold_name_exact(r.exact), r.exact);
  }
}
