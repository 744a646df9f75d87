#include "src/storage/docx_convert.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "src/storage/object_storage/storage.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
namespace os = storage::object_storage;

class DocxConvertTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    use_local_object_storage();
  }
  void TearDown() override {
    storage::set_soffice_program_for_tests("");
    storage::set_soffice_limit_for_tests(std::chrono::seconds(0));
    StorageTest::TearDown();
  }
  // A stored Word resume of the tenant "t1".
  std::string stored_docx(const std::string& name) {
    fs::path src = dir_ / name;
    write_docx(src, {"个人简历", "姓名：王五"});
    auto uri = os::upload(src, "t1", name);
    EXPECT_TRUE(uri);
    return uri.value_or("");
  }
  // A stand-in converter that logs its arguments, then runs `tail`.
  void fake_soffice(const std::string& tail) {
    fs::path script = dir_ / "fake-soffice";
    write_file(script,
                "#!/bin/sh\necho \"$@\" >> " + (dir_ / "calls.log").string() + "\n" + tail + "\n");
    fs::permissions(script, fs::perms::owner_all);
    storage::set_soffice_program_for_tests(script.string());
  }
  std::string calls() {
    std::error_code ec;
    return fs::exists(dir_ / "calls.log", ec) ? read_file(dir_ / "calls.log") : "";
  }
  TempDir dir_;
};

TEST(DocxUris, RecognisedAndDerived) {
  struct Case {
    std::string uri;
    bool docx;
    std::string converted;
  };
  const Case cases[] = {
      {"local://resumes/t1/cv.docx", true, "local://resumes/t1/cv.pdf"},
      {"qiniu://resumes/t1/CV.DOC", true, "qiniu://resumes/t1/CV.pdf"},
      {"local://resumes/t1/cv.pdf", false, "local://resumes/t1/cv.pdf"},
      {"local://resumes/t1/cv.docx?v=2", true, "local://resumes/t1/cv.docx?v=2"},
      {"/data/resumes/cv.docx", false, "/data/resumes/cv.pdf"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::is_docx_uri(c.uri), c.docx) << c.uri;
    EXPECT_EQ(storage::converted_uri(c.uri), c.converted) << c.uri;
  }
}

TEST_F(DocxConvertTest, ConvertsOnceThenFindsTheStoredPdf) {
  std::string uri = stored_docx("CV.DOCX");
  auto pdf = storage::to_pdf_uri(uri, "t1");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(*pdf, "local://resumes/t1/CV.pdf");
  auto local = os::resolve_to_local_path(*pdf);
  ASSERT_TRUE(local);
  EXPECT_EQ(read_file(*local).rfind("%PDF", 0), 0u);

  fake_soffice("exit 1");
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), pdf);
  EXPECT_EQ(calls(), "");  // the converter never ran
}

TEST_F(DocxConvertTest, NothingForOtherAddressesAndFailedOrSlowConverters) {
  fake_soffice("exit 1");
  EXPECT_EQ(storage::to_pdf_uri("local://resumes/t1/cv.pdf", "t1"), std::nullopt);
  EXPECT_EQ(storage::to_pdf_uri("local://resumes/t1/cv.docx?v=2", "t1"), std::nullopt);
  EXPECT_EQ(storage::to_pdf_uri("local://resumes/t1/absent.docx", "t1"), std::nullopt);
  EXPECT_EQ(calls(), "");

  std::string uri = stored_docx("cv.docx");
  fake_soffice("echo broken >&2\nexit 3");
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
  EXPECT_NE(calls().find("--headless -env:UserInstallation=file://"), std::string::npos) << calls();

  // Past the time limit: nothing, and both temporary folders are gone.
  fs::remove(dir_ / "calls.log");
  fake_soffice("sleep 30");
  storage::set_soffice_limit_for_tests(std::chrono::seconds(1));
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
  std::string args = calls();
  auto profile_at = args.find("file://") + 7;
  fs::path profile = args.substr(profile_at, args.find(' ', profile_at) - profile_at);
  auto out_at = args.find("--outdir ") + 9;
  fs::path work = fs::path(args.substr(out_at, args.find(' ', out_at) - out_at)).parent_path();
  EXPECT_FALSE(fs::exists(profile)) << profile;
  EXPECT_FALSE(fs::exists(work)) << work;
}

}  // namespace
}  // namespace korvana::testing
