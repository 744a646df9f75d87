#include "src/update/bundle_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/update/bundle_signature.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::update {
namespace {

namespace fs = std::filesystem;
using korvana::testing::read_file;
using korvana::testing::TempDir;
using korvana::testing::write_file;

void bundle_test_tree(const fs::path& root) {
  write_file(root / "ai-korvana", "#!/bin/sh\necho v1\n");
  fs::permissions(root / "ai-korvana", fs::perms(0755));
  write_file(root / "webapp/static/index.html", "<p>hi</p>");
  write_file(root / "webapp/static/css/a.css", "a{}");
  write_file(root / "webapp/static/b.js", "b()");
  write_file(root / "webapp/static/old.js.bak", "old");
  write_file(root / "webapp/.git/HEAD", "ref");
  write_file(root / "webapp/node_modules/x/index.js", "x");
  write_file(root / "skills/hr/SKILL.md", "---\nname: hr\n---\n");
  write_file(root / "notes.txt", "not part of the program");
}

TEST(BundleArchive, TheWebBundleTravelsWithoutItsPrecompressedCopies) {
  TempDir dir;
  write_file(dir / "ai-korvana", "#!/bin/sh\n");
  write_file(dir / "webapp/static/_app/index.html", "<div id=app></div>");
  write_file(dir / "webapp/static/_app/assets/index-A1.js", "a()");
  write_file(dir / "webapp/static/_app/assets/index-A1.js.gz", "packed");
  write_file(dir / "webapp/static/data.gz", "kept");
  EXPECT_EQ(bundle_members(dir.path(), "ai-korvana"),
            (std::vector<std::string>{"ai-korvana", "webapp/static/data.gz",
                                      "webapp/static/_app/index.html",
                                      "webapp/static/_app/assets/index-A1.js"}));
}

TEST(BundleArchive, TheSameTreeAlwaysPacksToTheSameBytes) {
  TempDir dir;
  bundle_test_tree(dir.path());
  EXPECT_EQ(
      bundle_members(dir.path(), "ai-korvana"),
      (std::vector<std::string>{"ai-korvana", "webapp/static/b.js", "webapp/static/index.html",
                                "webapp/static/css/a.css", "skills/hr/SKILL.md"}));
  const std::string first = pack_tree(dir.path(), "ai-korvana");
  // The gzip header carries no time, and new modification times change
  // nothing.
  ASSERT_GT(first.size(), 10u);
  EXPECT_EQ(first.substr(4, 4), std::string(4, '\0'));
  fs::last_write_time(dir / "webapp/static/b.js",
                      fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(pack_tree(dir.path(), "ai-korvana"), first);
  write_file(dir / "webapp/static/b.js", "b(2)");
  EXPECT_NE(pack_tree(dir.path(), "ai-korvana"), first);

  // What comes out is the tree, modes included.
  write_file(dir / "bundle.tar.gz", first);
  unpack_safely(dir / "bundle.tar.gz", dir / "out");
  EXPECT_EQ(read_file(dir / "out/webapp/static/b.js"), "b()");
  EXPECT_EQ(read_file(dir / "out/skills/hr/SKILL.md"), "---\nname: hr\n---\n");
  EXPECT_EQ(fs::status(dir / "out/ai-korvana").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(dir / "out/notes.txt"));
  EXPECT_FALSE(fs::exists(dir / "out/webapp/static/old.js.bak"));

  // The schema template travels with the executable, only with its identity.
  write_file(dir / "schema_template.db", "SQLite format 3");
  EXPECT_EQ(bundle_members(dir.path(), "ai-korvana").size(), 5u);
  write_file(dir / "schema_template.db.id", "build-1|local");
  const auto members = bundle_members(dir.path(), "ai-korvana");
  ASSERT_EQ(members.size(), 7u);
  EXPECT_EQ(members[1], "schema_template.db");
  EXPECT_EQ(members[2], "schema_template.db.id");
  write_file(dir / "bundle2.tar.gz", pack_tree(dir.path(), "ai-korvana"));
  unpack_safely(dir / "bundle2.tar.gz", dir / "out2");
  EXPECT_EQ(read_file(dir / "out2/schema_template.db"), "SQLite format 3");
  EXPECT_EQ(read_file(dir / "out2/schema_template.db.id"), "build-1|local");

  // So do the reader program and the mail module beside it.
  write_file(dir / "ai-korvana-reader", "reader");
  write_file(dir / "ai-korvana-mail.so", "module");
  const auto with_helpers = bundle_members(dir.path(), "ai-korvana");
  ASSERT_EQ(with_helpers.size(), 9u);
  EXPECT_EQ(with_helpers[1], "ai-korvana-reader");
  EXPECT_EQ(with_helpers[2], "ai-korvana-mail.so");
}

// An archive with one member of the given kind, written with libarchive.
std::string bundle_test_archive(const std::string& name, unsigned type,
                                const std::string& link = "") {
  std::string bytes;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open(
      a, &bytes, nullptr,
      [](archive*, void* user, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  archive_entry* ok = archive_entry_new();
  archive_entry_set_pathname(ok, "webapp/fine.txt");
  archive_entry_set_filetype(ok, AE_IFREG);
  archive_entry_set_perm(ok, 0644);
  archive_entry_set_size(ok, 2);
  archive_write_header(a, ok);
  archive_write_data(a, "ok", 2);
  archive_entry_free(ok);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, type);
  archive_entry_set_perm(e, 0644);
  if (type == AE_IFLNK) archive_entry_set_symlink(e, link.c_str());
  if (type == AE_IFREG && !link.empty()) archive_entry_set_hardlink(e, link.c_str());
  archive_entry_set_size(e, 0);
  archive_write_header(a, e);
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return bytes;
}

TEST(BundleArchive, UnsafeMembersAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string what, name;
    unsigned type;
    std::string link;
  };
  std::vector<Case> cases = {
      {"absolute", "/etc/cron.d/evil", AE_IFREG, ""},
      {"climbing", "webapp/../../evil.sh", AE_IFREG, ""},
      {"symlink", "webapp/link", AE_IFLNK, "/etc/passwd"},
      {"hard link", "webapp/hard", AE_IFREG, "webapp/fine.txt"},
      {"device", "webapp/dev", AE_IFCHR, ""},
      {"fifo", "webapp/pipe", AE_IFIFO, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    TempDir dir;
    write_file(dir / "bundle.tar.gz", bundle_test_archive(tc.name, tc.type, tc.link));
    EXPECT_THROW(unpack_safely(dir / "bundle.tar.gz", dir / "staging"), UnsafeMember);
    EXPECT_FALSE(fs::exists(dir / "staging/webapp/fine.txt"));
  }
  TempDir dir;
  write_file(dir / "bundle.tar.gz", "not an archive");
  EXPECT_THROW(unpack_safely(dir / "bundle.tar.gz", dir / "staging"), std::runtime_error);
}

// A bundle past the unpacked-size or member bound is refused before
// anything is written (the bounds given small here; the defaults are fixed).
TEST(BundleArchive, BundlesPastTheBoundsAreRefusedBeforeWriting) {
  TempDir dir;
  write_file(dir / "bundle.tar.gz", bundle_test_archive("webapp/zeros.bin", AE_IFREG));
  // fine.txt (2 bytes) plus an empty member: two members, two bytes.
  struct Case {
    std::string what;
    UnpackLimits limits;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{{"within", {2, 2}, false},
                                         {"one byte over", {1, 2}, true},
                                         {"one member over", {2, 1}, true}}) {
    SCOPED_TRACE(c.what);
    const fs::path out = dir / ("out_" + std::to_string(c.limits.max_bytes) + "_" +
                                std::to_string(c.limits.max_members));
    if (c.refused) {
      EXPECT_THROW(unpack_safely(dir / "bundle.tar.gz", out, c.limits), UnsafeMember);
      EXPECT_FALSE(fs::exists(out / "webapp/fine.txt"));
    } else {
      unpack_safely(dir / "bundle.tar.gz", out, c.limits);
      EXPECT_TRUE(fs::exists(out / "webapp/fine.txt"));
    }
  }
}

TEST(BundleSignature, OnlyTheMatchingKeyAndBytesVerify) {
  SigningKey key = generate_signing_key();
  SigningKey other = generate_signing_key();
  const std::string bytes = "bundle bytes";
  const std::string sig = sign_bundle(bytes, key.private_pem);
  EXPECT_EQ(public_key_of(key.private_pem), key.public_base64);
  EXPECT_TRUE(verify_bundle(bytes, sig, key.public_base64));
  EXPECT_FALSE(verify_bundle(bytes, sig, other.public_base64));
  EXPECT_FALSE(verify_bundle("bundle bytez", sig, key.public_base64));
  EXPECT_FALSE(verify_bundle(bytes, "", key.public_base64));
  EXPECT_FALSE(verify_bundle(bytes, "bm90IGEgc2lnbmF0dXJl", key.public_base64));
  EXPECT_FALSE(verify_bundle(bytes, sig, "short"));
  EXPECT_THROW(sign_bundle(bytes, "-----BEGIN PRIVATE KEY-----\nxx\n"), std::invalid_argument);
}

}  // namespace
}  // namespace korvana::update
