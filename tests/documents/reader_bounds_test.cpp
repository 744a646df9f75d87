// Hostile documents against the readers of resume text: each is refused or
// read within its bounds, the program stays up, and its own memory hardly
// moves (the work happens in the reader program).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "src/core/reader_process.hpp"
#include "src/documents/ocr_engine.hpp"
#include "src/documents/pdf_document.hpp"
#include "src/documents/resume_text.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
namespace mb = documents;

// Blank pages of `width` x `height` points (72 a inch), no content.
void write_blank_pdf(const fs::path& path, int pages, int width, int height) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) +
                      " " + std::to_string(height) + "] >>");
  }
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  write_pdf_objects(path, objects);
}

// A PNG whose header declares `width` x `height` (its data is not there:
// nothing may get as far as decoding it).
std::string png_header(uint32_t width, uint32_t height) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
  };
  return std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16) + be32(width) + be32(height) +
         std::string("\x08\x02\0\0\0\0\0\0\0", 9) + std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
}

class ReaderBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(core::reader_program().empty()) << "no reader built"; }
  void TearDown() override {
    mb::set_ocr_engine_for_tests(nullptr);
    core::set_reader_program_for_tests("");
  }
  TempDir dir_;
  EnvGuard env_;
};

// The program's own peak grows by less than this while a hostile document
// is read; the reader's limits hold the rest.
constexpr long kProgramGrowthKb = 64 * 1024;

TEST_F(ReaderBoundsTest, HostileDocumentsAreRefusedOrReadWithinBounds) {
  env_.set("RESUME_PDF_MAX_PAGES", "5");
  write_blank_pdf(dir_ / "huge_page.pdf", 1, 50 * 72, 50 * 72);  // 50 x 50 inches
  write_blank_pdf(dir_ / "many_pages.pdf", 300, 612, 792);
  write_file(dir_ / "giant.rtf", png_header(30000, 30000));  // a PNG under a kept name
  write_file(dir_ / "giant.png", png_header(30000, 30000));
  write_file(dir_ / "wide.gif", std::string("GIF89a\x30\x75\x30\x75", 10) + std::string(20, '\0'));

  struct Case {
    std::string name;
    std::function<std::string()> read;  // what came out, or the refusal
    std::string expected;
  };
  auto refusal = [](auto&& f) {
    return [f]() -> std::string {
      try {
        f();
        return "read";
      } catch (const std::exception& e) {
        return e.what();
      }
    };
  };
  const Case cases[] = {
      {"huge page, OCR", refusal([&] { mb::ocr_engine()->recognize_pdf(dir_ / "huge_page.pdf", 200); }),
       "page 1 is 2500 square inches, over the bound of 500"},
      {"huge page, drawn", refusal([&] { mb::pdf_page_pngs(dir_ / "huge_page.pdf", 200); }),
       "page 1 is 2500 square inches, over the bound of 500"},
      {"huge page, resume text", [&] { return mb::parse_resume((dir_ / "huge_page.pdf").string()); },
       ""},
      {"300 pages, text layer",
       [&] { return std::to_string(mb::pdf_page_texts(dir_ / "many_pages.pdf").size()); }, "5"},
      {"300 pages, OCR",
       [&] { return std::to_string(mb::ocr_engine()->recognize_pdf(dir_ / "many_pages.pdf", 100).pages.size()); },
       "5"},
      {"30000x30000 PNG named .rtf", [&] { return mb::parse_resume((dir_ / "giant.rtf").string()); },
       ""},
      {"30000x30000 PNG file, OCR",
       refusal([&] { mb::ocr_engine()->recognize_file(dir_ / "giant.png"); }),
       "image of 30000x30000 pixels, over the bound of 50000000 pixels"},
      {"30000x30000 PNG bytes, OCR in the reader",
       refusal([&] { mb::ocr_engine()->recognize_png(png_header(30000, 30000)); }),
       "image of 30000x30000 pixels, over the bound of 50000000 pixels"},
      {"30000x30000 GIF, OCR", refusal([&] { mb::ocr_engine()->recognize_file(dir_ / "wide.gif"); }),
       "image of 30000x30000 pixels, over the bound of 50000000 pixels"},
  };
  for (const auto& c : cases) {
    PeakMemory peak;
    EXPECT_EQ(c.read(), c.expected) << c.name;
    EXPECT_LT(static_cast<long>(peak.growth() / 1024), kProgramGrowthKb) << c.name;
  }
}

TEST_F(ReaderBoundsTest, RefusalsAreLoggedAndPagesPastTheSettingAreNamed) {
  env_.set("RESUME_PDF_MAX_PAGES", "2");
  write_blank_pdf(dir_ / "three.pdf", 3, 612, 792);
  write_file(dir_ / "giant.rtf", png_header(30000, 30000));
  LogCapture log;
  EXPECT_EQ(mb::parse_resume((dir_ / "giant.rtf").string()), "");
  EXPECT_TRUE(log.has("[img] OCR refused: image of 30000x30000 pixels")) << log.text();
  EXPECT_EQ(mb::pdf_page_texts(dir_ / "three.pdf").size(), 2u);
  EXPECT_TRUE(log.has("three.pdf has 3 pages; only the first 2 are read (RESUME_PDF_MAX_PAGES)"))
      << log.text();
}

// Pages each within the page bound, together past the bound of one
// document: refused before any page is drawn, for OCR and for drawing.
TEST_F(ReaderBoundsTest, TheDrawnAreaOfOneDocumentIsBounded) {
  env_.set("RESUME_PDF_MAX_PAGES", "30");
  write_blank_pdf(dir_ / "large_pages.pdf", 30, 22 * 72, 22 * 72);  // 484 square inches each
  const std::string expected =
      "the first 6 pages cover 2904 square inches, over the bound of 2900 for one document";
  try {
    mb::ocr_engine()->recognize_pdf(dir_ / "large_pages.pdf", 200);
    ADD_FAILURE() << "OCR not refused";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
  try {
    mb::pdf_page_pngs(dir_ / "large_pages.pdf", 200);
    ADD_FAILURE() << "drawing not refused";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
  // Five such pages fit the bound: they are drawn.
  env_.set("RESUME_PDF_MAX_PAGES", "5");
  EXPECT_EQ(mb::pdf_page_pngs(dir_ / "large_pages.pdf", 10).size(), 5u);
}


// The real reader sends each page as soon as it is read, so a limit that
// ends it in the middle of a scan leaves the pages before: here a page of
// text (about 2 s of CPU time), then four pages of noise (about 18 s each).
TEST_F(ReaderBoundsTest, AnOcrCutByItsLimitAnswersThePagesItRead) {
  write_noise_pdf(dir_ / "scan.pdf", 5, "FIRST PAGE READ");
  core::ReaderLimits limits;
  limits.memory_bytes = size_t{3} << 29;
  limits.time = std::chrono::duration_cast<std::chrono::seconds>(scaled(std::chrono::seconds(10)));
  const auto r = core::run_reader(
      {"pdf-ocr", (dir_ / "scan.pdf").string(), "200", "30", "2900", "0"}, "", limits);
  ASSERT_EQ(r.status, core::ReaderStatus::kRefused) << r.message;
  EXPECT_TRUE(r.cut) << r.message;
  // The page count, the first page, maybe a page of noise; never all.
  ASSERT_GE(r.frames.size(), 2u) << r.message;
  EXPECT_LT(r.frames.size(), 6u) << r.message;
  EXPECT_EQ(r.frames[0], "5");
  std::string text;
  for (const auto& row : core::split_frames(r.frames[1])) text += core::split_frames(row).at(0);
  EXPECT_NE(text.find("FIRST PAGE READ"), std::string::npos) << text;
}

// What the engine makes of a cut run: the pages read, marked cut; a run cut
// before its first page is refused like any bound; a whole run is no cut.
TEST_F(ReaderBoundsTest, TheEngineAnswersACutScanWithItsPagesMarkedCut) {
  std::string row;
  for (const char* field : {"第一页", "0.9", "1", "2", "3", "4"}) core::put_frame(row, field);
  std::string page;
  core::put_frame(page, row);
  std::string total, one_page;
  core::put_frame(total, "3");
  one_page = total;
  core::put_frame(one_page, page);
  struct Row {
    const char* name;
    std::string answer;  // written before the end
    std::string end;     // how the reader ends
    int pages;           // -1: refused
    bool cut;
  };
  const std::string cpu_limit = "ulimit -S -t 1; while :; do :; done";
  const Row rows[] = {
      {"one page, then the CPU limit", one_page, cpu_limit, 1, true},
      {"the CPU limit before the first page", total, cpu_limit, -1, false},
      {"one page and done", one_page, "exit 0", 1, false},
  };
  write_blank_pdf(dir_ / "scan.pdf", 3, 612, 792);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    write_file(dir_ / "answer", r.answer);
    write_file(dir_ / "reader", "#!/bin/sh\ncat " + (dir_ / "answer").string() + "\n" + r.end + "\n");
    fs::permissions(dir_ / "reader", fs::perms::owner_all);
    core::set_reader_program_for_tests(dir_ / "reader");
    try {
      const auto got = mb::ocr_engine()->recognize_pdf(dir_ / "scan.pdf", 200);
      ASSERT_EQ(static_cast<int>(got.pages.size()), r.pages);
      EXPECT_EQ(got.total, 3);
      EXPECT_EQ(got.cut, r.cut);
      EXPECT_EQ(got.pages.at(0).at(0).text, "第一页");
    } catch (const mb::OcrRefused& e) {
      EXPECT_EQ(r.pages, -1) << e.what();
      EXPECT_NE(std::string(e.what()).find("CPU limit"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvana::testing
