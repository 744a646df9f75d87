// Every pattern the program builds (core::Regex, pipeline::Pattern), read
// from the source itself, so a new pattern is screened without anybody
// listing it: under a lowered match limit, none may give up on long runs
// of blanks, digits, letters or Chinese text, alone or after a literal
// piece of the pattern. A pattern built from a value at run time cannot be
// read from the source: its place is listed below and screened where it is
// built.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "src/core/regex.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;

struct SourcePattern {
  std::string where;  // file:line
  std::string text;
  bool dotall = false;
};

// Patterns built from a value at run time: "file:line" of each (read from
// settings or from selectors, and screened where they are built).
const std::set<std::string>& built_at_run_time() {
  static const std::set<std::string> places = {
      "src/browser/publish/publish_rules.cpp",
  };
  return places;
}

// The string literals (plain or raw, adjacent ones joined) at `at` in
// `src`; `at` is moved past them. Empty when none starts there.
std::optional<std::string> literals_at(const std::string& src, size_t& at) {
  std::string out;
  bool any = false;
  for (;;) {
    while (at < src.size() && std::isspace(static_cast<unsigned char>(src[at]))) ++at;
    if (src.compare(at, 2, "//") == 0) {
      at = src.find('\n', at);
      if (at == std::string::npos) return std::nullopt;
      continue;
    }
    if (src.compare(at, 2, "R\"") == 0) {
      const size_t open = src.find('(', at);
      const std::string delim = ")" + src.substr(at + 2, open - at - 2) + "\"";
      const size_t close = src.find(delim, open);
      out += src.substr(open + 1, close - open - 1);
      at = close + delim.size();
      any = true;
      continue;
    }
    if (at < src.size() && src[at] == '"') {
      ++at;
      while (at < src.size() && src[at] != '"') {
        if (src[at] != '\\') {
          out += src[at++];
          continue;
        }
        const char c = src[at + 1];
        at += 2;
        switch (c) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case 'x': {
            size_t used = 0;
            out += static_cast<char>(std::stoi(src.substr(at, 2), &used, 16));
            at += used;
            break;
          }
          default: out += c;
        }
      }
      ++at;
      any = true;
      continue;
    }
    break;
  }
  if (!any) return std::nullopt;
  return out;
}

// Every pattern built in src/: `Regex name(`, `Pattern name(`, the paper
// patterns' macro. A construction whose argument is no literal is listed
// in `dynamic`.
std::vector<SourcePattern> patterns_in_source(std::vector<std::string>& dynamic) {
  const fs::path root = KORVANA_SOURCE_DIR;
  std::vector<SourcePattern> out;
  for (const auto& entry : fs::recursive_directory_iterator(root / "src")) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string rel = fs::relative(entry.path(), root).string();
    // The wrappers themselves take their pattern as a value.
    if (rel.starts_with("src/core/regex.") || rel.starts_with("src/domains/hr/pipeline/pattern."))
      continue;
    std::ifstream in(entry.path());
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string src = buf.str();
    for (const std::string kind : {"Regex ", "Pattern ", "KORVANA_PAPER_PATTERN("}) {
      for (size_t at = src.find(kind); at != std::string::npos; at = src.find(kind, at + 1)) {
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(src[at - 1])) || src[at - 1] == '_'))
          continue;
        size_t p = at + kind.size();
        if (kind.back() == '(') {
          p = src.find(',', p);  // past the function's name
          if (at >= 8 && src.compare(at - 8, 8, "#define ") == 0) continue;
          ++p;
        } else {
          // "Regex name(" or "Regex name{": a name, then the argument.
          size_t q = p;
          while (q < src.size() && (std::isalnum(static_cast<unsigned char>(src[q])) || src[q] == '_'))
            ++q;
          if (q == p || q >= src.size() || (src[q] != '(' && src[q] != '{')) continue;
          p = q + 1;
        }
        const size_t line = static_cast<size_t>(std::count(src.begin(), src.begin() + static_cast<long>(at), '\n')) + 1;
        const std::string where = rel + ":" + std::to_string(line);
        // The paper patterns' macro passes its own arguments on.
        if (src.compare(p, 11, "__VA_ARGS__") == 0) continue;
        auto text = literals_at(src, p);
        if (!text) {
          dynamic.push_back(where);
          continue;
        }
        while (p < src.size() && std::isspace(static_cast<unsigned char>(src[p]))) ++p;
        bool dotall = false;
        if (src[p] == ',') {
          const size_t end = src.find_first_of(")}", p);
          dotall = src.substr(p, end - p).find("true") != std::string::npos;
        }
        out.push_back({where, *text, dotall});
      }
    }
  }
  return out;
}

// Plain characters of the pattern (outside classes and escapes), in runs:
// the literal pieces a subject may open with to get past a pattern's start.
std::vector<std::string> literal_pieces(const std::string& pattern) {
  std::vector<std::string> pieces;
  std::string run;
  int depth = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (!run.empty()) pieces.push_back(run);
      run.clear();
      ++i;
      continue;
    }
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) {
      --depth;
      continue;
    }
    if (depth > 0 || std::string_view("()?*+{}|^$.").find(c) != std::string_view::npos) {
      if (!run.empty()) pieces.push_back(run);
      run.clear();
      continue;
    }
    run += c;
  }
  if (!run.empty()) pieces.push_back(run);
  return pieces;
}

std::string repeat(const std::string& unit, size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

struct LowMatchLimit {
  LowMatchLimit() { core::Regex::set_match_limit_for_tests(1'000'000); }
  ~LowMatchLimit() { core::Regex::set_match_limit_for_tests(0); }
};

TEST(PatternScreen, TheScreenReadsEveryPatternOfTheSource) {
  std::vector<std::string> dynamic;
  const auto patterns = patterns_in_source(dynamic);
  // The source holds some eighty patterns; far fewer means the reading of
  // the source broke, not that they went.
  EXPECT_GT(patterns.size(), 60u);
  for (const std::string& where : dynamic)
    EXPECT_TRUE(built_at_run_time().count(where.substr(0, where.find(':'))))
        << where << ": a pattern built from a value; screen it where it is built and list it";
  for (const SourcePattern& p : patterns)
    EXPECT_NO_THROW(core::Regex(p.text, p.dotall)) << p.where << ": " << p.text;
}

// The first subject on which `pattern` gives up under the lowered match
// limit (JIT, then the interpreter), described; nothing when none.
std::optional<std::string> gives_up_on_long_runs(const std::string& pattern, bool dotall) {
  const std::vector<std::string> units = {" ", "\t", "\u3000", "\u00a0", "\n", "a", "1",
                                          "一", "`", "-", ",", "*", "."};
  for (const bool interpreter : {false, true}) {
    core::Regex::set_interpreter_for_tests(interpreter);
    LowMatchLimit low;
    const core::Regex re(pattern, dotall);
    std::vector<std::string> openings = {""};
    for (const std::string& piece : literal_pieces(pattern))
      if (openings.size() < 6) openings.push_back(piece);
    for (const std::string& open : openings)
      for (const std::string& unit : units) {
        const std::string subject = open + repeat(unit, 6'000) + "x";
        try {
          (void)re.search(subject);
          (void)re.visit_all(subject, [](const core::RegexView&) { return true; });
        } catch (const core::RegexLimitError&) {
          core::Regex::set_interpreter_for_tests(false);
          return std::string(interpreter ? "(interpreter) " : "") + "'" + open +
                 "' + 6000 x '" + unit + "'";
        }
      }
  }
  core::Regex::set_interpreter_for_tests(false);
  return std::nullopt;
}

// The screen finds the fault it is for: a fence pattern over model text
// with blanks on both sides of a lazy part.
TEST(PatternScreen, CatchesAPatternWhoseAdjacentPartsTakeTheSameBlanks) {
  EXPECT_TRUE(gives_up_on_long_runs(R"(^```(?:json)?\s*(.*?)\s*```$)", true));
  EXPECT_FALSE(gives_up_on_long_runs(R"(^```(?:json)?+\s*+)", false));
}

TEST(PatternScreen, NoPatternOfTheSourceReachesItsMatchLimitOnLongRuns) {
  std::vector<std::string> dynamic;
  for (const SourcePattern& p : patterns_in_source(dynamic))
    if (const auto subject = gives_up_on_long_runs(p.text, p.dotall))
      ADD_FAILURE() << p.where << ": " << p.text << " gives up on " << *subject;
}

}  // namespace
}  // namespace korvana::testing
