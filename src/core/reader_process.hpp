// Readers of outside documents that run apart from the program: the reader
// executable (ai-korvana-reader, built beside ai-korvana) holds the heavy
// libraries (MuPDF, tesseract, the MIME parser), so the program itself never
// loads them, and a document that makes a library recurse or allocate
// without end costs only that child. Each child runs under an address-space
// limit, a CPU limit and a wall-clock limit; at most READER_CHILDREN
// (default kReaderChildren) run at once, and neither one company nor one
// kind of reader (reader_kind: "ocr", "pdf-text", "mail") takes every one
// of them. A reader not free within READER_SLOT_WAIT_MS (default
// 10 s, not counted in the document's own limit) raises core::Overloaded.
//
//   ReaderResult r = run_reader({"pdf-text", path, "30"}, "", ReaderLimits{});
//   if (r.status == ReaderStatus::kOk) use(r.frames);
//
// The child answers on standard output with frames (see put_frame): on exit
// status 0 the result, on kReaderExitRefused one frame naming the bound that
// refused the input, on kReaderExitUnreadable one frame saying why the
// input is no readable document of the command's kind (damaged, locked by
// a password, another kind of file). A limit that ends the child (CPU time, answer size, a
// fault under the address-space limit, its wall clock once it spent 90 % of
// its CPU time) is a refusal too: it would end the same way for the same
// input. Anything else (another status, another signal such as a kill from
// outside, a wall clock that passed while the reader used less CPU, a
// malformed answer) is a failure, which a later read may not meet; a wall
// clock or a kill from outside is marked transient.
//
// Warm readers: a child of a command that reads many small documents
// (reader_serves_several: "pdf-text") is kept after a document it answered
// in full and reads the next document of the same company, kind, program
// and memory limit, so a document no longer pays for a process start. Each
// document keeps its own bounds: the wall clock from its start, the CPU
// time it uses (the child's CPU limit is raised by the document's time
// before each one), the size of its answer. A child that answered anything
// but a full answer (a refusal, an error, a limit, a crash, a kill from
// outside) is ended and never used again, and a document refused for its
// memory in a child that had read others before is read again in a fresh
// one. A warm child never reads for another company. An idle child holds
// no slot and ends after READER_IDLE_MS (default kReaderIdleMs; 0 keeps
// none), after kReaderDocumentsPerChild documents, or when more than
// READER_CHILDREN are idle (the longest idle goes first).
//
// A child never outlives this process: it is told the parent's id, asks the
// kernel for SIGKILL when its parent goes (PR_SET_PDEATHSIG), and ends at
// once if the parent was already gone before it asked. The signal follows
// the thread that started the child; run_reader starts it from the calling
// thread, which waits for the child and so outlives it (a warm child from
// a thread that lives as long as the process).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::core {

inline constexpr int kReaderExitRefused = 3;
inline constexpr int kReaderExitUnreadable = 4;
// The frame of an unreadable document locked by a password.
inline constexpr std::string_view kReaderLockedDocument = "locked by a password";
// The frame of a document that opened only as damaged (rebuilt, or its
// content would not decode) and gave no text.
inline constexpr std::string_view kReaderDamagedDocument = "damaged and without text";
inline constexpr int kReaderChildren = 3;
inline constexpr long long kReaderIdleMs = 3000;
inline constexpr int kReaderDocumentsPerChild = 100;

// A reader's wall clock is this many times its CPU time.
inline constexpr int kReaderWallClockFactor = 3;

struct ReaderLimits {
  size_t memory_bytes = size_t{1} << 30;  // address space of the child
  // Its CPU time; its wall clock is kReaderWallClockFactor times this.
  std::chrono::seconds time{30};
  size_t output_bytes = size_t{256} << 20;
};

// The wall clock of a document read under `limits`.
std::chrono::seconds reader_wall_clock(const ReaderLimits& limits);
// Whether a reader whose wall clock passed had spent its document's CPU
// time (90 % of it): refused; below that the clock measured the machine,
// and the read is a transient failure.
bool reader_spent_its_cpu(double cpu_seconds, const ReaderLimits& limits);

// Where one frame of an answer written to a file lies in it.
struct ReaderFrameSpan {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// kUnreadable: the input is no document the command can read; reading it
// again ends the same way.
enum class ReaderStatus { kOk, kRefused, kFailed, kUnreadable };

struct ReaderResult {
  ReaderStatus status = ReaderStatus::kFailed;
  // kOk: the child's answer. kRefused with `cut`: the whole frames it had
  // answered when its time or CPU limit ended it (a reader that answers
  // page by page leaves the pages it read).
  std::vector<std::string> frames;
  // run_reader_spooled: the frames' places in the answer file instead
  // (`frames` stays empty).
  std::vector<ReaderFrameSpan> spans;
  bool cut = false;  // ended by its time or CPU limit
  std::string message;              // kRefused, kFailed, kUnreadable: why
  // kFailed for a reason outside the input (the child killed from outside,
  // no reader free in time): a later read may succeed.
  bool transient = false;
  // A transient failure that measured the machine, not the document: its
  // wall clock passed while the reader used little CPU. A caller that
  // refuses a document after repeated failures never counts these.
  bool busy = false;
  // The child's peak resident memory as the kernel counts it: for a child
  // of its own it includes this process's resident size at the moment the
  // child was started; for a warm child, its peak during this document.
  long peak_rss_kb = 0;
  // The child that read it, and how many documents it had read before
  // (above 0 for a warm child).
  long child_id = 0;
  int child_documents = 0;
};

// Runs the reader with `args` (the command first), `input` on its standard
// input, for the current company. Never throws for anything the child does;
// throws core::Overloaded when no reader is free in time, std::runtime_error
// when no child can be started (no reader program, no process).
ReaderResult run_reader(const std::vector<std::string>& args, std::string_view input,
                        const ReaderLimits& limits);

// run_reader for a document held whole that may be as large as a mail
// may be, without the program holding it twice: `input` is freed once the
// child has read it all, before its answer is read, and the answer is
// written to `answer_fd` (a file open for reading and writing, empty) as
// it arrives, never held whole. On kOk (and on a cut) `spans` places each
// whole frame in that file; a refusal's or a failure's message is read
// back from it. Always a child of its own (never a warm one).
ReaderResult run_reader_spooled(const std::vector<std::string>& args, std::string&& input,
                                const ReaderLimits& limits, int answer_fd);
// The bytes of one frame of an answer file (throws std::runtime_error
// when they cannot be read).
std::string read_answer_frame(int answer_fd, const ReaderFrameSpan& span);

// A file of the build named `name`: beside the running executable, else
// (test programs in the build tree) in a folder at most two above it.
// Empty when none is found.
std::filesystem::path find_beside_program(std::string_view name);

// The kind of work a reader command is, for the slots' shares: "ocr" (pages
// drawn or recognised), "mail" (MIME), else the command ("pdf-text").
std::string reader_kind(std::string_view command);

// Whether a reader of `command` is kept warm for the next document.
bool reader_serves_several(std::string_view command);
// READER_IDLE_MS: how long a warm reader waits for its next document.
std::chrono::milliseconds reader_idle_time();
// Warm readers waiting now; end_idle_readers ends them all at once.
int idle_readers();
void end_idle_readers();

// The settings of the shared slots, read at each run.
int reader_slot_total();
std::chrono::milliseconds reader_slot_wait();

// The detail of the 503 a route answers when no reader was free (or one
// was ended from outside): a busy server, not a fault of the document.
inline constexpr const char* kReaderBusyDetail = "文档读取繁忙，请稍后重试";

// One of the shared reader slots, held while alive, for the current company
// and a kind of work (run_reader takes one per child; the Word converter
// takes one per conversion). Throws core::Overloaded (kReaderBusyDetail)
// when none is free within reader_slot_wait().
class ReaderSlot {
 public:
  explicit ReaderSlot(std::string kind);
  ~ReaderSlot();
  ReaderSlot(const ReaderSlot&) = delete;
  ReaderSlot& operator=(const ReaderSlot&) = delete;

 private:
  std::string company_;
  std::string kind_;
};

// Readers waiting for a slot now (all companies and kinds).
int reader_slots_waiting();

// A server of many companies (remote mode): a company already holding a
// slot of a kind does not take that kind's last free slot. Off (one
// company's server): the shares above alone.
void set_reader_slots_for_many_companies(bool many);

// The reader program (find_beside_program, or the test seam's).
std::filesystem::path reader_program();
// Test seam: a fixed reader program ("" restores the lookup).
void set_reader_program_for_tests(std::filesystem::path program);

// Frames: an 8-byte little-endian length, then the bytes.
void put_frame(std::string& out, std::string_view bytes);
// Throws std::runtime_error on a truncated frame.
std::vector<std::string> split_frames(std::string_view bytes);

// Child side: applies the limits the parent put before the command
// ("--parent <pid> --memory <bytes> --seconds <n>", each optional, in this
// order) and removes them from `args`. With a parent id it asks for SIGKILL
// when the parent ends, and kills itself at once when its parent is no
// longer that process (the parent ended before it asked).
void apply_reader_limits(std::vector<std::string>& args);

// Child side, for a warm reader (started with "--serve" after the
// limits): reads requests on standard input, each the frames of its
// argument count, its arguments and its input, runs each with `run` and
// answers its frames followed by kReaderEndOfAnswer. Returns at the end of
// its input (0), or with the status of the first document that was not
// answered in full, after its frames.
using ReaderCommand =
    std::function<int(const std::vector<std::string>& args, const std::string& input, std::string& out)>;
int serve_reader_requests(const ReaderCommand& run);
// Child side: writes `bytes` whole on standard output (throws
// std::runtime_error when it cannot).
void write_answer(std::string_view bytes);
// Ends a warm reader's answer: a frame length no answer has.
inline constexpr uint64_t kReaderEndOfAnswer = ~uint64_t{0};

// Child side: ends this process with SIGKILL when its parent ends, and at
// once when its parent is no longer `parent` (already gone).
void die_with_parent(long long parent);

}  // namespace korvana::core
