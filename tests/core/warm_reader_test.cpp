// Warm readers: a reader child that reads several documents of one company
// in turn, each under its own bounds. Driven by a stand-in reader
// (serving_reader.cpp) that speaks the reader program's protocol.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/context/tenant.hpp"
#include "src/core/reader_process.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
using core::ReaderStatus;

class WarmReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::end_idle_readers();
    core::set_reader_program_for_tests(KORVANA_SERVING_READER);
    env_.set("READER_CHILDREN", "3");
    env_.set("READER_SLOT_WAIT_MS", "600000");
    env_.set("READER_IDLE_MS", "600000");  // kept until the test ends them
  }
  void TearDown() override {
    core::end_idle_readers();
    core::set_reader_program_for_tests("");
  }

  static core::ReaderResult read(const std::string& company, std::vector<std::string> doc,
                                 core::ReaderLimits limits = {}) {
    context::TenantScope scope(company);
    doc.insert(doc.begin(), "pdf-text");
    return core::run_reader(doc, "", limits);
  }

  static bool alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }
  // Ended and not yet waited for.
  static bool ended(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
  }

  EnvGuard env_;
  TempDir dir_;
};

// Which child reads a document: the company's own warm one, never
// another company's, nor one kept under another memory limit.
TEST_F(WarmReaderTest, AWarmReaderReadsOnlyForTheCompanyItFirstReadFor) {
  env_.set("READER_CHILDREN", "5");  // all four children stay idle
  const auto a1 = read("company-a", {"echo", "a1"});
  ASSERT_EQ(a1.status, ReaderStatus::kOk) << a1.message;
  EXPECT_EQ(a1.frames, std::vector<std::string>{"a1"});
  EXPECT_EQ(a1.child_documents, 0);
  const auto a2 = read("company-a", {"echo", "a2"});
  ASSERT_EQ(a2.status, ReaderStatus::kOk) << a2.message;
  EXPECT_EQ(a2.frames, std::vector<std::string>{"a2"});
  EXPECT_EQ(a2.child_id, a1.child_id);
  EXPECT_EQ(a2.child_documents, 1);
  // Another company, while A's child waits idle: a child of its own.
  const auto b1 = read("company-b", {"echo", "b1"});
  ASSERT_EQ(b1.status, ReaderStatus::kOk) << b1.message;
  EXPECT_NE(b1.child_id, a1.child_id);
  EXPECT_EQ(b1.child_documents, 0);
  // A's own memory limit differs: not the child kept under the other.
  core::ReaderLimits smaller;
  smaller.memory_bytes = size_t{512} << 20;
  const auto a3 = read("company-a", {"echo", "a3"}, smaller);
  EXPECT_NE(a3.child_id, a1.child_id);
  EXPECT_NE(a3.child_id, b1.child_id);
  // No company set (a background job): not a company's child either.
  const auto none = read("", {"echo", "none"});
  EXPECT_NE(none.child_id, a1.child_id);
  EXPECT_NE(none.child_id, b1.child_id);
  // Each goes back to its own.
  EXPECT_EQ(read("company-b", {"echo", "b2"}).child_id, b1.child_id);
  EXPECT_EQ(read("company-a", {"echo", "a4"}).child_id, a1.child_id);
}

// A child that answered anything but a full answer reads nothing more:
// the next document of the same company gets a fresh child, which reads it.
TEST_F(WarmReaderTest, AChildThatDidNotAnswerInFullIsNeverUsedAgain) {
  struct Row {
    const char* name;
    std::vector<std::string> doc;
    std::chrono::seconds time;
    size_t output_bytes;
    ReaderStatus status;
    std::string message_part;
    // A fault may be the memory the earlier documents left taken: the
    // document is read again by a child of its own, which answers.
    bool read_again = false;
  };
  const Row rows[] = {
      {"refusal", {"refuse"}, std::chrono::seconds(600), 1 << 20, ReaderStatus::kRefused, "bound"},
      {"error", {"fail"}, std::chrono::seconds(600), 1 << 20, ReaderStatus::kFailed,
       "reader exited with 1: boom"},
      {"crash", {"crash"}, std::chrono::seconds(600), 1 << 20, ReaderStatus::kRefused,
       "SIGSEGV", true},
      {"answer too large", {"flood", "70000"}, std::chrono::seconds(600), 65536,
       ReaderStatus::kRefused, "answer larger than 65536 bytes"},
      {"wall clock passed with no CPU spent", {"hang", (dir_ / "pid").string()},
       std::chrono::seconds(1), 1 << 20, ReaderStatus::kFailed,
       "time limit of 3 s passed with 0 s of CPU"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    core::end_idle_readers();
    const auto first = read("company-a", {"echo", "first"});
    ASSERT_EQ(first.status, ReaderStatus::kOk) << first.message;
    core::ReaderLimits limits;
    limits.time = r.time;
    limits.output_bytes = r.output_bytes;
    const auto bad = read("company-a", r.doc, limits);
    EXPECT_EQ(bad.status, r.status) << bad.message;
    EXPECT_NE(bad.message.find(r.message_part), std::string::npos) << bad.message;
    EXPECT_EQ(bad.child_id == first.child_id, !r.read_again);
    EXPECT_EQ(bad.child_documents, r.read_again ? 0 : 1);
    EXPECT_FALSE(alive(first.child_id));
    const auto next = read("company-a", {"echo", "next"});
    ASSERT_EQ(next.status, ReaderStatus::kOk) << next.message;
    EXPECT_EQ(next.frames, std::vector<std::string>{"next"});
    EXPECT_NE(next.child_id, first.child_id);
    EXPECT_EQ(next.child_documents, 0);
    fs::remove(dir_ / "pid");
  }
}

// What one document leaves behind in its child does not reach the next:
// what it wrote on the error output is not the next document's error, and
// a document refused for memory in a child that had read others is read
// again by a fresh child, as a child of its own would have read it.
TEST_F(WarmReaderTest, NothingOfOneDocumentReachesTheNext) {
  const auto warned = read("company-a", {"warn", "leftover from the first document"});
  ASSERT_EQ(warned.status, ReaderStatus::kOk) << warned.message;
  const auto failed = read("company-a", {"fail"});
  EXPECT_EQ(failed.child_id, warned.child_id);
  EXPECT_EQ(failed.message, "reader exited with 1: boom");

  const auto first = read("company-a", {"echo", "first"});
  const auto again = read("company-a", {"short-of-memory-when-warm"});
  ASSERT_EQ(again.status, ReaderStatus::kOk) << again.message;
  EXPECT_EQ(again.frames, std::vector<std::string>{"read"});
  EXPECT_NE(again.child_id, first.child_id);
  EXPECT_FALSE(alive(first.child_id));
}

// An answer ends only where the child ends it: text holding the bytes of
// the end mark is text, and a child that writes past its end reads nothing
// more.
TEST_F(WarmReaderTest, AnAnswerEndsOnlyAtItsOwnEnd) {
  const std::string marks = "text" + std::string(16, '\xFF') + "text";
  const auto text = read("company-a", {"echo", marks});
  ASSERT_EQ(text.status, ReaderStatus::kOk) << text.message;
  EXPECT_EQ(text.frames, std::vector<std::string>{marks});
  const auto forged = read("company-a", {"forge"});
  EXPECT_EQ(forged.status, ReaderStatus::kFailed);
  EXPECT_EQ(forged.message, "malformed reader answer: bytes after its end");
  EXPECT_EQ(forged.child_id, text.child_id);
  EXPECT_FALSE(alive(text.child_id));
  const auto next = read("company-a", {"echo", "next"});
  ASSERT_EQ(next.status, ReaderStatus::kOk) << next.message;
  EXPECT_NE(next.child_id, text.child_id);
  // Bytes that come after an answer was taken, while the child is idle.
  const fs::path go = dir_ / "go";
  const auto late = read("company-a", {"late", go.string()});
  ASSERT_EQ(late.status, ReaderStatus::kOk) << late.message;
  EXPECT_EQ(late.frames, std::vector<std::string>{"real"});
  std::ofstream(go) << "";
  ASSERT_TRUE(wait_until([&] { return !fs::exists(go); }));
  const auto after = read("company-a", {"echo", "after"});
  ASSERT_EQ(after.status, ReaderStatus::kOk) << after.message;
  EXPECT_EQ(after.frames, std::vector<std::string>{"after"});
  EXPECT_NE(after.child_id, late.child_id);
  EXPECT_FALSE(alive(late.child_id));
}

// A child killed from outside: while idle, the next document gets a fresh
// child and is read; while reading, that document is a failure a later
// read may not meet (transient), and the next one gets a fresh child.
TEST_F(WarmReaderTest, AChildKilledFromOutsideIsReplaced) {
  const auto idle = read("company-a", {"echo", "one"});
  ASSERT_EQ(idle.status, ReaderStatus::kOk) << idle.message;
  ASSERT_EQ(::kill(static_cast<pid_t>(idle.child_id), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return ended(idle.child_id); }));
  const auto after_idle = read("company-a", {"echo", "two"});
  ASSERT_EQ(after_idle.status, ReaderStatus::kOk) << after_idle.message;
  EXPECT_NE(after_idle.child_id, idle.child_id);

  const fs::path pid_file = dir_ / "hanging";
  auto hanging = std::async(std::launch::async, [&] {
    return read("company-a", {"hang", pid_file.string()});
  });
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }));
  long pid = 0;
  std::ifstream(pid_file) >> pid;
  EXPECT_EQ(pid, after_idle.child_id);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  const auto killed = hanging.get();
  EXPECT_EQ(killed.status, ReaderStatus::kFailed);
  EXPECT_TRUE(killed.transient);
  EXPECT_EQ(killed.message, "reader ended by signal 9 (SIGKILL)");
  const auto next = read("company-a", {"echo", "three"});
  ASSERT_EQ(next.status, ReaderStatus::kOk) << next.message;
  EXPECT_NE(next.child_id, pid);
}

// The bounds are the document's own, for the 2nd and the 12th document of
// a child alike: the eleven documents before the 12th used more wall clock,
// CPU time and answer bytes together than one document may, and the
// document that passes its bound alone is refused. Each earlier document
// burns a tenth of the limit, so a machine ten times slower than usual
// still answers it in time.
TEST_F(WarmReaderTest, EachDocumentOfAWarmChildHasItsOwnBounds) {
  const auto time = std::chrono::duration_cast<std::chrono::seconds>(scaled(std::chrono::seconds(2)));
  const std::string tenth_of_time = std::to_string(time.count() * 1000 / 10);
  struct Row {
    const char* name;
    std::vector<std::string> before;  // each earlier document
    std::vector<std::string> last;
    std::string message_part;
    ReaderStatus status;
  };
  // A document that hangs without spending CPU passes its wall clock: a
  // transient failure (its clock measured the machine), its own all the same.
  const Row rows[] = {
      {"wall clock", {"nap", tenth_of_time}, {"hang", (dir_ / "pid").string()},
       "passed with 0 s of CPU", ReaderStatus::kFailed},
      {"CPU time", {"burn", tenth_of_time}, {"spin"}, " limit of", ReaderStatus::kRefused},
      {"answer size", {"flood", "40000"}, {"flood", "70000"}, "answer larger than 65536 bytes",
       ReaderStatus::kRefused},
  };
  for (const Row& r : rows)
    for (const int nth : {2, 12}) {
      SCOPED_TRACE(std::string(r.name) + ", document " + std::to_string(nth));
      core::end_idle_readers();
      core::ReaderLimits limits;
      limits.time = time;
      limits.output_bytes = 65536;
      long child = 0;
      for (int i = 1; i < nth; ++i) {
        const auto ok = read("company-a", r.before, limits);
        ASSERT_EQ(ok.status, ReaderStatus::kOk) << ok.message;
        if (i == 1) child = ok.child_id;
        EXPECT_EQ(ok.child_id, child);
      }
      const auto last = read("company-a", r.last, limits);
      EXPECT_EQ(last.status, r.status) << last.message;
      EXPECT_EQ(last.transient, r.status == ReaderStatus::kFailed) << last.message;
      EXPECT_NE(last.message.find(r.message_part), std::string::npos) << last.message;
      EXPECT_EQ(last.child_id, child);
      EXPECT_EQ(last.child_documents, nth - 1);
      fs::remove(dir_ / "pid");
    }
}

// Ten documents of two companies at once: B's five come first and take
// the text readers' share (all slots but one); A's five wait. Each slot
// freed goes to the company with a document waiting that holds fewest, no
// slot stays free while a document waits, idle warm children hold no slot,
// and no child reads for both companies.
TEST_F(WarmReaderTest, TenDocumentsOfTwoCompaniesAtOnceKeepTheSlotsFair) {
  env_.set("READER_CHILDREN", "5");
  const fs::path held = dir_ / "held";
  fs::create_directories(held);
  std::vector<std::future<core::ReaderResult>> reads;
  std::vector<std::string> company_of;
  auto start = [&](const std::string& company) {
    company_of.push_back(company);
    reads.push_back(std::async(std::launch::async, [=] {
      // Held as long as the test takes to let it go.
      core::ReaderLimits limits;
      limits.time = std::chrono::seconds(3600);
      return read(company, {"hold", held.string(), company}, limits);
    }));
  };
  // However the test ends, every held document is let go before the reads
  // are waited for.
  struct LetAllGo {
    fs::path stop;
    ~LetAllGo() { std::ofstream(stop) << ""; }
  } let_all_go{held / "stop"};
  auto holders = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(held)) out.insert(e.path().filename().string());
    return out;
  };
  auto done = [&] {
    int n = 0;
    for (auto& r : reads) n += r.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return n;
  };
  // Every document not done either holds its slot or waits for one.
  auto settle = [&] {
    return wait_until([&] {
      return static_cast<int>(holders().size()) + core::reader_slots_waiting() ==
             static_cast<int>(reads.size()) - done();
    });
  };
  auto count = [](const std::set<std::string>& in, const std::string& company) {
    int n = 0;
    for (const auto& h : in) n += h.starts_with(company + "-") ? 1 : 0;
    return n;
  };
  for (int i = 0; i < 5; ++i) start("company-b");
  ASSERT_TRUE(wait_until([&] { return count(holders(), "company-b") == 4; }));
  ASSERT_TRUE(settle());
  for (int i = 0; i < 5; ++i) start("company-a");
  ASSERT_TRUE(settle());
  std::map<std::string, int> left = {{"company-a", 5}, {"company-b", 5}};
  for (int released = 0; released < 10; ++released) {
    const auto before = holders();
    ASSERT_FALSE(before.empty());
    // Let go of one document of the company holding most.
    const std::string most =
        count(before, "company-a") >= count(before, "company-b") ? "company-a" : "company-b";
    std::string let_go;
    for (const auto& h : before)
      if (h.starts_with(most + "-")) let_go = h;
    fs::remove(held / let_go);
    --left[most];
    ASSERT_TRUE(wait_until([&] { return done() == released + 1; }));
    auto remaining = before;
    remaining.erase(let_go);
    // Who was waiting, and how many each held, once the slot was free.
    std::map<std::string, int> waiting, holding;
    for (const auto& [company, n] : left) {
      holding[company] = count(remaining, company);
      waiting[company] = n - holding[company];
    }
    auto gained = [&] {
      std::vector<std::string> out;
      for (const auto& h : holders())
        if (!remaining.contains(h)) out.push_back(h);
      return out;
    };
    if (waiting["company-a"] + waiting["company-b"] == 0) {
      ASSERT_TRUE(settle());
      EXPECT_TRUE(gained().empty());
      continue;
    }
    // The freed slot is taken (the guard fails a slot left free).
    ASSERT_TRUE(wait_until([&] { return !gained().empty(); }));
    ASSERT_TRUE(settle());
    ASSERT_EQ(gained().size(), 1u);
    const std::string got = gained()[0];
    const std::string winner = got.substr(0, got.rfind('-'));
    for (const auto& [company, n] : waiting)
      if (n > 0) {
        EXPECT_LE(holding[winner], holding[company]) << winner << " got the slot over " << company;
      }
  }
  std::map<long, std::set<std::string>> companies_of_child;
  for (size_t i = 0; i < reads.size(); ++i) {
    const auto r = reads[i].get();
    ASSERT_EQ(r.status, ReaderStatus::kOk) << r.message;
    companies_of_child[r.child_id].insert(company_of[i]);
  }
  EXPECT_LT(companies_of_child.size(), 10u);  // children were used again
  for (const auto& [child, companies] : companies_of_child)
    EXPECT_EQ(companies.size(), 1u) << "child " << child;
  // Idle children hold no slot: a company alone takes all but one at once.
  EXPECT_GT(core::idle_readers(), 0);
  env_.set("READER_SLOT_WAIT_MS", "0");
  context::TenantScope scope("company-c");
  std::vector<std::unique_ptr<core::ReaderSlot>> slots;
  for (int i = 0; i < 4; ++i) slots.push_back(std::make_unique<core::ReaderSlot>("pdf-text"));
}

// A child reads kReaderDocumentsPerChild documents at most; the next gets a
// fresh one.
TEST_F(WarmReaderTest, AChildEndsAfterItsLastDocument) {
  const auto first = read("company-a", {"echo", "0"});
  for (int i = 1; i < core::kReaderDocumentsPerChild; ++i) {
    const auto r = read("company-a", {"echo", std::to_string(i)});
    ASSERT_EQ(r.child_id, first.child_id) << i;
    ASSERT_EQ(r.child_documents, i);
  }
  EXPECT_FALSE(alive(first.child_id));
  const auto next = read("company-a", {"echo", "next"});
  EXPECT_NE(next.child_id, first.child_id);
  EXPECT_EQ(next.child_documents, 0);
}

// Idle children end after READER_IDLE_MS, and at most READER_CHILDREN wait
// at once; with no idle time none is kept.
TEST_F(WarmReaderTest, IdleChildrenGoAway) {
  env_.set("READER_IDLE_MS", "20");
  const auto r = read("company-a", {"echo", "x"});
  ASSERT_EQ(r.status, ReaderStatus::kOk) << r.message;
  ASSERT_TRUE(wait_until([&] { return core::idle_readers() == 0 && !alive(r.child_id); }));

  // A child kept with a shorter idle time than one already waiting ends
  // first.
  env_.set("READER_IDLE_MS", "600000");
  const auto long_idle = read("company-a", {"echo", "x"});
  env_.set("READER_IDLE_MS", "20");
  const auto short_idle = read("company-b", {"echo", "x"});
  ASSERT_TRUE(wait_until([&] { return !alive(short_idle.child_id); }));
  EXPECT_TRUE(alive(long_idle.child_id));
  EXPECT_EQ(core::idle_readers(), 1);
  core::end_idle_readers();

  env_.set("READER_IDLE_MS", "600000");
  std::vector<long> children;
  for (const char* company : {"a", "b", "c", "d", "e"})
    children.push_back(read(company, {"echo", "x"}).child_id);
  EXPECT_EQ(core::idle_readers(), 3);
  // The longest idle went first.
  EXPECT_FALSE(alive(children[0]));
  EXPECT_FALSE(alive(children[1]));
  EXPECT_TRUE(alive(children[4]));

  core::end_idle_readers();
  env_.set("READER_IDLE_MS", "0");
  const auto unkept = read("company-a", {"echo", "x"});
  EXPECT_EQ(unkept.status, ReaderStatus::kOk);
  EXPECT_EQ(core::idle_readers(), 0);
  EXPECT_FALSE(alive(unkept.child_id));
}

}  // namespace
}  // namespace korvana::testing
