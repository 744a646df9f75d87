// The peak memory of each kind of reader on the largest input its bounds
// let through, measured: the figures the README's "Bounds" states. A
// reader program is run from a small parent, so its peak is its own; the
// Word reader runs in the program, so the program's own growth is read.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "src/core/document_bounds.hpp"
#include "src/core/reader_process.hpp"
#include "src/core/startup_pages.hpp"
#include "src/documents/resume_text.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/peak_memory.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;

// Runs one reader from the small parent: its status and peak in MB.
std::pair<int, long> reader_peak_mb(const std::vector<std::string>& args) {
  std::string command = KORVANA_READER_PARENT " peak";
  for (const auto& a : args) command += " '" + a + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (!out) return {-1, 0};
  int status = -1;
  long kb = 0;
  if (std::fscanf(out, "%d %ld", &status, &kb) != 2) status = -1;
  ::pclose(out);
  return {status, kb / 1024};
}

// A mail of about `mb` MB: one attachment, base64 in lines of 76.
void write_big_mail(const fs::path& path, size_t mb) {
  std::ofstream out(path, std::ios::binary);
  out << "From: a@qq.com\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
         "Content-Type: text/plain\r\n\r\nhello\r\n--B\r\n"
         "Content-Type: application/pdf; name=\"cv.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string line = std::string(76, 'Q') + "\r\n";
  for (size_t written = 0; written < (mb << 20); written += line.size()) out << line;
  out << "--B--\r\n";
}

// A self-application of about `mb` MB whose body is plain text (8bit),
// no attachment: the reader's answer is then as large as the mail.
void write_text_mail(const fs::path& path, size_t mb) {
  std::ofstream out(path, std::ios::binary);
  out << "From: a@qq.com\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\n\r\n";
  const std::string line = "我叫张三，应聘运营专员，有三年店铺运营经验。" + std::string(10, 'x') + "\r\n";
  for (size_t written = 0; written < (mb << 20); written += line.size()) out << line;
}

// A Word document of `elements` empty elements in its body: the most
// markup the reader's tag bound lets through, in a file of a few KB.
void write_tag_heavy_docx(const fs::path& path, size_t elements) {
  std::string body;
  body.reserve(elements * 4);
  for (size_t i = 0; i < elements; ++i) body += "<a/>";
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
      body + "<w:p><w:r><w:t>x</w:t></w:r></w:p></w:body></w:document>";
  const std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  const std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>";
  write_zip(path,
            {{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"word/document.xml", document}});
}

TEST(ReaderPeaks, EachKindStaysWithinItsMeasuredPeak) {
  ASSERT_FALSE(core::reader_program().empty()) << "no reader built";
  TempDir dir;
  // One page at the page bound for drawing (22 × 22 in, 484 square inches).
  std::vector<std::string> page = {"<< /Type /Catalog /Pages 2 0 R >>",
                                   "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1584 1584] >>"};
  write_pdf_objects(dir / "large.pdf", page);
  std::vector<std::vector<std::string>> pages(30, std::vector<std::string>(50, "Resume line text"));
  write_text_pdf(dir / "text.pdf", pages);
  write_big_mail(dir / "mail.eml", 100);
  write_text_mail(dir / "text-mail.eml", 100);
  write_noise_pdf(dir / "noise.pdf", 6, "", 1577);
  const std::string large = (dir / "large.pdf").string();
  struct Row {
    const char* kind;
    std::vector<std::string> args;  // memory MB, seconds, input, command...
    long max_mb;
  };
  const Row rows[] = {
      {"pdf-text: 30 pages of text", {"1024", "120", "-", "pdf-text", (dir / "text.pdf").string(), "30"}, 200},
      {"ocr: drawing a page of 484 square inches at 200 dpi",
       {"1536", "180", "-", "pdf-render", large, "200", "30", "500", "2900"}, 400},
      {"ocr: recognising a page of 484 square inches at 200 dpi",
       {"1536", "180", "-", "pdf-ocr", large, "200", "30", "500", "2900"}, 600},
      // The mail, its payload and the answer: no copy of a part's body.
      {"mail: a mail of 100 MB, a PDF attached", {"1024", "120", (dir / "mail.eml").string(), "mime", "40", "5000"}, 400},
      // A body of plain text as large: the mail, the decoded text and the
      // answer holding it.
      {"mail: a mail of 100 MB, a body of plain text", {"1024", "120", (dir / "text-mail.eml").string(), "mime", "40", "5000"}, 400},
      // Six pages of 480 square inches (2,880 together, under the drawn
      // area's bound) of scattered squares: OCR finds no text and keeps
      // trying, the shape that costs it most memory.
      {"ocr: recognising six noise pages of 480 square inches",
       {"1536", "180", "-", "pdf-ocr", (dir / "noise.pdf").string(), "200", "30", "500", "2900"}, 800},
  };
  for (const Row& r : rows) {
    const auto [status, mb] = reader_peak_mb(r.args);
    std::printf("[peak] %-60s %ld MB\n", r.kind, mb);
    EXPECT_EQ(status, 0) << r.kind;
    EXPECT_GT(mb, 0) << r.kind;
    EXPECT_LT(mb, r.max_mb) << r.kind;
  }
  // The Word reader, in the program: one run of 63 MB (under the 64 MB
  // unpack bound), read up to the 16 MB text bound.
  write_docx(dir / "run.docx", {std::string(63u << 20, 'a')});
  PeakMemory peak;
  const std::string text = documents::docx_text(dir / "run.docx");
  const long word_mb = static_cast<long>(peak.growth() >> 20);
  std::printf("[peak] %-60s %ld MB\n", "word: one run of 63 MB", word_mb);
  EXPECT_FALSE(text.empty());
  EXPECT_LT(word_mb, 200);
  // The Word reader on the most markup its bound lets through.
  write_tag_heavy_docx(dir / "tags.docx", core::kXmlMaxTags - 10'000);
  peak.reset();
  const std::string tagged = documents::docx_text(dir / "tags.docx");
  const long tags_mb = static_cast<long>(peak.growth() >> 20);
  std::printf("[peak] %-60s %ld MB\n", "word: 1,990,000 empty elements", tags_mb);
  EXPECT_EQ(tagged, "x");
  EXPECT_LT(tags_mb, 400);
}

// Word documents read at once by the program: the reader slots bound how
// many parse together (the kind's share of READER_CHILDREN, here 2 of
// 3), so the peak with six at once is the peak with the share at once,
// not six times one. The allocator is tuned as the server tunes it (what a
// finished read frees on one thread goes back, rather than staying in
// that thread's heap).
TEST(ReaderPeaks, WordReadsAtOnceStayWithinTheSlotsShare) {
  core::tune_allocator_for_serving();
  TempDir dir;
  EnvGuard env;
  env.set("READER_CHILDREN", "3");
  env.set("READER_SLOT_WAIT_MS", "600000");
  write_tag_heavy_docx(dir / "tags.docx", core::kXmlMaxTags - 10'000);
  std::vector<long> peaks;
  for (const int at_once : {1, 3, 6}) {
    PeakMemory peak;
    std::latch start(at_once);
    std::vector<std::string> texts(static_cast<size_t>(at_once));
    std::vector<std::thread> readers;
    for (int i = 0; i < at_once; ++i)
      readers.emplace_back([&, i] {
        start.arrive_and_wait();
        texts[static_cast<size_t>(i)] = documents::docx_text(dir / "tags.docx");
      });
    for (auto& t : readers) t.join();
    const long mb = static_cast<long>(peak.growth() >> 20);
    std::printf("[peak] word: 1,990,000 empty elements, %d at once%*s %ld MB\n", at_once,
                at_once < 10 ? 24 : 23, "", mb);
    for (const auto& t : texts) EXPECT_EQ(t, "x");
    peaks.push_back(mb);
  }
  // Past the share, more readers wait instead of adding their memory.
  EXPECT_LT(peaks[2], peaks[0] * 3) << "6 at once against 1";
  EXPECT_LT(peaks[2], peaks[1] * 3 / 2 + 16) << "6 at once against 3";
}

}  // namespace
}  // namespace korvana::testing
