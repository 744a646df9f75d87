// The real reader kept warm for PDF text: each document reads as a reader
// of its own would read it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/context/tenant.hpp"
#include "src/core/reader_process.hpp"
#include "src/documents/pdf_document.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
using core::ReaderStatus;

// A one-page PDF whose text "abba" is drawn in a Type3 font (glyphs "a"
// and "b", each a filled square), the font placed in the page's resources,
// in those its page tree hands down, or in a form the page draws.
void write_type3_pdf(const fs::path& path, const std::string& where) {
  const std::string glyph = "1000 0 0 0 750 750 d1 0 0 750 750 re f";
  const std::string font =
      "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 750 750] /FontMatrix [0.001 0 0 0.001 0 0]"
      " /CharProcs << /a 4 0 R /b 5 0 R >> /Encoding << /Type /Encoding /Differences [97 /a /b] >>"
      " /FirstChar 97 /LastChar 98 /Widths [1000 1000] >>";
  const std::string text = "BT /T3 12 Tf 72 720 Td (abba) Tj ET";
  const std::string fonts = "<< /Font << /T3 3 0 R >> >>";
  auto stream = [](const std::string& body, const std::string& extra = "") {
    return "<< /Length " + std::to_string(body.size()) + extra + " >>\nstream\n" + body +
           "\nendstream";
  };
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  const std::string page_tail = " /Contents 7 0 R >>";
  if (where == "page") {
    objects.push_back("<< /Type /Pages /Kids [6 0 R] /Count 1 >>");
  } else if (where == "inherited") {
    objects.push_back("<< /Type /Pages /Kids [6 0 R] /Count 1 /Resources " + fonts + " >>");
  } else {
    objects.push_back("<< /Type /Pages /Kids [6 0 R] /Count 1 >>");
  }
  objects.push_back(font);
  objects.push_back(stream(glyph));
  objects.push_back(stream(glyph));
  std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792]";
  if (where == "page") page += " /Resources " + fonts;
  if (where == "form") page += " /Resources << /XObject << /X1 8 0 R >> >>";
  objects.push_back(page + page_tail);
  objects.push_back(stream(where == "form" ? "/X1 Do" : text));
  if (where == "form")
    objects.push_back(stream(text, " /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " +
                                       fonts));
  write_pdf_objects(path, objects);
}

core::ReaderResult read_text(const fs::path& path) {
  return core::run_reader({"pdf-text", path.string(), "30"}, "", core::ReaderLimits{});
}

class WarmTextReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { core::end_idle_readers(); }
  void TearDown() override { core::end_idle_readers(); }
  EnvGuard env_;
  TempDir dir_;
};

// The text of a Type3 font comes from its encoding: read without its glyph
// procedures, it is the text the font draws, wherever the font is placed.
TEST_F(WarmTextReaderTest, AType3FontsTextIsReadWhereverTheFontIsPlaced) {
  for (const char* where : {"page", "inherited", "form"}) {
    SCOPED_TRACE(where);
    const fs::path pdf = dir_ / (std::string(where) + ".pdf");
    write_type3_pdf(pdf, where);
    const auto texts = documents::pdf_page_texts(pdf);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], "abba\n\n");
    // Drawn, the glyphs keep their shapes: the page is not blank.
    const auto drawn = documents::pdf_page_pngs(pdf, 36);
    const auto blank_pdf = dir_ / "blank.pdf";
    write_text_pdf(blank_pdf, {{}});
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_NE(drawn[0], documents::pdf_page_pngs(blank_pdf, 36).at(0));
  }
}

// Documents read one after another by one warm child answer as each would
// alone (no reader kept), a document that breaks the reader ends that
// child, and the next document is read by a fresh one.
TEST_F(WarmTextReaderTest, EachDocumentOfAWarmChildReadsAsItWouldAlone) {
  write_text_pdf(dir_ / "alpha.pdf", {{"secret alpha line"}, {"second page"}});
  write_text_pdf(dir_ / "beta.pdf", {{"beta"}});
  write_text_pdf(dir_ / "empty.pdf", {{}});
  write_type3_pdf(dir_ / "type3.pdf", "form");
  std::ofstream(dir_ / "broken.pdf") << "%PDF-1.4\nnothing of a PDF follows";
  const std::vector<std::string> order = {"alpha.pdf", "type3.pdf", "beta.pdf", "empty.pdf"};

  env_.set("READER_IDLE_MS", "0");
  std::vector<std::vector<std::string>> alone;
  for (const auto& name : order) {
    const auto r = read_text(dir_ / name);
    ASSERT_EQ(r.status, ReaderStatus::kOk) << name << ": " << r.message;
    alone.push_back(r.frames);
  }
  env_.set("READER_IDLE_MS", "600000");
  context::TenantScope scope("company-a");
  long child = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    const auto r = read_text(dir_ / order[i]);
    ASSERT_EQ(r.status, ReaderStatus::kOk) << order[i] << ": " << r.message;
    EXPECT_EQ(r.frames, alone[i]) << order[i];
    EXPECT_EQ(r.child_documents, static_cast<int>(i));
    if (i == 0) child = r.child_id;
    EXPECT_EQ(r.child_id, child);
  }
  const auto broken = read_text(dir_ / "broken.pdf");
  EXPECT_NE(broken.status, ReaderStatus::kOk);
  EXPECT_EQ(broken.child_id, child);
  const auto after = read_text(dir_ / "alpha.pdf");
  ASSERT_EQ(after.status, ReaderStatus::kOk) << after.message;
  EXPECT_EQ(after.frames, alone[0]);
  EXPECT_NE(after.child_id, child);
  EXPECT_EQ(after.child_documents, 0);
}

}  // namespace
}  // namespace korvana::testing
