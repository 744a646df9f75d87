/*
 * Exercises the prompt library against temporary folders: defaults are copied to a user folder,
 * texts are read and cached from there, and templates are filled. Reading a prompt with its
 * version also writes a snapshot and an index entry to the current tenant's history folder, which
 * the tests read back from disk. The last test runs the same library over the prompts in the
 * source tree.
 */
#include "src/ai/prompts.hpp"

#include <gtest/gtest.h>

#include "src/context/tenant.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::ai::prompts {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Writes a small set of defaults before each test and leaves the user folder for the test to
// prepare, since building a PromptLibrary already copies files into it. The padding around the
// system text shows up in later checks as trimmed, and notes.txt is there to be passed over by the
// copy.
class PromptLibraryTest : public ::testing::Test {
 protected:
  PromptLibraryTest() {
    write_file(defaults_ / "greeting.system.md", "  You greet.\n\n");
    write_file(defaults_ / "greeting.user.md", "Job: {job}\nName: {name} {{literal}}\n");
    write_file(defaults_ / "notes.txt", "not a prompt");
  }
  fs::path user_dir() const { return iso_.data_root() / "config" / "prompts"; }
  // The tenant is looked up on each call, so the same expression names another folder inside a
  // TenantScope.
  fs::path history() const {
    return iso_.data_root() / "data" / "tenants" / context::current_tenant() / "prompts_history";
  }

  // Members are built in this order: defaults_ takes its path from app_, so app_ must stay above
  // it.
  testing::IsolatedConfig iso_;
  testing::TempDir app_;
  fs::path defaults_ = app_.path() / "defaults";
};

TEST(FillTemplate, Table) {
  struct Case {
    const char* tmpl;
    Json values;
    const char* expected;  // nullptr: fails
  };
  // Doubled braces come out single and unused values are ignored: "{{x}} and {n}" with n = 3 gives
  // "{x} and 3". True and null are spelled "True" and "None". A lone brace, an empty placeholder
  // or a dotted one fails even when values are given.
  const std::vector<Case> cases = {
      {"Hi {name}!", {{"name", "张三"}}, "Hi 张三!"},
      {"{{x}} and {n}", {{"n", 3}, {"unused", 1}}, "{x} and 3"},
      {"{a}{b}{c}", {{"a", true}, {"b", nullptr}, {"c", 0.5}}, "TrueNone0.5"},
      {"no placeholders", Json::object(), "no placeholders"},
      {"missing {name}", Json::object(), nullptr},
      {"lone { brace", {{"x", 1}}, nullptr},
      {"lone } brace", Json::object(), nullptr},
      {"positional {}", Json::object(), nullptr},
      {"attr {a.b}", {{"a", 1}}, nullptr},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(fill_template(c.tmpl, c.values), c.expected) << c.tmpl;
    } else {
      EXPECT_THROW(fill_template(c.tmpl, c.values), PromptFormatError) << c.tmpl;
    }
  }
}

// The version is the first 12 hex digits of the SHA-1, so equal text has an equal version wherever
// it is stored. Empty text has the empty version, which get_version also returns without taking a
// snapshot.
TEST(Version, IsAShortContentHash) {
  EXPECT_EQ(version_for_content(""), "");
  EXPECT_EQ(version_for_content("abc"), "a9993e364706");  // SHA-1("abc") prefix
  EXPECT_EQ(version_for_content("abc"), version_for_content("abc"));
  EXPECT_NE(version_for_content("abc"), version_for_content("abd"));
}

TEST_F(PromptLibraryTest, CopiesDefaultsWithoutOverwriting) {
  // Written before the library is built, because the constructor does the copying and must find
  // this file in place.
  write_file(user_dir() / "greeting.system.md", "Operator text");
  PromptLibrary lib(user_dir(), defaults_);
  EXPECT_EQ(lib.dir(), user_dir());
  EXPECT_EQ(read_file(user_dir() / "greeting.system.md"), "Operator text");
  // The copy keeps the file's bytes, final newline included; trimming happens when the prompt is
  // read, as the filled text below shows.
  EXPECT_EQ(read_file(user_dir() / "greeting.user.md"), "Job: {job}\nName: {name} {{literal}}\n");
  EXPECT_FALSE(fs::exists(user_dir() / "notes.txt"));
  EXPECT_EQ(lib.system("greeting"), "Operator text");
  EXPECT_EQ(lib.user("greeting", {{"job", "HR"}, {"name", "Li"}}), "Job: HR\nName: Li {literal}");
  EXPECT_THROW(lib.user("greeting", {{"job", "HR"}}), PromptFormatError);
}

TEST_F(PromptLibraryTest, EditsShowAfterReloadWithANewSnapshot) {
  PromptLibrary lib(user_dir(), defaults_);
  // This read also records the first snapshot, which becomes entry 0 of the index examined below.
  auto first = lib.system_with_version("greeting");
  EXPECT_EQ(first.text, "You greet.");
  EXPECT_EQ(first.version, version_for_content("You greet."));

  write_file(user_dir() / "greeting.system.md", "You greet warmly.");
  EXPECT_EQ(lib.system("greeting"), "You greet.");  // cached until reload

  Json reloaded = lib.reload();
  EXPECT_EQ(reloaded["ok"], true);
  EXPECT_EQ(reloaded["files"], Json::array({"greeting.system.md", "greeting.user.md"}));
  EXPECT_EQ(reloaded["count"], 2);
  EXPECT_GT(lib.loaded_at(), 0);

  auto second = lib.system_with_version("greeting");
  EXPECT_EQ(second.text, "You greet warmly.");
  EXPECT_NE(second.version, first.version);
  lib.system_with_version("greeting");  // seen: nothing new

  Json meta = Json::parse(read_file(history() / "_meta.json"));
  // Three versioned reads leave two entries: the original text, then the edited one. The third
  // read finds its filename and version already recorded.
  ASSERT_EQ(meta.size(), 2u);
  EXPECT_EQ(meta[1]["filename"], "greeting.system.md");
  EXPECT_EQ(meta[1]["version"], second.version);
  EXPECT_EQ(meta[1]["snapshot_path"], "greeting.system." + second.version + ".md");
  // "You greet warmly." is 17 bytes long.
  EXPECT_EQ(meta[1]["size"], 17);
  EXPECT_EQ(meta[1]["captured_at"].get<std::string>().size(), 19u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta[1].items()) keys.push_back(k);
  // Collected in iteration order, so the order of keys in the index file is checked as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "version", "snapshot_path", "captured_at",
                                            "size"}));
  EXPECT_EQ(read_file(history() / ("greeting.system." + second.version + ".md")),
            "You greet warmly.");
  EXPECT_EQ(lib.all_known_versions().at("greeting.system.md"), second.version);
}

TEST_F(PromptLibraryTest, UserTemplateVersionIgnoresFilledValues) {
  PromptLibrary lib(user_dir(), defaults_);
  auto a = lib.user_with_version("greeting", {{"job", "A"}, {"name", "x"}});
  auto b = lib.user_with_version("greeting", {{"job", "B"}, {"name", "y"}});
  EXPECT_NE(a.text, b.text);
  EXPECT_EQ(a.version, b.version);
  // The hash is taken over the trimmed template before filling, with its doubled braces still in
  // place, so replies built from different values can be traced to one template.
  EXPECT_EQ(a.version, version_for_content("Job: {job}\nName: {name} {{literal}}"));
}

// A snapshot is identified by filename and version together. Both files share one hash here yet
// each gets its own copy and index entry, while the empty text adds neither, leaving two entries.
TEST_F(PromptLibraryTest, SameTextInTwoFilesGivesTwoSnapshotsAndEmptyTextNone) {
  PromptLibrary lib(user_dir(), defaults_);
  auto v1 = lib.get_version("a.system.md", "same");
  auto v2 = lib.get_version("b.system.md", "same");
  EXPECT_EQ(v1, v2);
  EXPECT_TRUE(fs::exists(history() / ("a.system." + v1 + ".md")));
  EXPECT_TRUE(fs::exists(history() / ("b.system." + v1 + ".md")));
  EXPECT_EQ(lib.get_version("c.system.md", ""), "");
  EXPECT_EQ(Json::parse(read_file(history() / "_meta.json")).size(), 2u);
}

// One library serves both tenants, so a text already cached or recorded for acme must still be
// written to globex's history. Back in acme, the index holds one entry: globex's snapshot went to
// its own folder.
TEST_F(PromptLibraryTest, EveryTenantGetsItsOwnSnapshot) {
  PromptLibrary lib(user_dir(), defaults_);
  std::string version;
  {
    context::TenantScope t("acme");
    version = lib.system_with_version("greeting").version;
  }
  {
    context::TenantScope t("globex");
    EXPECT_EQ(lib.system_with_version("greeting").version, version);
    EXPECT_TRUE(fs::exists(history() / ("greeting.system." + version + ".md")));
  }
  context::TenantScope t("acme");
  EXPECT_EQ(Json::parse(read_file(history() / "_meta.json")).size(), 1u);
}

// An index that does not parse must not make a read fail: it is started again as an array, holding
// just the snapshot taken now.
TEST_F(PromptLibraryTest, CorruptIndexIsReplaced) {
  write_file(history() / "_meta.json", "{not json");
  PromptLibrary lib(user_dir(), defaults_);
  lib.system_with_version("greeting");
  Json meta = Json::parse(read_file(history() / "_meta.json"));
  ASSERT_TRUE(meta.is_array());
  EXPECT_EQ(meta.size(), 1u);
}

TEST_F(PromptLibraryTest, DeletedUserFileComesBackAfterReload) {
  PromptLibrary lib(user_dir(), defaults_);
  // Puts the text in the cache first, so the reload has both a cached copy to drop and a missing
  // file to restore from the defaults.
  lib.system("greeting");
  fs::remove(user_dir() / "greeting.system.md");
  lib.reload();
  EXPECT_EQ(lib.system("greeting"), "You greet.");
  EXPECT_TRUE(fs::exists(user_dir() / "greeting.system.md"));
}

TEST_F(PromptLibraryTest, FallsBackToDefaultsWhenTheUserFolderFails) {
  // A regular file sits where a parent folder is needed, so the user folder cannot be created and
  // the library reads the defaults directly.
  write_file(iso_.data_root() / "blocked", "a file where a folder should be");
  PromptLibrary lib(iso_.data_root() / "blocked" / "prompts", defaults_);
  EXPECT_EQ(lib.dir(), defaults_);
  EXPECT_EQ(lib.system("greeting"), "You greet.");
}

TEST_F(PromptLibraryTest, MissingPromptNamesBothPaths) {
  PromptLibrary lib(user_dir(), defaults_);
  try {
    lib.system("nope");
    // Reached only if no exception was thrown, which would otherwise let the test pass unchecked.
    FAIL();
  } catch (const PromptFileNotFound& e) {
    EXPECT_EQ(std::string(e.what()),
              "prompt file 不存在: " + (user_dir() / "nope.system.md").string() + " 也不存在 " +
                  (defaults_ / "nope.system.md").string());
  }
}

TEST_F(PromptLibraryTest, ReloadOfAnEmptyFolder) {
  // Neither folder exists beforehand; construction and reload must both cope and report an empty
  // list.
  PromptLibrary lib(iso_.data_root() / "empty", app_.path() / "absent");
  Json r = lib.reload();
  EXPECT_EQ(r["files"], Json::array());
  EXPECT_EQ(r["count"], 0);
}

// Every prompt the pipeline reads ships with a system text and a user
// template whose placeholders are exactly the ones its builder passes.
TEST(ShippedPrompts, EveryPipelinePromptFillsWithItsPlaceholders) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> prompts = {
      {"greeting", {"job_context", "candidate_info", "first_message"}},
      {"profile", {"job_context", "resume_text"}},
      {"extract", {"job_context", "resume_text"}},
      {"grade", {"job_context", "extracted", "resume_text"}},
      {"reply", {"job_context", "history", "candidate_msg"}},
      {"job_scoped_reply", {"job_description", "history", "candidate_msg"}},
      {"screening_judge", {"questions", "candidate_messages"}},
      {"rejection", {"candidate_info", "reason"}},
      {"transition_reply", {"candidate_msg"}},
      {"eval_criteria", {"title", "city", "education", "experience", "salary", "description"}},
      {"parse_jd",
       {"raw_jd", "title", "city", "experience", "education", "salary_min", "salary_max",
        "keywords"}},
  };
  testing::IsolatedConfig iso;
  fs::path shipped = fs::path(KORVANA_SOURCE_ROOT) / "webapp" / "static" / "config" / "prompts";
  // The user folder lies under the isolated data root, so the copies never land in the source
  // tree.
  PromptLibrary lib(iso.data_root() / "prompts", shipped);
  for (const auto& [name, placeholders] : prompts) {
    EXPECT_FALSE(lib.system(name).empty()) << name;
    Json values = Json::object();
    // Each value is its own name in angle brackets, such as "<job_context>", so finding it in the
    // filled text proves that very placeholder is in the template.
    for (const auto& p : placeholders) values[p] = "<" + p + ">";
    std::string filled = lib.user(name, values);
    for (const auto& p : placeholders)
      EXPECT_NE(filled.find("<" + p + ">"), std::string::npos) << name << " lacks {" << p << "}";
    // No placeholder beyond the builder's: dropping any one value fails.
    for (const auto& p : placeholders) {
      Json fewer = values;
      fewer.erase(p);
      EXPECT_THROW(lib.user(name, fewer), PromptFormatError) << name << " " << p;
    }
  }
}

}  // namespace
}  // namespace korvana::ai::prompts
