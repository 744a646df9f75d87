#include "src/storage/object_storage/resume_object.hpp"

#include <fstream>

#include "tests/storage/storage_fixture.hpp"

namespace korvana::storage::object_storage {
namespace {

using korvana::testing::StorageTest;
using korvana::testing::TempDir;

TEST(ResumeObjectName, KeyHashAndCheckedExtension) {
  TempDir dir;
  struct Case {
    std::string data_id, file_name, suffix;
  };
  const std::vector<Case> cases = {
      {"c1", "简历.PDF", ".pdf"},
      {"../x", "a.docx", ".docx"},
      {"c1", "evil.sh", ".bin"},
      {"c1", "noext", ".bin"},
      {"c1", "cv.RTF", ".rtf"},
      // A mail body kept as an application keeps its marker ending, so it is
      // never taken for a resume file; other HTML does not.
      {"c1", "5_王五_自投正文.html", "_自投正文.html"},
      {"c1", "page.html", ".bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    auto f = dir.path() / c.file_name;
    std::ofstream(f) << "same content";
    std::string name = resume_object_name(c.data_id, f);
    EXPECT_TRUE(name.ends_with(c.suffix)) << name;
    EXPECT_EQ(name.find('/'), std::string::npos) << name;
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    EXPECT_EQ(name.size(), (c.data_id == "../x" ? 4u : 2u) + 1 + 16 + c.suffix.size()) << name;
  }
}

class ResumeObjectTest : public StorageTest {};

// The file goes to the object store under a generated name; the original
// name is not part of it. Addresses and empty paths stay as they are.
TEST_F(ResumeObjectTest, PersistStoresUnderTheGeneratedName) {
  use_local_object_storage();
  TempDir dir;
  auto file = dir.path() / "张三 简历.pdf";
  std::ofstream(file) << "%PDF-1.4 resume";
  std::string stored = persist_resume_pdf(file.string(), "c1");
  EXPECT_TRUE(stored.starts_with("local://resumes/")) << stored;
  EXPECT_TRUE(stored.ends_with("/" + resume_object_name("c1", file))) << stored;
  EXPECT_EQ(persist_resume_pdf("qiniu://resumes/t/a.pdf", "c1"), "qiniu://resumes/t/a.pdf");
  EXPECT_EQ(persist_resume_pdf("", "c1"), "");
}

}  // namespace
}  // namespace korvana::storage::object_storage
