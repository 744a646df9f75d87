#include "src/core/reader_process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "src/core/image_header.hpp"
#include "src/core/mime_shape.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
using core::ReaderStatus;

// A stand-in reader: a shell script.
fs::path reader_script(const TempDir& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  ::chmod(p.c_str(), 0755);
  return p;
}

class ReaderProcessTest : public ::testing::Test {
 protected:
  void TearDown() override { core::set_reader_program_for_tests(""); }
  TempDir dir_;
};

TEST(ReaderFrames, RoundTripAndTruncation) {
  std::string out;
  core::put_frame(out, "");
  core::put_frame(out, std::string("a\0b", 3));
  EXPECT_EQ(core::split_frames(out), (std::vector<std::string>{"", std::string("a\0b", 3)}));
  EXPECT_THROW(core::split_frames(out.substr(0, out.size() - 1)), std::runtime_error);
  EXPECT_THROW(core::split_frames("\x01\x02"), std::runtime_error);
}

// Each way a child can end, and what the caller is told.
TEST_F(ReaderProcessTest, EveryEndOfTheChildIsAnAnswer) {
  struct Case {
    std::string name, script;
    std::chrono::seconds time;
    size_t output_bytes;
    ReaderStatus status;
    std::string message_part;
    std::vector<std::string> frames;
  };
  const std::string five = R"(printf '\005\000\000\000\000\000\000\000')";
  const Case cases[] = {
      {"answer", five + "; printf hello", std::chrono::seconds(30), 1 << 20, ReaderStatus::kOk,
       "", {"hello"}},
      {"refusal", five + "; printf bound; exit 3", std::chrono::seconds(30), 1 << 20,
       ReaderStatus::kRefused, "bound", {}},
      {"error", "echo boom >&2; exit 1", std::chrono::seconds(30), 1 << 20, ReaderStatus::kFailed,
       "reader exited with 1: boom", {}},
      {"crash", "kill -SEGV $$", std::chrono::seconds(30), 1 << 20, ReaderStatus::kRefused,
       "signal 11", {}},
      {"garbage", "printf xyz", std::chrono::seconds(30), 1 << 20, ReaderStatus::kFailed,
       "malformed reader answer", {}},
      // A real limit that fires; nothing else is timed.
      {"hangs", "exec sleep 600", std::chrono::seconds(1), 1 << 20, ReaderStatus::kRefused,
       "time limit of 1 s passed", {}},
      {"floods", "exec cat /dev/zero", std::chrono::seconds(30), 1 << 16, ReaderStatus::kRefused,
       "answer larger than 65536 bytes", {}},
  };
  for (const auto& c : cases) {
    core::set_reader_program_for_tests(reader_script(dir_, c.name, c.script));
    core::ReaderLimits limits;
    limits.time = c.time;
    limits.output_bytes = c.output_bytes;
    auto r = core::run_reader({"any"}, "input", limits);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.message;
    EXPECT_NE(r.message.find(c.message_part), std::string::npos) << c.name << ": " << r.message;
    EXPECT_EQ(r.frames, c.frames) << c.name;
  }
}

// The real reader under an address-space limit: input it cannot hold is a
// refusal (the limit is the bound on its memory).
TEST_F(ReaderProcessTest, TheRealReaderStopsAtItsMemoryLimit) {
  ASSERT_FALSE(core::reader_program().empty()) << "ai-korvana-reader not built";
  core::ReaderLimits limits;
  limits.memory_bytes = size_t{256} << 20;
  // The memory limit is under test: the time limit must not fire first, and
  // a loaded machine can take long to pass the input through.
  limits.time = std::chrono::seconds(600);
  core::ReaderResult r;
  // A sanitizer build runs the reader without its address-space bound.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  std::string big(size_t{320} << 20, 'a');
  r = core::run_reader({"mime", "40", "5000"}, big, limits);
  EXPECT_EQ(r.status, ReaderStatus::kRefused) << r.message;
  EXPECT_EQ(r.message, "memory limit reached");
#endif

  // Within its limits it answers.
  r = core::run_reader({"mime", "40", "5000"},
                       "Subject: x\r\nContent-Type: text/plain\r\n\r\nhello\r\n", limits);
  ASSERT_EQ(r.status, ReaderStatus::kOk) << r.message;
  ASSERT_EQ(r.frames.size(), 7u);
  EXPECT_EQ(r.frames[0], "text/plain");
  EXPECT_EQ(r.frames[6], "hello\r\n");
}

std::string nested_mail(int depth, int leaves_per_level = 1) {
  std::string m = "Subject: nest\r\n";
  for (int i = 0; i < depth; ++i) {
    m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n";
    for (int k = 0; k < leaves_per_level - 1; ++k)
      m += "--b" + std::to_string(i) + "\r\nContent-Type: text/plain\r\n\r\nleaf\r\n";
    m += "--b" + std::to_string(i) + "\r\n";
  }
  m += "Content-Type: text/plain\r\n\r\nbody\r\n";
  for (int i = depth - 1; i >= 0; --i) m += "--b" + std::to_string(i) + "--\r\n";
  return m;
}

TEST(MimeShape, NestingAndPartsAreCountedWithoutParsing) {
  std::string rfc822_chain = "Subject: x\r\n";
  for (int i = 0; i < 50; ++i) rfc822_chain += "Content-Type: message/rfc822\r\n\r\nSubject: y\r\n";
  rfc822_chain += "\r\nend\r\n";
  std::string guessed =  // no boundary parameter: the first "--" line is taken
      "Content-Type: multipart/mixed\r\n\r\n--g\r\nContent-Type: multipart/mixed; "
      "boundary=h\r\n\r\n--h\r\n\r\nx\r\n--h--\r\n--g--\r\n";
  struct Case {
    std::string name, raw;
    bool within;
    int depth, parts;
    std::string refusal;
  };
  const Case cases[] = {
      {"plain", "Subject: x\r\n\r\nbody\r\n", true, 0, 0, ""},
      {"forty levels", nested_mail(40), true, 40, 40, ""},
      {"forty-one levels", nested_mail(41), false, 41, 40, "nested deeper than 40 levels"},
      {"ten thousand levels", nested_mail(10000), false, 41, 40, "nested deeper than 40 levels"},
      {"embedded messages", rfc822_chain, false, 41, 0, "nested deeper than 40 levels"},
      {"guessed boundary", guessed, true, 2, 2, ""},
      {"many parts", nested_mail(1, 5001), false, 1, 5001, "more than 5000 MIME parts"},
      {"as many parts as allowed", nested_mail(1, 5000), true, 1, 5000, ""},
  };
  for (const auto& c : cases) {
    core::MimeShape s = core::mime_shape(c.raw, 40, 5000);
    EXPECT_EQ(s.within, c.within) << c.name;
    EXPECT_EQ(s.depth, c.depth) << c.name;
    EXPECT_EQ(s.parts, c.parts) << c.name;
    EXPECT_NE(s.refusal.find(c.refusal), std::string::npos) << c.name << ": " << s.refusal;
  }
}

TEST(ImageHeader, SizesComeFromTheHeaderAlone) {
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
  };
  std::string png = std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16) + be32(30000) + be32(20000);
  std::string jpeg = std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00", 8) +  // APP0
                     std::string("\xFF\xC2\x00\x11\x08\x0B\xB8\x0F\xA0", 9);  // 3000 x 4000
  std::string gif = std::string("GIF89a\x10\x27\x20\x4E", 10);            // 10000 x 20000
  std::string bmp = "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4) +
                    std::string("\x40\x1F\0\0\x30\xF8\xFF\xFF", 8);  // 8000 x -2000
  std::string webp = "RIFF" + std::string(4, '\0') + "WEBPVP8X" + std::string(8, '\0') +
                     std::string("\xFF\xFF\x00\x0F\x27\x00", 6) + std::string(4, '\0');
  struct Case {
    std::string name, bytes;
    bool known;
    uint64_t width, height;
  };
  const Case cases[] = {
      {"png", png, true, 30000, 20000},     {"jpeg", jpeg, true, 4000, 3000},
      {"gif", gif, true, 10000, 20000},     {"bmp", bmp, true, 8000, 2000},
      {"webp", webp, true, 65536, 10000},   {"png cut short", png.substr(0, 20), false, 0, 0},
      {"jpeg without a frame", jpeg.substr(0, 8), false, 0, 0},
      {"tiff", "II*\0abcdefgh", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto size = core::image_size_from_header(c.bytes);
    ASSERT_EQ(size.has_value(), c.known) << c.name;
    if (!size) continue;
    EXPECT_EQ(size->width, c.width) << c.name;
    EXPECT_EQ(size->height, c.height) << c.name;
  }
}

}  // namespace
}  // namespace korvana::testing
