#include "src/storage/object_storage/local_backend.hpp"
#include "src/storage/object_storage/storage.hpp"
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
  EXPECT_FALSE(is_configured());
}

TEST_F(ObjectStorageTest, LocalUrisStayInsideTheRoot) {
  auto uri = upload(source_, "t1");
  ASSERT_TRUE(uri);
  EXPECT_EQ(sign_url(*uri), std::nullopt);
  EXPECT_EQ(resolve_to_local_path(*uri), root() / "resumes" / "t1" / "cv.pdf");
  auto dst = iso_->data_root() / "out" / "copy.pdf";
  EXPECT_TRUE(download(*uri, dst));
  EXPECT_EQ(read_file(dst), "%PDF-1");
  // A missing file still resolves to its path; download says false.
  EXPECT_EQ(resolve_to_local_path("local://resumes/t1/none.pdf"),
            root() / "resumes" / "t1" / "none.pdf");
  EXPECT_FALSE(download("local://resumes/t1/none.pdf", dst));
  // Keys that climb out of the root are refused everywhere.
  write_file(iso_->data_root() / "secret.txt", "s");
  const std::string escape = "local://resumes/../../secret.txt";
  LocalBackend local;
  EXPECT_EQ(local.to_local_path(escape), std::nullopt);
  EXPECT_EQ(resolve_to_local_path(escape), std::nullopt);
  EXPECT_FALSE(download(escape, dst));
  EXPECT_FALSE(remove(escape));
  EXPECT_TRUE(fs::exists(iso_->data_root() / "secret.txt"));
  EXPECT_TRUE(remove(*uri));
  EXPECT_FALSE(fs::exists(root() / "resumes" / "t1" / "cv.pdf"));
}

// Without object storage the server keeps its files and serves them itself;
// with Qiniu active a local file waits to be synced and is not served.
TEST_F(ObjectStorageTest, OnlyALocalServerServesItsOwnFiles) {
  auto uri = upload(source_, "t1");
  ASSERT_TRUE(uri);
  EXPECT_TRUE(is_served_locally(*uri));
  EXPECT_EQ(locally_served_file(*uri), root() / "resumes" / "t1" / "cv.pdf");
  EXPECT_TRUE(is_served_locally("local://resumes/t1/none.pdf"));
  EXPECT_EQ(locally_served_file("local://resumes/t1/none.pdf"), std::nullopt);
  write_file(iso_->data_root() / "secret.txt", "s");
  EXPECT_EQ(locally_served_file("local://resumes/../../secret.txt"), std::nullopt);
  EXPECT_FALSE(is_served_locally("qiniu://resumes/t1/cv.pdf"));
  EXPECT_FALSE(is_served_locally(source_.string()));
  for (const char* k : {"QINIU_AK", "QINIU_SK", "QINIU_BUCKET", "QINIU_DOMAIN"}) env().set(k, "x");
  env().set("STORAGE_BACKEND", "qiniu");
  EXPECT_FALSE(is_served_locally(*uri));
  EXPECT_EQ(locally_served_file(*uri), std::nullopt);
  env().set("STORAGE_BACKEND", "s3");  // an unknown backend serves nothing
  EXPECT_FALSE(is_served_locally(*uri));
}

TEST_F(ObjectStorageTest, LegacyPathsOnlyInsideTheUserDataRoot) {
  TempDir outside;
  write_file(outside / "other.pdf", "x");
  fs::create_directory_symlink(outside.path(), iso_->data_root() / "link");
  auto inside = iso_->data_root() / "resumes" / "old.pdf";
  write_file(inside, "old");
  struct Case {
    fs::path path;
    bool allowed;
  };
  std::vector<Case> cases = {
      {inside, true},
      {outside / "other.pdf", false},
      {iso_->data_root() / "link" / "other.pdf", false},           // a link out of the root
      {iso_->data_root() / "resumes" / ".." / ".." / "x", false},  // climbs out
  };
  auto dst = iso_->data_root() / "dl" / "copy.pdf";
  for (const auto& tc : cases) {
    EXPECT_EQ(resume_exists(tc.path.string()), tc.allowed) << tc.path;
    EXPECT_EQ(resolve_to_local_path(tc.path.string()).has_value(), tc.allowed) << tc.path;
    EXPECT_EQ(download(tc.path.string(), dst), tc.allowed) << tc.path;
  }
  EXPECT_FALSE(remove((outside / "other.pdf").string()));
  EXPECT_TRUE(fs::exists(outside / "other.pdf"));
  EXPECT_TRUE(resume_exists("qiniu://resumes/t/anything.pdf"));  // never contacts the store
  EXPECT_FALSE(resume_exists(""));
  EXPECT_TRUE(remove(inside.string()));
  EXPECT_TRUE(remove(inside.string()));  // already gone: still true
}

}  // namespace
}  // namespace korvana::storage::object_storage
