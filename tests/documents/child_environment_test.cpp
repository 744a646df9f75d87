/*
 * Starts document readers and the converter with a shell script in place of the real program, has
 * the script write its environment to a file, and checks that file for what must and must not be
 * there. The fixture first plants three marker secrets and some ordinary settings in the test's
 * own environment; the table then names the ways to start a child. One loop runs a row, reads the
 * dump that row left and compares. The program and jail settings live outside the fixture, so
 * TearDown clears them for later tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "src/core/child_descriptors.hpp"
#include "src/core/reader_process.hpp"
#include "src/storage/docx_convert.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;

// A child that reads documents from outside gets only the listed
// variables: the server's keys and any variable nobody listed stay out,
// whichever launcher path starts it.
class ChildEnvironmentTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    use_local_object_storage();
    for (const auto& [k, v] : secrets_) env().set(k, v);
    env().set("LANG", "zh_CN.UTF-8");
    env().set("TZ", "Asia/Shanghai");
    env().set("SAL_USE_VCLPLUGIN", "svp");
    env().set("TESSDATA_PREFIX", "/usr/share/tesseract-ocr/5/tessdata");
    // The converter runs in a file system of its own. Without this folder shown there it could
    // neither start the script nor write the dump, since both lie in dir_.
    storage::set_soffice_jail_folder_for_tests(dir_.path());
  }
  void TearDown() override {
    core::set_reader_program_for_tests("");
    storage::set_soffice_program_for_tests("");
    storage::set_soffice_jail_folder_for_tests("");
    StorageTest::TearDown();
  }
  // A stand-in program that writes its environment to `name` in dir_.
  fs::path env_writer(const std::string& name) {
    const fs::path p = dir_ / ("write-" + name);
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is started. Exit status 1 makes the run count as failed.
    std::ofstream(p) << "#!/bin/sh\nenv > " << (dir_ / name).string() << "\nexit 1\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string written(const std::string& name) {
    std::error_code ec;
    return fs::exists(dir_ / name, ec) ? read_file(dir_ / name) : "";
  }
  const std::vector<std::pair<std::string, std::string>> secrets_ = {
      {"JWT_SECRET", "jwt-7731"}, {"APP_MASTER_KEY", "master-7731"}, {"ANY_TOKEN", "x-7731"}};
  TempDir dir_;
};

TEST_F(ChildEnvironmentTest, EveryChildGetsOnlyTheListedVariables) {
  struct Row {
    std::string name;
    std::function<void(const std::string& file)> start;
    std::vector<std::string> present;  // "KEY=" or "KEY=value" lines
    std::vector<std::string> absent;
  };
  const auto reader = [&](const std::string& command) {
    // `command` is copied because the outer call has returned by the time a row runs; a reference
    // to it would dangle.
    return [&, command](const std::string& file) {
      core::set_reader_program_for_tests(env_writer(file));
      const auto r = core::run_reader({command, "/dev/null", "1"}, "", core::ReaderLimits{});
      EXPECT_NE(r.status, core::ReaderStatus::kOk);  // the stand-in answers nothing
    };
  };
  // SetUp sets neither OMP_THREAD_LIMIT nor MALLOC_ARENA_MAX, so these two have to come from the
  // launcher.
  const std::vector<std::string> reader_listed = {"PATH=", "LANG=zh_CN.UTF-8", "TZ=Asia/Shanghai",
                                                  "TESSDATA_PREFIX=", "OMP_THREAD_LIMIT=1",
                                                  "MALLOC_ARENA_MAX=1"};
  const std::vector<Row> rows = {
      {"a warm PDF text reader", reader("pdf-text"), reader_listed, {"SAL_USE_VCLPLUGIN"}},
      {"a one-shot page reader (OCR)", reader("pdf-ocr"), reader_listed, {"SAL_USE_VCLPLUGIN"}},
      {"the MIME reader of a mail sync", reader("mime"), reader_listed, {"SAL_USE_VCLPLUGIN"}},
      {"the converter in its jail",
       [&](const std::string& file) {
         core::set_reader_program_for_tests("");  // the jail's own program
         storage::set_soffice_program_for_tests(env_writer(file).string());
         write_docx(dir_ / "cv.docx", {"个人简历"});
         const auto uri = storage::object_storage::upload(dir_ / "cv.docx", "t1", "cv.docx");
         ASSERT_TRUE(uri);
         EXPECT_EQ(storage::to_pdf_uri(*uri, "t1"), std::nullopt);  // the stand-in makes none
       },
       {"PATH=", "LANG=zh_CN.UTF-8", "TZ=Asia/Shanghai", "SAL_USE_VCLPLUGIN=svp", "HOME=",
        "TMPDIR="},
       {}},
      {"the launcher itself (as the converter's probes use it)",
       [&](const std::string& file) {
         pid_t pid = -1;
         ASSERT_EQ(core::spawn_document_child(&pid, {env_writer(file).string()}, nullptr, nullptr,
                                              core::DocumentChild::kConverter),
                   0);
         // The dump is complete only once the child has exited.
         int status = 0;
         ::waitpid(pid, &status, 0);
       },
       {"PATH=", "LANG=zh_CN.UTF-8", "SAL_USE_VCLPLUGIN=svp"},
       {}},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string file = "env" + std::to_string(++n);
    r.start(file);
    // The added newline lets the first variable match too, and ties a name to the start of its
    // line: "\nPATH=" does not match inside "XPATH=".
    const std::string got = "\n" + written(file);
    ASSERT_NE(got, "\n") << "the child never ran";
    for (const auto& [k, v] : secrets_) {
      EXPECT_EQ(got.find("\n" + k + "="), std::string::npos) << k << got;
      // Searching for the value as well finds a secret handed on under another name.
      EXPECT_EQ(got.find(v), std::string::npos) << v << got;
    }
    for (const std::string& p : r.present) EXPECT_NE(got.find("\n" + p), std::string::npos) << p << got;
    for (const std::string& a : r.absent) EXPECT_EQ(got.find("\n" + a), std::string::npos) << a << got;
  }
}

}  // namespace
}  // namespace korvana::testing
