#include "src/documents/resume_text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/document_bounds.hpp"
#include "src/core/reader_process.hpp"
#include "src/core/text.hpp"
#include "src/documents/ocr_engine.hpp"
#include "src/documents/pdf_document.hpp"
#include "src/storage/docx_convert.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/hostile_docs.hpp"
#include "tests/support/peak_memory.hpp"

namespace korvana::testing {
namespace {

namespace mb = documents;
namespace fs = std::filesystem;

// An OCR engine that answers fixed rows (or fails) and counts its calls.
class FakeOcr : public mb::OcrEngine {
 public:
  explicit FakeOcr(std::vector<std::string> rows, bool fail = false)
      : rows_(std::move(rows)), fail_(fail) {}
  std::vector<mb::OcrRow> recognize_png(const std::string& png) override {
    ++calls;
    EXPECT_EQ(png.rfind("\x89PNG", 0), 0u);
    return answer();
  }
  std::vector<mb::OcrRow> recognize_file(const std::filesystem::path&) override {
    ++calls;
    return answer();
  }
  std::atomic<int> calls{0};

 private:
  std::vector<mb::OcrRow> answer() {
    if (fail_) throw std::runtime_error("engine down");
    std::vector<mb::OcrRow> out;
    for (const auto& r : rows_) out.push_back({{0, 0, 10, 10}, r, 0.9});
    return out;
  }
  std::vector<std::string> rows_;
  bool fail_;
};

const std::string kChineseRow =
    "张三 个人简历 求职意向 跨境电商运营 工作经历 南京某某科技有限公司 负责店铺运营";
const std::string kWatermark = "Zq8Xk2Lp9Vb7Nc4Md1Ws6Ty3Rf5";  // 28 characters

class ResumeTextTest : public ::testing::Test {
 protected:
  void TearDown() override { mb::set_ocr_engine_for_tests(nullptr); }
  std::shared_ptr<FakeOcr> use_ocr(std::vector<std::string> rows, bool fail = false) {
    auto engine = std::make_shared<FakeOcr>(std::move(rows), fail);
    mb::set_ocr_engine_for_tests(engine);
    return engine;
  }
  TempDir dir_;
};

TEST(ResumeTextRules, GarbledAndWatermarks) {
  struct Case {
    std::string text;
    bool garbled;
  };
  const Case cases[] = {
      {"", true},
      {"   ", true},
      {"a8Fk2Qz9Lm3Xv7Bn1Cd5Ew0Rt6Yu4", true},
      {"John Smith Software Engineer at Example Corp", false},
      {kChineseRow, false},
      {"张三李四王五", true},  // few ideographs, no blanks
  };
  for (const auto& c : cases) EXPECT_EQ(mb::looks_garbled(c.text), c.garbled) << c.text;

  EXPECT_EQ(
      mb::strip_watermark_lines("第一行\n  " + kWatermark + "  \nsecond line\nshort_ABC123\n"),
      "第一行\nsecond line\nshort_ABC123");
  EXPECT_EQ(mb::strip_watermark_lines(kWatermark + " x"), kWatermark + " x");  // a blank keeps it
}

// The cheap check refuses, from the bytes alone, what the readers refuse,
// and never a file the readers read: every kind below is also read.
TEST_F(ResumeTextTest, AnUnreadableFileIsToldWithoutReadingIt) {
  use_ocr({});  // the drawn pages hold nothing
  const std::string pdf_reason = "文件损坏或不是 PDF", word_reason = "文件损坏或不是 Word 文档";
  write_text_pdf(dir_ / "text.pdf", {{"Sun Qi  Java backend engineer"}});
  const std::string text_pdf = read_file(dir_ / "text.pdf");
  write_docx(dir_ / "cv.docx", {"John Smith", "Software Engineer at Example Corp"});
  const std::string docx = read_file(dir_ / "cv.docx");
  std::string noise = "%PDF-1.4\n", garbage;
  for (unsigned i = 0; i < 4096; ++i) noise += static_cast<char>(0x80 + (i * 37 + i / 7) % 0x7F);
  for (unsigned i = 0; i < 400; ++i) garbage += static_cast<char>((i * 73 + 11) % 256);
  write_text_pdf(dir_ / "blank.pdf", {{}});
  write_file(dir_ / "damaged.pdf", noise);
  write_file(dir_ / "empty.pdf", "");
  write_file(dir_ / "renamed.pdf", "孙七 Java 后端 五年经验\n");
  write_file(dir_ / "cut.pdf", text_pdf.substr(0, text_pdf.size() / 2));
  // Some producers leave bytes after the end mark; the readers accept them.
  write_file(dir_ / "trailing.pdf", text_pdf + std::string(8192, '\n'));
  write_pdf_objects(dir_ / "stream.pdf",
                    {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
                     "<< /Length 400 /Filter /FlateDecode >>\nstream\n" + garbage + "\nendstream"});
  write_locked_pdf(dir_ / "locked.pdf");
  write_file(dir_ / "corrupt.docx", garbage);
  write_file(dir_ / "empty.docx", "");
  write_file(dir_ / "cut.docx", docx.substr(0, docx.size() / 2));
  write_file(dir_ / "old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "binary");
  struct Case {
    const char* file;
    std::optional<std::string> told;  // what the check says
    bool read;                        // the readers read it (else they refuse it)
  };
  const Case cases[] = {
      {"text.pdf", std::nullopt, true},   {"blank.pdf", std::nullopt, true},
      {"trailing.pdf", std::nullopt, true},
      {"damaged.pdf", pdf_reason, false}, {"empty.pdf", pdf_reason, false},
      {"renamed.pdf", pdf_reason, false}, {"cut.pdf", pdf_reason, false},
      {"stream.pdf", pdf_reason, false},
      // Not judged without a read: whether a password opens it.
      {"locked.pdf", std::nullopt, false},
      {"cv.docx", std::nullopt, true},    {"corrupt.docx", word_reason, false},
      {"empty.docx", word_reason, false}, {"cut.docx", word_reason, false},
      {"old.doc", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(mb::resume_file_unreadable(dir_ / c.file), c.told);
    bool refused = false;
    try {
      mb::parse_resume((dir_ / c.file).string());
    } catch (const mb::ResumeUnreadableError& e) {
      refused = true;
      if (c.told) EXPECT_EQ(e.what(), *c.told);
    }
    EXPECT_EQ(refused, !c.read);
  }
}

TEST_F(ResumeTextTest, EnglishTextLayerNeedsNoOcr) {
  auto ocr = use_ocr({kChineseRow});
  auto pdf = dir_ / "cv.PDF";
  write_text_pdf(pdf,
                 {{"John Smith", "Software Engineer at Example Corp"}, {"Skills: C++ and SQL"}});
  std::string text = mb::parse_resume(pdf.string());
  EXPECT_NE(text.find("John Smith"), std::string::npos);
  EXPECT_NE(text.find("Skills: C++ and SQL"), std::string::npos);
  EXPECT_EQ(ocr->calls, 0);
}

TEST_F(ResumeTextTest, ScrambledLayerIsReadWithOcr) {
  auto pdf = dir_ / "scrambled.pdf";
  write_text_pdf(pdf, {{"a8Fk2Qz9Lm3Xv7Bn1Cd5Ew0Rt6Yu4", "Pq7Wm2Zx8Lk4Jh6Gf1Ds3Ap9Ou5"},
                       {"Rb4Tn8Ym2Uc6Io0Pl3Kj7Hg1"}});
  auto ocr = use_ocr({kChineseRow, kWatermark, "联系电话 13800000000"});
  std::string text = mb::parse_resume(pdf.string());
  EXPECT_EQ(text,
            kChineseRow + "\n联系电话 13800000000\n" + kChineseRow + "\n联系电话 13800000000");
  EXPECT_EQ(ocr->calls, 2);  // one per page

  // OCR that reads nothing useful: the text layer, without its watermark lines.
  use_ocr({"xx"});
  auto wm = dir_ / "wm.pdf";
  write_text_pdf(wm, {{"short", kWatermark}});
  EXPECT_EQ(mb::parse_resume(wm.string()), "short");
}

TEST_F(ResumeTextTest, ScanWithoutTextAndFailingOcrIsEmpty) {
  auto ocr = use_ocr({}, /*fail=*/true);
  auto pdf = dir_ / "scan.pdf";
  write_text_pdf(pdf, {{}});
  EXPECT_EQ(mb::parse_resume(pdf.string()), "");
  EXPECT_EQ(ocr->calls, 1);
  // An image file goes straight to OCR.
  write_file(dir_ / "photo.jpg", "\xFF\xD8\xFF\xE0");
  EXPECT_EQ(mb::parse_resume((dir_ / "photo.jpg").string()), "");
  use_ocr({kChineseRow, kWatermark});
  EXPECT_EQ(mb::parse_resume((dir_ / "photo.jpg").string()), kChineseRow);
}

TEST_F(ResumeTextTest, WordParagraphsThenTablesAndTheZipFallback) {
  auto docx = dir_ / "cv.docx";
  write_docx(docx, {"张三", "  ", "求职意向：运营"}, {{"学校", "南京大学"}, {"专业", ""}});
  EXPECT_EQ(mb::parse_resume(docx.string()), "张三\n求职意向：运营\n学校\n南京大学\n专业");

  // No document.xml: the runs of the other word/*.xml members.
  auto odd = dir_ / "odd.docx";
  write_zip(odd, {{"word/header1.xml",
                   "<w:hdr><w:r><w:t>页眉</w:t></w:r><w:t xml:space=\"preserve\"> </w:t></w:hdr>"},
                  {"word/footnotes.xml", "<w:t>脚注</w:t>"},
                  {"other.xml", "<w:t>不读</w:t>"}});
  EXPECT_EQ(mb::parse_resume(odd.string()), "页眉\n脚注");

  // A legacy binary .doc is neither DOCX nor ZIP.
  write_file(dir_ / "old.doc", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "binary");
  EXPECT_EQ(mb::parse_resume((dir_ / "old.doc").string()), "");
}

// Hostile Word files give empty text within a stated memory bound, the
// second call as cheaply as the first (nothing is cached for empty text).
TEST_F(ResumeTextTest, HostileWordFilesGiveEmptyTextWithinMemory) {
  struct Case {
    std::string name;
    std::vector<RawZipMember> members;
  };
  const std::vector<Case> cases = {
      {"nesting of 100,000 levels",
       {zip_member("word/document.xml", deep_document_xml(100000))}},
      {"1 GiB body", {zip_bomb_member("word/document.xml", 1024)}},
      {"1 GiB body declaring 1 MiB", {zip_bomb_member("word/document.xml", 1024, 1 << 20)}},
      {"1 GiB header part read by the fallback", {zip_bomb_member("word/header1.xml", 1024)}},
      {"parts of 40 MiB each", {zip_bomb_member("word/header1.xml", 40),
                                zip_bomb_member("word/footer1.xml", 40)}},
  };
  for (const Case& c : cases) {
    for (const char* name : {"cv.docx", "cv.bin"}) {
      SCOPED_TRACE(c.name + " as " + name);
      const auto file = dir_ / name;
      write_raw_zip(file, c.members);
      for (int round = 0; round < 2; ++round) {
        PeakMemory peak;
        EXPECT_EQ(mb::parse_resume(file.string()), "");
        EXPECT_LT(peak.growth(), 100u << 20);
      }
    }
  }
  // A sound file right after still reads.
  auto docx = dir_ / "ok.docx";
  write_docx(docx, {"张三"});
  EXPECT_EQ(mb::parse_resume(docx.string()), "张三");
}

// The fallback over word/*.xml members reads one member at a time, refuses
// a member past the markup bound like the reader does, and keeps at most
// the document's text bound: memory follows one member plus that bound,
// not every member with every run copied.
TEST_F(ResumeTextTest, TheZipFallbackStreamsWithinTheMarkupAndTextBounds) {
  const std::string broken = "<w:document><w:body>";  // not well-formed
  auto runs_of = [](size_t runs, size_t run_bytes) {
    const std::string one = "<w:t>" + std::string(run_bytes, 'a') + "</w:t>";
    std::string out = "<w:x>";
    out.reserve(runs * one.size() + 16);
    for (size_t i = 0; i < runs; ++i) out += one;
    return out + "</w:x>";
  };
  struct Case {
    std::string name;
    std::vector<RawZipMember> members;
    size_t text_bytes;  // of the text read
    size_t max_growth;
  };
  const size_t bound = core::kDocumentMaxTextBytes;
  const std::vector<Case> cases = {
      {"62 MB of one-letter runs beside a broken body: past the markup bound",
       {zip_member("word/document.xml", broken),
        zip_member("word/runs.xml", runs_of(62u << 20 >> 4, 4))},
       0, 100u << 20},
      {"two members of 12 MB of text: cut at the text bound",
       {zip_member("word/document.xml", broken), zip_member("word/a.xml", runs_of(12, 1u << 20)),
        zip_member("word/b.xml", runs_of(12, 1u << 20))},
       bound, 64u << 20},
      {"text just under the bound is read whole",
       {zip_member("word/document.xml", broken), zip_member("word/a.xml", runs_of(15, 1u << 20))},
       15 * (1u << 20) + 14, 64u << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_ / "runs.docx";
    write_raw_zip(file, c.members);
    PeakMemory peak;
    const std::string text = mb::docx_text(file);
    EXPECT_EQ(text.size(), c.text_bytes);
    EXPECT_LT(peak.growth(), c.max_growth);
  }
  // A cut never ends inside a character.
  const auto wide = dir_ / "wide.docx";
  std::string han;
  for (size_t i = 0; i < (bound / 3) + 10; ++i) han += "中";
  write_raw_zip(wide, {zip_member("word/document.xml", broken),
                       zip_member("word/a.xml", "<w:t>x</w:t><w:t>" + han + "</w:t>")});
  const std::string text = mb::docx_text(wide);
  EXPECT_LE(text.size(), bound);
  EXPECT_EQ(text.rfind("x\n中", 0), 0u);
  EXPECT_EQ((text.size() - 2) % 3, 0u);
}

// The Word reader writes its text into one string bounded by the text
// bound: a run of 40 MB costs the part, its tree and at most 16 MB of text,
// not five copies of the run.
TEST_F(ResumeTextTest, TheWordReaderKeepsOneCopyWithinTheTextBound) {
  const size_t bound = core::kDocumentMaxTextBytes;
  struct Case {
    std::string name;
    std::vector<std::string> paragraphs;
    size_t text_bytes;
  };
  const std::vector<Case> cases = {
      {"one run of 40 MB", {std::string(40u << 20, 'a')}, bound},
      {"a paragraph then one of 20 MB", {"张三", std::string(20u << 20, 'b')}, bound},
      {"under the bound", {"张三", std::string(1u << 20, 'c')}, 6 + 1 + (1u << 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto docx = dir_ / "big.docx";
    write_docx(docx, c.paragraphs);
    PeakMemory peak;
    const std::string text = mb::docx_text(docx);
    EXPECT_EQ(text.size(), c.text_bytes);
    EXPECT_EQ(text.substr(0, 1), c.paragraphs[0].substr(0, 1));
    // The part (as large as the run) parsed in place, plus the text.
    EXPECT_LT(peak.growth(), c.paragraphs.back().size() + 2 * bound + (24u << 20));
  }
}

// A Word file is read under a reader slot like a PDF: with every slot held
// by others and no wait, the read is Overloaded (the route's 503), never
// an empty text, and nothing is kept for the file.
TEST_F(ResumeTextTest, AWordReadTakesAReaderSlot) {
  EnvGuard env;
  env.set("READER_CHILDREN", "1");
  env.set("READER_SLOT_WAIT_MS", "0");
  const auto docx = dir_ / "slot.docx";
  write_docx(docx, {"张三"});
  {
    context::TenantScope other("company-other");
    const core::ReaderSlot held("ocr");
    context::TenantScope mine("company-mine");
    EXPECT_THROW(mb::parse_resume(docx.string()), core::Overloaded);
  }
  EXPECT_EQ(mb::parse_resume(docx.string()), "张三");
}

TEST_F(ResumeTextTest, UnknownExtensionsGoByLeadingBytes) {
  use_ocr({});
  auto pdf_like = dir_ / "resume";
  write_text_pdf(pdf_like, {{"John Smith", "Software Engineer at Example Corp"}});
  EXPECT_NE(mb::parse_resume(pdf_like.string()).find("John Smith"), std::string::npos);

  auto zip_like = dir_ / "resume.bin";
  write_docx(zip_like, {"李四 简历"});
  EXPECT_EQ(mb::parse_resume(zip_like.string()), "李四 简历");

  auto unknown = dir_ / "blob.dat";
  write_file(unknown, std::string("\x00\x01'A rest", 8));
  try {
    mb::parse_resume(unknown.string());
    ADD_FAILURE() << "no error";
  } catch (const mb::ResumeFormatError& e) {
    EXPECT_EQ(std::string(e.what()),
              "不支持的文档格式（suffix=.dat, magic=b\"\\x00\\x01'A\"）：" + unknown.string());
  }
  auto missing = dir_ / "nothing.xyz";
  try {
    mb::parse_resume(missing.string());
    ADD_FAILURE() << "no error";
  } catch (const mb::ResumeFormatError& e) {
    EXPECT_EQ(std::string(e.what()), "无法读取文档文件：" + missing.string());
  }
}

// A file under a PDF's or a Word document's name that cannot be read is
// told apart from a document without text: it is damaged, locked or not
// the kind its name says. A PDF that does not open has no page drawn for
// OCR; one that opens only as damaged (cut short, a stream that does not
// decode) has its pages drawn, and is unreadable when they give nothing.
TEST_F(ResumeTextTest, APdfThatCannotBeOpenedIsToldApartFromOneWithoutText) {
  auto ocr = use_ocr({});
  std::string noise = "%PDF-1.4\n";
  for (unsigned i = 0; i < 4096; ++i) noise += static_cast<char>(0x80 + (i * 37 + i / 7) % 0x7F);
  // A whole text PDF, for the copies cut short.
  const fs::path whole = dir_ / "whole.pdf";
  write_text_pdf(whole, {{"Zhang San resume text"}});
  const std::string whole_bytes = read_file(whole);
  // One page whose content stream is bytes that do not decode.
  const auto stream_page = [](const fs::path& p, const std::string& filter, const std::string& bytes) {
    write_pdf_objects(p, {"<< /Type /Catalog /Pages 2 0 R >>",
                          "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                          "/Resources << /Font << /F1 5 0 R >> >> >>",
                          "<< /Length " + std::to_string(bytes.size()) + filter + " >>\nstream\n" +
                              bytes + "\nendstream",
                          "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  };
  std::string garbage;
  for (unsigned i = 0; i < 400; ++i) garbage += static_cast<char>((i * 73 + 11) % 256);
  struct Case {
    const char* file;
    std::function<void(const fs::path&)> write;
    const char* error;  // nullptr: read, with empty text
    bool drawn;         // its pages were drawn for OCR
  };
  const Case cases[] = {
      {"blank.pdf", [](const fs::path& p) { write_text_pdf(p, {{}}); }, nullptr, true},
      {"damaged.pdf", [&](const fs::path& p) { write_file(p, noise); }, "文件损坏或不是 PDF", false},
      {"truncated.pdf", [](const fs::path& p) { write_file(p, "%PDF-1.4\n1 0 obj << >> endobj\n"); },
       "文件损坏或不是 PDF", false},
      {"cut-short.pdf",
       [&](const fs::path& p) { write_file(p, whole_bytes.substr(0, whole_bytes.size() / 2)); },
       "文件损坏或不是 PDF", false},
      {"garbage-flate-stream.pdf",
       [&](const fs::path& p) { stream_page(p, " /Filter /FlateDecode", garbage); },
       "文件损坏或不是 PDF", true},
      {"garbage-content-stream.pdf", [&](const fs::path& p) { stream_page(p, "", garbage); },
       "文件损坏或不是 PDF", true},
      {"locked.pdf", [](const fs::path& p) { write_locked_pdf(p); }, "文件已加密", false},
      {"empty.pdf", [](const fs::path& p) { write_file(p, ""); }, "文件损坏或不是 PDF", false},
      {"renamed.pdf", [](const fs::path& p) { write_file(p, "张三 简历 Java\n"); }, "文件损坏或不是 PDF",
       false},
      {"damaged-unnamed", [&](const fs::path& p) { write_file(p, noise); }, "文件损坏或不是 PDF",
       false},
      // Word: a document without text, and ones that are no Word document.
      {"blank.docx", [](const fs::path& p) { write_docx(p, {}); }, nullptr, false},
      {"corrupt.docx", [&](const fs::path& p) { write_file(p, garbage); }, "文件损坏或不是 Word 文档",
       false},
      {"cut-short.docx",
       [&](const fs::path& p) {
         const fs::path full = dir_ / "full.docx";
         write_docx(full, {"李四 简历"});
         const std::string bytes = read_file(full);
         write_file(p, bytes.substr(0, bytes.size() / 2));
       },
       "文件损坏或不是 Word 文档", false},
      {"no-main-part.docx", [](const fs::path& p) { write_zip(p, {{"readme.txt", "x"}}); },
       "文件损坏或不是 Word 文档", false},
      {"broken-markup.docx",
       [](const fs::path& p) { write_zip(p, {{"word/document.xml", "<w:document><w:body><w:p"}}); },
       "文件损坏或不是 Word 文档", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = dir_ / c.file;
    c.write(path);
    const int drawn = ocr->calls;
    if (!c.error) {
      EXPECT_EQ(mb::parse_resume(path.string()), "");
    } else {
      try {
        mb::parse_resume(path.string());
        ADD_FAILURE() << "no error";
      } catch (const mb::ResumeUnreadableError& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    EXPECT_EQ(ocr->calls > drawn, c.drawn);
  }

  // A damaged scan whose drawn pages read is read.
  use_ocr({kChineseRow});
  const fs::path scan = dir_ / "damaged-scan.pdf";
  stream_page(scan, " /Filter /FlateDecode", garbage + "x");
  EXPECT_EQ(mb::parse_resume(scan.string()), kChineseRow);
}

// The real engines: a Chinese Word resume converted by soffice keeps its
// text layer, and tesseract reads the rendered page.
TEST_F(ResumeTextTest, RealChinesePdfAndRealOcr) {
  auto docx = dir_ / "中文简历.docx";
  write_docx(docx, {"个人简历", "姓名：张三", "求职意向：跨境电商运营",
                    "工作经历：南京某某科技有限公司，负责亚马逊店铺运营和广告投放"});
  auto pdf = storage::soffice_convert(docx, dir_ / "out", std::chrono::seconds(120));
  ASSERT_TRUE(pdf) << "soffice could not convert";
  std::string layer = mb::parse_resume(pdf->string());
  EXPECT_NE(layer.find("求职意向：跨境电商运营"), std::string::npos) << layer;

  // A smaller rendering keeps the real OCR quick.
  auto pngs = mb::pdf_page_pngs(*pdf, 120);
  ASSERT_EQ(pngs.size(), 1u);
  write_file(dir_ / "page.png", pngs[0]);
  std::string ocr = mb::parse_resume((dir_ / "page.png").string());
  std::string squeezed;
  for (char c : ocr)
    if (c != ' ') squeezed += c;
  EXPECT_NE(squeezed.find("简历"), std::string::npos) << ocr;
  EXPECT_NE(squeezed.find("张三"), std::string::npos) << ocr;
}

// The text of a completed read is kept per file (address and size): the
// same file is not read again. A read whose reader was ended from outside
// is a failure of that read (Overloaded, the route's 503), never an empty
// text, and is not kept: the next read runs the reader again.
TEST(ResumeTextCache, CompletedReadsAreKeptInterruptedOnesAreNot) {
  TempDir dir;
  const fs::path pdf = dir.path() / "cv.pdf";
  write_file(pdf, "%PDF-1.4 stand-in");
  const std::string page = "张三的个人简历，应聘高级后端开发工程师，五年工作经验，熟悉分布式系统";
  std::string frames;
  core::put_frame(frames, "1");
  core::put_frame(frames, page);
  write_file(dir.path() / "frames", frames);
  const fs::path calls = dir.path() / "calls", killed = dir.path() / "killed";
  const fs::path script = dir.path() / "reader";
  write_file(script, "#!/bin/sh\necho \"$7\" >> " + calls.string() + "\nif [ -e " +
                         killed.string() + " ]; then kill -KILL $$; fi\ncat " +
                         (dir.path() / "frames").string() + "\n");
  fs::permissions(script, fs::perms::owner_all);
  core::set_reader_program_for_tests(script);
  struct Reset {
    ~Reset() { core::set_reader_program_for_tests(""); }
  } reset;
  auto count = [&] {
    std::error_code ec;
    return fs::exists(calls, ec) ? core::split(read_file(calls), "\n").size() - 1 : 0;
  };

  write_file(killed, "");
  EXPECT_THROW(mb::parse_resume(pdf.string()), core::Overloaded);
  EXPECT_EQ(count(), 1u);
  fs::remove(killed);
  EXPECT_EQ(mb::parse_resume(pdf.string()), page);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(mb::parse_resume(pdf.string()), page);
  EXPECT_EQ(count(), 2u);  // kept
}

// A text over a quarter of the cache's 16 MB is read again rather than
// kept, so clearing the cache never leaves one huge entry behind.
TEST(ResumeTextCache, ATextOverAQuarterOfTheBoundIsNotKept) {
  TempDir dir;
  const fs::path calls = dir.path() / "calls";
  const fs::path script = dir.path() / "reader";
  const fs::path frames_file = dir.path() / "frames";
  write_file(script, "#!/bin/sh\necho \"$7\" >> " + calls.string() + "\ncat " +
                         frames_file.string() + "\n");
  fs::permissions(script, fs::perms::owner_all);
  core::set_reader_program_for_tests(script);
  struct Reset {
    ~Reset() { core::set_reader_program_for_tests(""); }
  } reset;
  struct Row {
    const char* name;
    size_t bytes;
    size_t reads_for_two_asks;
  };
  const std::string unit = "张三应聘后端开发工程师，五年经验。";
  const Row rows[] = {
      {"1 MB: kept", (1u << 20), 1},
      {"just under 4 MB: kept", (4u << 20) - 4096, 1},
      {"5 MB: read again", (5u << 20), 2},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path sub = dir.path() / std::to_string(++n);
    fs::create_directories(sub);
    std::string page;
    while (page.size() + unit.size() <= r.bytes) page += unit;
    std::string frames;
    core::put_frame(frames, "1");
    core::put_frame(frames, page);
    write_file(frames_file, frames);
    const fs::path pdf = sub / "cv.pdf";
    write_file(pdf, "%PDF-1.4 stand-in");
    std::error_code ec;
    fs::remove(calls, ec);
    EXPECT_EQ(mb::parse_resume(pdf.string()), page);
    EXPECT_EQ(mb::parse_resume(pdf.string()), page);
    EXPECT_EQ(core::split(read_file(calls), "\n").size() - 1, r.reads_for_two_asks);
  }
}

}  // namespace
}  // namespace korvana::testing
