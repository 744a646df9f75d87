#include "src/storage/object_storage/local_backend.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "src/paths/paths.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace korvana::storage::object_storage {
namespace {

namespace fs = std::filesystem;
using korvana::testing::read_file;
using korvana::testing::StorageTest;
using korvana::testing::TempDir;
using korvana::testing::write_file;

class ObjectStorageTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    use_local_object_storage();
    source_ = iso_->data_root() / "incoming" / "cv.pdf";
    write_file(source_, "%PDF-1");
  }
  fs::path root() const { return iso_->data_root() / "data" / "storage"; }
  fs::path source_;
};

TEST(StorageUri, RecognisesOnlyKnownSchemesAtTheStart) {
  struct Case {
    const char* value;
    bool uri;
  };
  for (auto tc : std::vector<Case>{{"qiniu://resumes/t/a.pdf", true},
                                   {"local://resumes/t/a.pdf", true},
                                   {"", false},
                                   {"/abs/qiniu://x", false},
                                   {"file://x", false},
                                   {"https://cdn/x", false},
                                   {"s3://bucket/x", false},
                                   {"qiniu:/x", false},
                                   {"resumes/t/a.pdf", false}}) {
    EXPECT_EQ(is_storage_uri(tc.value), tc.uri) << tc.value;
  }
}

TEST_F(ObjectStorageTest, LocalUploadBuildsConfinedKeysFromBaseNames) {
  struct Case {
    std::string tenant, filename, prefix;
    std::optional<std::string> uri;
  };
  // The key is prefix, tenant and the base name of the file. An empty filename takes the source's
  // own name, and folders in it are cut off, so "a/b/c.pdf" becomes c.pdf. Tenant and prefix are
  // not trimmed that way: one that climbs is refused. The filename ".." is refused too, as cutting
  // folders off leaves it unchanged.
  std::vector<Case> cases = {
      {"t1", "", "resumes", "local://resumes/t1/cv.pdf"},
      {"t1", "/张三.pdf", "resumes", "local://resumes/t1/张三.pdf"},
      {"t1", "../../../etc/evil.pdf", "resumes", "local://resumes/t1/evil.pdf"},
      {"t1", "a/b/c.pdf", "audio", "local://audio/t1/c.pdf"},
      {"../t2", "x.pdf", "resumes", std::nullopt},
      {"..", "x.pdf", "resumes", std::nullopt},
      {"t1", "..", "resumes", std::nullopt},
      {"t1", "x.pdf", "../up", std::nullopt},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(upload(source_, tc.tenant, tc.filename, tc.prefix), tc.uri)
        << tc.tenant << " " << tc.filename;
  }
  EXPECT_EQ(read_file(root() / "resumes" / "t1" / "evil.pdf"), "%PDF-1");
  EXPECT_FALSE(fs::exists(iso_->data_root() / "etc"));
  EXPECT_EQ(upload(iso_->data_root() / "missing.pdf", "t1"), std::nullopt);
}

TEST_F(ObjectStorageTest, BackendChoiceFallsBackToLocalAndRefusesUnknownNames) {
  // Spaces and capitals in the setting do not matter: this value is taken as a known name and
  // falls back to local, where an unknown one throws. Files still upload after the fallback, but
  // there is no upload credential to give.
  env().set("STORAGE_BACKEND", " Qiniu ");
  EXPECT_EQ(get_active_backend().scheme(), "local");  // Qiniu credentials incomplete
  EXPECT_EQ(upload(source_, "t1"), "local://resumes/t1/cv.pdf");
  EXPECT_EQ(upload_credential("t1", "cv.pdf"), std::nullopt);
  env().set("STORAGE_BACKEND", "s3");
  try {
    upload(source_, "t1");
    ADD_FAILURE() << "unknown backend accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "未知 STORAGE_BACKEND='s3'，可选 ['local', 'qiniu']");
  }
  // The same unknown name that makes upload throw only gives false here, so a caller can ask
  // without catching anything.
  EXPECT_FALSE(is_configured());
}

TEST_F(ObjectStorageTest, LocalUrisStayInsideTheRoot) {
  auto uri = upload(source_, "t1");
  ASSERT_TRUE(uri);
  EXPECT_EQ(sign_url(*uri, "t1"), std::nullopt);
  // fs::canonical needs a file that exists, so the missing file further down is compared with its
  // plain path instead.
  EXPECT_EQ(resolve_to_local_path(*uri, "t1"), fs::canonical(root() / "resumes" / "t1" / "cv.pdf"));
  auto dst = iso_->data_root() / "out" / "copy.pdf";
  EXPECT_TRUE(download(*uri, dst, "t1"));
  EXPECT_EQ(read_file(dst), "%PDF-1");
  // A missing file still resolves to its path; download says false.
  EXPECT_EQ(resolve_to_local_path("local://resumes/t1/none.pdf", "t1"),
            root() / "resumes" / "t1" / "none.pdf");
  EXPECT_FALSE(download("local://resumes/t1/none.pdf", dst, "t1"));
  // Keys that climb out of the root are refused everywhere.
  write_file(iso_->data_root() / "secret.txt", "s");
  const std::string escape = "local://resumes/../../secret.txt";
  LocalBackend local;
  // No value here means the key itself was refused: a key inside the root gets a path even when no
  // file is there, as none.pdf did above.
  EXPECT_EQ(local.to_local_path(escape), std::nullopt);
  EXPECT_EQ(resolve_to_local_path(escape, "t1"), std::nullopt);
  EXPECT_FALSE(download(escape, dst, "t1"));
  EXPECT_FALSE(remove(escape, "t1"));
  EXPECT_TRUE(fs::exists(iso_->data_root() / "secret.txt"));
  EXPECT_TRUE(remove(*uri, "t1"));
  EXPECT_FALSE(fs::exists(root() / "resumes" / "t1" / "cv.pdf"));
}

// Without object storage the server keeps its files and serves them itself;
// with Qiniu active a local file waits to be synced and is not served.
TEST_F(ObjectStorageTest, OnlyALocalServerServesItsOwnFiles) {
  auto uri = upload(source_, "t1");
  ASSERT_TRUE(uri);
  EXPECT_TRUE(is_served_locally(*uri));
  EXPECT_EQ(locally_served_file(*uri, "t1"), fs::canonical(root() / "resumes" / "t1" / "cv.pdf"));
  // is_served_locally judges the address and the settings, not the disk, so a missing file still
  // counts. locally_served_file also needs the file to be there and gives no value without it.
  EXPECT_TRUE(is_served_locally("local://resumes/t1/none.pdf"));
  EXPECT_EQ(locally_served_file("local://resumes/t1/none.pdf", "t1"), std::nullopt);
  write_file(iso_->data_root() / "secret.txt", "s");
  EXPECT_EQ(locally_served_file("local://resumes/../../secret.txt", "t1"), std::nullopt);
  EXPECT_FALSE(is_served_locally("qiniu://resumes/t1/cv.pdf"));
  EXPECT_FALSE(is_served_locally(source_.string()));
  // All four are set because incomplete credentials would fall back to the local backend, and the
  // file would still be served.
  for (const char* k : {"QINIU_AK", "QINIU_SK", "QINIU_BUCKET", "QINIU_DOMAIN"}) env().set(k, "x");
  env().set("STORAGE_BACKEND", "qiniu");
  EXPECT_FALSE(is_served_locally(*uri));
  EXPECT_EQ(locally_served_file(*uri, "t1"), std::nullopt);
  env().set("STORAGE_BACKEND", "s3");  // an unknown backend serves nothing
  EXPECT_FALSE(is_served_locally(*uri));
}

TEST_F(ObjectStorageTest, LegacyPathsOnlyInsideTheCompanysFolders) {
  TempDir outside;
  write_file(outside / "other.pdf", "x");
  const fs::path own = paths::resume_dir("t1");
  // The link lies inside the company's own folder and its target outside, so a check on the
  // spelling of the path alone would let other.pdf through.
  fs::create_directory_symlink(outside.path(), own / "link");
  auto inside = own / "old.pdf";
  write_file(inside, "old");
  write_file(iso_->data_root() / "resumes" / "loose.pdf", "x");
  struct Case {
    fs::path path;
    bool allowed;
  };
  std::vector<Case> cases = {
      {inside, true},
      {outside / "other.pdf", false},
      {own / "link" / "other.pdf", false},                      // a link out of the folder
      {own / ".." / ".." / ".." / "resumes" / "loose.pdf", false},  // climbs out
      {iso_->data_root() / "resumes" / "loose.pdf", false},     // in the data root, no company's
  };
  auto dst = iso_->data_root() / "dl" / "copy.pdf";
  // The three readers must agree on a path: one that resume_exists refuses must not be opened by
  // resolve_to_local_path or copied by download.
  for (const auto& tc : cases) {
    EXPECT_EQ(resume_exists(tc.path.string(), "t1"), tc.allowed) << tc.path;
    EXPECT_EQ(resolve_to_local_path(tc.path.string(), "t1").has_value(), tc.allowed) << tc.path;
    EXPECT_EQ(download(tc.path.string(), dst, "t1"), tc.allowed) << tc.path;
  }
  EXPECT_FALSE(remove((outside / "other.pdf").string(), "t1"));
  EXPECT_TRUE(fs::exists(outside / "other.pdf"));
  // An address is never looked up in the store: its key names its company.
  EXPECT_TRUE(resume_exists("qiniu://resumes/t1/anything.pdf", "t1"));
  EXPECT_FALSE(resume_exists("qiniu://resumes/t2/anything.pdf", "t1"));
  EXPECT_FALSE(resume_exists("", "t1"));
  EXPECT_TRUE(remove(inside.string(), "t1"));
  EXPECT_TRUE(remove(inside.string(), "t1"));  // already gone: still true
}

// Company A's documents and company B's side by side, in both places a
// company's files live; every reader of a stored value, given company A,
// reaches A's files only, however the value is spelt.
TEST_F(ObjectStorageTest, AStoredPathIsReadOnlyInsideItsCompany) {
  const fs::path a_store = root() / "resumes" / "coA" / "a.pdf";
  const fs::path b_store = root() / "resumes" / "coB" / "b.pdf";
  const fs::path a_old = paths::resume_dir("coA") / "old_a.pdf";
  const fs::path b_old = paths::resume_dir("coB") / "old_b.pdf";
  for (const fs::path& f : {a_store, b_store, a_old, b_old}) write_file(f, "%PDF-1 " + f.string());
  // The two links cross over: one leads from A's older folder into B's store, the other from A's
  // store into B's older folder.
  fs::create_symlink(b_store, paths::resume_dir("coA") / "link_to_b.pdf");
  fs::create_symlink(b_old, root() / "resumes" / "coA" / "link_to_b_old.pdf");
  // This path does lead to A's file from the current directory, so its refusal below comes from
  // its being relative, not from a missing file.
  const fs::path relative = fs::relative(a_old, fs::current_path());

  struct Spelling {
    std::string name, value;
    std::string owner;  // the one company that reads it; empty: none
  };
  // An absolute path belongs to the company whose folder it ends in once resolved, so the link in
  // A's folder to B's file reads for coB. An address must also name that company in its key:
  // link_to_b_old.pdf names coA but ends in B's folder, so neither reads it. The percent-encoded
  // keys have no reader; decoded, both would lead to b.pdf.
  const std::vector<Spelling> spellings = {
      {"A's address", "local://resumes/coA/a.pdf", "coA"},
      {"A's stored file by absolute path", a_store.string(), "coA"},
      {"A's old absolute path", a_old.string(), "coA"},
      {"A's old path with a dot step", (paths::resume_dir("coA") / "." / "old_a.pdf").string(),
       "coA"},
      {"B's address", "local://resumes/coB/b.pdf", "coB"},
      {"B's stored file by absolute path", b_store.string(), "coB"},
      {"B's old absolute path", b_old.string(), "coB"},
      {"'..' in A's key", "local://resumes/coA/../coB/b.pdf", ""},
      // Judged where the path leads once resolved: B's file.
      {"'..' in a path through A's folder", (paths::resume_dir("coA") / ".." / ".." / "coB" /
                                             "resumes" / "old_b.pdf").string(),
       "coB"},
      {"a link in A's folder to B's file", (paths::resume_dir("coA") / "link_to_b.pdf").string(),
       "coB"},
      {"a link in A's store to B's old file", "local://resumes/coA/link_to_b_old.pdf", ""},
      {"a relative path", relative.string(), ""},
      {"file://", "file://" + a_old.string(), ""},
      {"percent-encoded '..'", "local://resumes/coA/%2e%2e/coB/b.pdf", ""},
      {"percent-encoded slash", "local://resumes/coA%2F..%2FcoB/b.pdf", ""},
  };
  const fs::path dst = iso_->data_root() / "dl" / "copy.pdf";
  for (const Spelling& s : spellings) {
    // coC owns none of the files, so it must be refused for all fifteen spellings.
    for (const std::string company : {"coA", "coB", "coC"}) {
      SCOPED_TRACE(s.name + " read for " + company);
      const bool reads = company == s.owner;
      EXPECT_EQ(company_file(s.value, company).has_value(), reads);
      // A path alone proves nothing, since a key with no file behind it can still resolve; a read
      // counts only when a regular file is there.
      auto local = resolve_to_local_path(s.value, company);
      EXPECT_EQ(local && fs::is_regular_file(*local), reads);
      // Clears the copy from an earlier round, so the check on its contents can only see what this
      // download wrote.
      fs::remove(dst);
      EXPECT_EQ(download(s.value, dst, company), reads);
      if (reads) {
        EXPECT_EQ(read_file(dst).rfind("%PDF-1", 0), 0u);
      }
      EXPECT_EQ(locally_served_file(s.value, company).has_value(),
                reads && s.value.rfind("local://", 0) == 0);
      EXPECT_EQ(remove(s.value, company), reads);
      // The owner's removal really deletes the file, and later spellings name the same one, so it
      // is put back at the path resolved before the removal. Without this the next spelling of
      // a.pdf would find nothing.
      if (reads) write_file(*local, "%PDF-1 again");
    }
  }
  // Nothing of B was touched.
  EXPECT_TRUE(fs::exists(b_store));
  EXPECT_TRUE(fs::exists(b_old));
}

}  // namespace
}  // namespace korvana::storage::object_storage
