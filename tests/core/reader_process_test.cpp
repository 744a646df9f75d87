#include "src/core/reader_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/image_header.hpp"
#include "src/core/mime_shape.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"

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
       "signal 11 (SIGSEGV: memory limit of 1024 MB or a fault)", {}},
      // Killed from outside before using its CPU time: says nothing of the
      // document, so a failure (tried again), never a refusal.
      {"killed from outside", "kill -KILL $$", std::chrono::seconds(30), 1 << 20,
       ReaderStatus::kFailed, "reader ended by signal 9 (SIGKILL)", {}},
      {"terminated", "kill -TERM $$", std::chrono::seconds(30), 1 << 20, ReaderStatus::kFailed,
       "reader ended by signal 15 (SIGTERM)", {}},
      {"CPU limit", "ulimit -S -t 1; while :; do :; done", std::chrono::seconds(600), 1 << 20,
       ReaderStatus::kRefused, "(SIGXCPU: CPU limit of 600 s)", {}},
      // A limit that ends a child answering page by page leaves the whole
      // frames it answered; a frame cut in the middle is left out.
      {"CPU limit after an answer", five + "; printf hello; ulimit -S -t 1; while :; do :; done",
       std::chrono::seconds(600), 1 << 20, ReaderStatus::kRefused,
       "(SIGXCPU: CPU limit of 600 s)", {"hello"}},
      // A wall clock that passed while the reader used little CPU measured
      // the machine, not the document: a failure, its answer dropped.
      {"wall clock after an answer and half a frame", five + "; printf hello; " + five +
       "; printf he; exec sleep 600", std::chrono::seconds(1), 1 << 20, ReaderStatus::kFailed,
       "time limit of 3 s passed with 0 s of CPU", {}},
      // A refusal after pages answered: the refusal is the last frame.
      {"refusal after an answer", five + "; printf hello; " + five + "; printf bound; exit 3",
       std::chrono::seconds(30), 1 << 20, ReaderStatus::kRefused, "bound", {}},
      {"garbage", "printf xyz", std::chrono::seconds(30), 1 << 20, ReaderStatus::kFailed,
       "malformed reader answer", {}},
      // A real limit that fires; nothing else is timed.
      {"hangs", "exec sleep 600", std::chrono::seconds(1), 1 << 20, ReaderStatus::kFailed,
       "time limit of 3 s passed", {}},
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
    // Only the CPU limit (or a wall clock after the CPU time was spent)
    // cuts an answer short.
    EXPECT_EQ(r.cut, c.message_part.find("CPU limit") != std::string::npos) << c.name;
  }
}

// A reader whose wall clock passed while it used little of its CPU time
// (it waited: a busy machine, a stopped process) fails transiently, and the
// callers try again later (a mail: "稍后重试"; a route: 503), whatever kind
// of reader it is, warm or not. Only one that spent 90 % of its CPU time is
// refused; the wall clock is three times the CPU time.
TEST_F(ReaderProcessTest, AWallClockPassedWithLittleCpuIsTransient) {
  struct Row {
    const char* command;  // its kind: mail, OCR, page drawing, PDF text (warm)
    const char* script;
  };
  const Row rows[] = {{"mime", "exec sleep 600"},
                      {"pdf-ocr", "kill -STOP $$"},
                      {"pdf-render", "exec sleep 600"},
                      {"pdf-text", "kill -STOP $$"}};
  core::ReaderLimits limits;
  limits.time = std::chrono::seconds(1);
  EXPECT_EQ(core::reader_wall_clock(limits), std::chrono::seconds(3));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    core::set_reader_program_for_tests(reader_script(dir_, r.command, r.script));
    const auto got = core::run_reader({r.command, "/dev/null"}, "", limits);
    EXPECT_EQ(got.status, ReaderStatus::kFailed) << got.message;
    EXPECT_TRUE(got.transient) << got.message;
    EXPECT_TRUE(got.busy) << got.message;  // never counted against the document
    EXPECT_NE(got.message.find("time limit of 3 s passed with 0 s of CPU"), std::string::npos)
        << got.message;
  }
  struct Spent {
    double cpu;
    bool refused;
  };
  limits.time = std::chrono::seconds(30);
  for (const Spent& s : {Spent{27.0, true}, Spent{30.5, true}, Spent{26.9, false},
                         Spent{19.0, false}, Spent{0.0, false}})
    EXPECT_EQ(core::reader_spent_its_cpu(s.cpu, limits), s.refused) << s.cpu;
}

// A reader child holds its three standard descriptors and nothing else of
// ours: a listening socket opened without close-on-exec (as a library may
// open one) stays behind, so a child that outlives the program never holds
// its port.
TEST_F(ReaderProcessTest, TheChildGetsOnlyItsOwnPipes) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);  // no SOCK_CLOEXEC
  ASSERT_GE(listener, 3);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const int plain = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC either
  ASSERT_GE(plain, 3);
  // The script lists its shell's descriptors ("ls -l": "... 3 -> target").
  // Above 2 the shell itself holds the script (close-on-exec); nothing else.
  const fs::path script = reader_script(dir_, "fds", "exec >&2; ls -l /proc/$$/fd; exit 1");
  core::set_reader_program_for_tests(script);
  const auto r = core::run_reader({"any"}, "", core::ReaderLimits{});
  ::close(listener);
  ::close(plain);
  ASSERT_EQ(r.status, ReaderStatus::kFailed) << r.message;
  std::istringstream listing(r.message);
  std::string line;
  std::map<std::string, std::string> targets;  // descriptor -> what it is
  while (std::getline(listing, line)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto blank = line.rfind(' ', arrow - 1);
    targets[line.substr(blank + 1, arrow - blank - 1)] = line.substr(arrow + 4);
  }
  std::vector<int> standard;
  for (const auto& [fd, target] : targets) {
    if (fd == "0" || fd == "1" || fd == "2") {
      standard.push_back(std::stoi(fd));
      continue;
    }
    EXPECT_EQ(target, script.string()) << "inherited: " << fd;
  }
  EXPECT_EQ(standard, (std::vector<int>{0, 1, 2}));
}

// On a server of many companies a company already reading a kind of work
// leaves that kind's last free slot to another company: its second long
// OCR read waits, another company's scan gets the slot. A server of one
// company keeps the plain shares. Slots are held directly (no reader).
TEST_F(ReaderProcessTest, OnAServerOfManyCompaniesAKindsLastSlotIsLeftToAnother) {
  EnvGuard env;
  env.set("READER_CHILDREN", "3");  // two slots for one kind of work
  env.set("READER_SLOT_WAIT_MS", "0");
  auto slot_as = [](const std::string& company) {
    context::TenantScope scope(company);
    return std::make_unique<core::ReaderSlot>("ocr");
  };
  struct Row {
    bool many;
    bool second_of_a;  // company A gets a second OCR slot
  };
  for (const Row r : {Row{true, false}, Row{false, true}}) {
    SCOPED_TRACE(r.many ? "many companies" : "one company");
    core::set_reader_slots_for_many_companies(r.many);
    const auto first = slot_as("company-a");
    std::unique_ptr<core::ReaderSlot> second;
    try {
      second = slot_as("company-a");
    } catch (const core::Overloaded&) {
    }
    EXPECT_EQ(second != nullptr, r.second_of_a);
    if (!second) {
      EXPECT_NO_THROW(slot_as("company-b"));
    }
  }
  core::set_reader_slots_for_many_companies(false);
}

// The reader slots are shared fairly: one company's slow documents leave a
// slot for another company, and a reader not obtained within the slot wait
// is Overloaded (the HTTP layer's 503), not a failed read. Driven by the
// settings (3 slots, no wait) and a fake reader that holds its slot until
// the test lets it go.
TEST_F(ReaderProcessTest, SlotsAreSharedFairlyAndAWaitInVainIsOverloaded) {
  EnvGuard env;
  env.set("READER_CHILDREN", "3");
  env.set("READER_SLOT_WAIT_MS", "0");
  const fs::path gate = dir_ / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const fs::path started = dir_ / "started";
  fs::create_directories(started);
  // An OCR of a PDF says it started, then waits for the gate; any other
  // command answers at once.
  const std::string five = R"(printf '\005\000\000\000\000\000\000\000'; printf hello)";
  core::set_reader_program_for_tests(reader_script(
      dir_, "gated",
      "if [ \"$7\" = pdf-ocr ]; then touch " + started.string() + "/$$; cat " + gate.string() +
          " >/dev/null; fi; " + five));
  auto read_as = [](const std::string& company, const std::string& command) {
    context::TenantScope scope(company);
    return core::run_reader({command}, "", core::ReaderLimits{});
  };
  auto started_count = [&] {
    return static_cast<size_t>(std::distance(fs::directory_iterator(started), {}));
  };
  // Company A's two scanned PDFs hold two slots with their OCR.
  std::vector<std::future<core::ReaderResult>> slow;
  for (int i = 0; i < 2; ++i)
    slow.push_back(std::async(std::launch::async, [&] { return read_as("company-a", "pdf-ocr"); }));
  ASSERT_TRUE(wait_until([&] { return started_count() == 2; }));
  // A third of A's would take the last slot: refused at once (no wait set).
  EXPECT_THROW(read_as("company-a", "pdf-ocr"), core::Overloaded);
  EXPECT_THROW(read_as("company-a", "pdf-text"), core::Overloaded);
  // Company B's text PDF and mail are served beside them.
  for (const char* command : {"pdf-text", "mime"}) {
    const auto b = read_as("company-b", command);
    EXPECT_EQ(b.status, ReaderStatus::kOk) << command << ": " << b.message;
    EXPECT_EQ(b.frames, std::vector<std::string>{"hello"});
  }
  // OCR never takes every slot either: B's image OCR would be the third.
  EXPECT_THROW(read_as("company-b", "ocr-png"), core::Overloaded);
  // Let A's readers go: a writer that opens and closes the gate ends the
  // wait of every reader that has it open (again until both are through).
  auto done = [](std::future<core::ReaderResult>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  ASSERT_TRUE(wait_until([&] {
    const int fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    return done(slow[0]) && done(slow[1]);
  }));
  for (auto& f : slow) EXPECT_EQ(f.get().status, ReaderStatus::kOk);
  EXPECT_EQ(read_as("company-a", "pdf-text").status, ReaderStatus::kOk);
}

// A slot that frees up while several companies wait goes to the waiting
// company holding fewest, and a company holding more than half the slots
// takes no further one while another waits: company A's queued scans do
// not take the slot B's one scan waits for. Alone, A keeps its share.
TEST_F(ReaderProcessTest, AFreedSlotGoesToTheWaitingCompanyHoldingFewest) {
  EnvGuard env;
  env.set("READER_CHILDREN", "3");
  env.set("READER_SLOT_WAIT_MS", "600000");
  using Slot = std::unique_ptr<core::ReaderSlot>;
  auto take = [](const std::string& company, const std::string& kind) {
    context::TenantScope scope(company);
    return std::make_unique<core::ReaderSlot>(kind);
  };
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> held;  // taken first
    std::size_t released;                                   // index into held
    std::vector<std::pair<std::string, std::string>> waiting;  // in this order
    std::string served;                                        // company served first
  };
  const std::vector<Row> rows = {
      {"A's two scans hold the OCR share; A queues a third, then B asks",
       {{"a", "ocr"}, {"a", "ocr"}}, 0, {{"a", "ocr"}, {"b", "ocr"}}, "b"},
      {"three companies wait: the one holding none goes first",
       {{"a", "ocr"}, {"a", "pdf-text"}, {"c", "pdf-text"}}, 0,
       {{"a", "ocr"}, {"c", "ocr"}, {"b", "ocr"}}, "b"},
      {"B waits for mail, which A's OCR does not block: A's OCR still waits",
       {{"a", "ocr"}, {"a", "ocr"}, {"b", "pdf-text"}}, 2, {{"a", "ocr"}, {"b", "mail"}}, "b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<Slot> held;
    for (const auto& [company, kind] : r.held) held.push_back(take(company, kind));
    std::mutex mu;
    std::vector<std::string> served;
    std::vector<Slot> got(r.waiting.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < r.waiting.size(); ++i) {
      threads.emplace_back([&, i] {
        Slot slot = take(r.waiting[i].first, r.waiting[i].second);
        std::lock_guard<std::mutex> lock(mu);
        got[i] = std::move(slot);
        served.push_back(r.waiting[i].first);
      });
      ASSERT_TRUE(wait_until([&] { return core::reader_slots_waiting() == static_cast<int>(i + 1); }));
    }
    held[r.released].reset();
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(mu);
      return !served.empty();
    }));
    {
      std::lock_guard<std::mutex> lock(mu);
      ASSERT_EQ(served.size(), 1u);
      EXPECT_EQ(served[0], r.served);
    }
    // Everything let go: every waiter is served in turn.
    held.clear();
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(mu);
      if (served.size() < r.waiting.size()) {
        for (auto& g : got) g.reset();  // each served reader finishes
        return false;
      }
      return true;
    }));
    for (auto& t : threads) t.join();
    got.clear();
    EXPECT_EQ(core::reader_slots_waiting(), 0);
  }
  // A company alone keeps all but one slot.
  std::vector<Slot> alone;
  alone.push_back(take("a", "ocr"));
  alone.push_back(take("a", "pdf-text"));
  env.set("READER_SLOT_WAIT_MS", "0");
  EXPECT_THROW(take("a", "mail"), core::Overloaded);
  EXPECT_NO_THROW(take("b", "mail"));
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

// Boundary parameters written to mislead a reader that looks for the text
// "boundary": the nesting check reads them as the MIME parser does, so each
// trick nested 41 levels deep is refused, and 3 levels deep the real reader
// finds the innermost body where the check found it.
TEST(MimeShape, BoundaryParametersAreReadLikeTheParser) {
  struct Trick {
    std::string name;
    std::string (*content_type)(const std::string& boundary);
    // The parser reads the boundary too (where it does not, it sees less
    // nesting than the check, which is the safe side).
    bool parser_reads_it = true;
  };
  const Trick tricks[] = {
      {"a longer name ending in boundary",
       [](const std::string& b) { return "multipart/mixed; xboundary=\"zz\"; boundary=\"" + b + "\""; }},
      {"upper case name",
       [](const std::string& b) { return "Multipart/Mixed; BOUNDARY=\"" + b + "\""; }},
      {"quoted with an escape",
       [](const std::string& b) { return "multipart/mixed; boundary=\"\\" + b + "\""; }},
      {"a comment holding a decoy",
       [](const std::string& b) {
         return "multipart/mixed; (boundary=\"zz\") boundary=" + b + " (end)";
       },
       false},
      {"folded lines",
       [](const std::string& b) { return "multipart/mixed;\r\n boundary\r\n\t=\r\n \"" + b + "\""; }},
      {"RFC 2231 continuations",
       [](const std::string& b) {
         return "multipart/mixed; boundary*0=\"" + b.substr(0, 1) + "\"; boundary*1=\"" +
                b.substr(1) + "\"";
       }},
      {"RFC 2231 extended value",
       [](const std::string& b) { return "multipart/mixed; boundary*=us-ascii'en'%" + std::string("62") + b.substr(1); }},
  };
  auto mail = [](const Trick& t, int depth) {
    std::string m = "Subject: nest\r\n";
    for (int i = 0; i < depth; ++i) {
      const std::string b = "b" + std::to_string(i);
      // A decoy line first, for a checker that would guess the boundary.
      m += "Content-Type: " + t.content_type(b) + "\r\n\r\n--zz\r\n--" + b + "\r\n";
    }
    m += "Content-Type: text/plain\r\n\r\nbody\r\n";
    for (int i = depth - 1; i >= 0; --i) m += "--b" + std::to_string(i) + "--\r\n";
    return m;
  };
  core::ReaderLimits limits;
  limits.time = std::chrono::seconds(600);
  for (const Trick& t : tricks) {
    SCOPED_TRACE(t.name);
    const core::MimeShape deep = core::mime_shape(mail(t, 41), 40, 5000);
    EXPECT_FALSE(deep.within);
    EXPECT_EQ(deep.refusal, "MIME parts nested deeper than 40 levels");
    const std::string three = mail(t, 3);
    const core::MimeShape shallow = core::mime_shape(three, 40, 5000);
    EXPECT_TRUE(shallow.within);
    EXPECT_EQ(shallow.depth, 3);
    if (!t.parser_reads_it) continue;
    const auto r = core::run_reader({"mime", "40", "5000"}, three, limits);
    ASSERT_EQ(r.status, ReaderStatus::kOk) << r.message;
    bool found = false;
    for (size_t i = 0; i + 6 < r.frames.size(); i += 7)
      found = found || (r.frames[i] == "text/plain" && r.frames[i + 6] == "body");
    std::string types;
    for (size_t i = 0; i < r.frames.size(); i += 7) types += r.frames[i] + " ";
    EXPECT_TRUE(found) << types;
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
