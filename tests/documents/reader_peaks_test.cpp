// The peak memory of each kind of reader on the largest input its bounds
// let through, measured: the figures the README's "Bounds" states. A
// reader program is run from a small parent, so its peak is its own; the
// Word reader runs in the program, so the program's own growth is read.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "src/core/reader_process.hpp"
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
      {"mail: a mail of 100 MB", {"1024", "120", (dir / "mail.eml").string(), "mime", "40", "5000"}, 900},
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
}

}  // namespace
}  // namespace korvana::testing
