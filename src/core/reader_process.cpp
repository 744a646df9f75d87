#include "src/core/reader_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <thread>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/child_descriptors.hpp"
#include "src/core/env.hpp"

namespace korvana::core {
namespace fs = std::filesystem;
namespace {

constexpr const char* kReaderProgramName = "ai-korvana-reader";
// How far above the running executable the build tree's reader may be
// (test programs live in <build>/tests/<area>/).
constexpr int kReaderSearchDepth = 2;
constexpr size_t kReaderErrorTail = 600;

std::mutex& reader_mutex() {
  static std::mutex m;
  return m;
}
fs::path& reader_program_override() {
  static fs::path p;
  return p;
}

std::atomic<bool>& reader_slots_per_company() {
  static std::atomic<bool> on{false};
  return on;
}

// The children alive at once, shared fairly: one company never holds every
// slot (another company's document still finds one), and one kind of work
// (OCR, PDF text, mail) never holds every slot either (mail is read while
// OCR runs). While another company waits, a company holding more than half
// the slots gets no further one, and a free slot goes to the waiting
// company holding fewest (among those its kind's share lets in): a company
// with fifty scans queued does not take every slot that frees up. With
// nobody else waiting, a company alone keeps all but one slot.
class ReaderSlots {
 public:
  struct Key {
    std::string company, kind;
  };
  bool acquire(const Key& key, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    const auto it = waiting_.insert({key.company, key.kind});
    const bool got = cv_.wait_until(lock, deadline, [&] { return free_for(key); });
    waiting_.erase(it);
    if (got) {
      ++used_;
      ++by_company_[key.company];
      ++by_kind_[key.kind];
      ++by_company_kind_[{key.company, key.kind}];
    }
    lock.unlock();
    // A waiter gone may let another in.
    cv_.notify_all();
    return got;
  }
  void release(const Key& key) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      --used_;
      if (--by_company_[key.company] == 0) by_company_.erase(key.company);
      if (--by_kind_[key.kind] == 0) by_kind_.erase(key.kind);
      if (--by_company_kind_[{key.company, key.kind}] == 0)
        by_company_kind_.erase({key.company, key.kind});
    }
    // Waiters differ in what they may take: all look again.
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(waiting_.size());
  }

 private:
  int held(const std::map<std::string, int>& by, const std::string& name) const {
    const auto it = by.find(name);
    return it == by.end() ? 0 : it->second;
  }
  // Called under the lock.
  bool free_for(const Key& key) const {
    const int total = reader_slot_total();
    // With one slot there is nothing to share.
    const int share = total > 1 ? total - 1 : 1;
    if (used_ >= total || held(by_kind_, key.kind) >= share) return false;
    // On a server of many companies, a company already reading a kind of
    // work leaves that kind's last free slot to another company (one
    // company's long OCR reads never hold every OCR slot).
    if (reader_slots_per_company().load()) {
      const auto mine_of_kind = by_company_kind_.find({key.company, key.kind});
      const int left = std::min(total - used_, share - held(by_kind_, key.kind));
      if (mine_of_kind != by_company_kind_.end() && mine_of_kind->second > 0 && left <= 1)
        return false;
    }
    const int mine = held(by_company_, key.company);
    // Other companies waiting that could take a slot now.
    int fewest = mine;
    bool others = false;
    for (const auto& [company, kind] : waiting_) {
      if (company == key.company || held(by_kind_, kind) >= share) continue;
      others = true;
      fewest = std::min(fewest, held(by_company_, company));
    }
    if (!others) return mine < share;
    const int half = std::max(1, total / 2);
    return mine <= half && mine < share && mine <= fewest;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int used_ = 0;
  std::map<std::string, int> by_company_;
  std::map<std::string, int> by_kind_;
  std::map<std::pair<std::string, std::string>, int> by_company_kind_;
  std::multiset<std::pair<std::string, std::string>> waiting_;  // (company, kind)
};

ReaderSlots& reader_slots() {
  static ReaderSlots slots;
  return slots;
}

class ReaderFd {
 public:
  ReaderFd() = default;
  explicit ReaderFd(int fd) : fd_(fd) {}
  ReaderFd(ReaderFd&& other) noexcept : fd_(other.release()) {}
  ReaderFd& operator=(ReaderFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~ReaderFd() { reset(); }
  ReaderFd(const ReaderFd&) = delete;
  ReaderFd& operator=(const ReaderFd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Both ends close on exec, so a child started by another thread at the same
// moment never holds them.
void reader_pipe(ReaderFd& read_end, ReaderFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
}

fs::path reader_find_program() {
  {
    std::lock_guard<std::mutex> lock(reader_mutex());
    if (!reader_program_override().empty()) return reader_program_override();
  }
  return find_beside_program(kReaderProgramName);
}

std::string reader_tail(const std::string& s) {
  return s.size() <= kReaderErrorTail ? s : s.substr(s.size() - kReaderErrorTail);
}

struct ReaderChild {
  pid_t pid = -1;
  ReaderFd in, out, err;
};

// `warm`: a child that reads several documents (args {"--serve"}); its CPU
// limit is set per document, and its error output is read without waiting.
ReaderChild reader_spawn(const fs::path& program, const std::vector<std::string>& args,
                         const ReaderLimits& limits, bool warm) {
  ReaderFd in_read, in_write, out_read, out_write, err_read, err_write;
  // The input goes through a socket, so a child that stops reading is a
  // failed send (MSG_NOSIGNAL), never a SIGPIPE in whatever program runs us.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw std::runtime_error("socketpair failed");
  in_write.reset(sv[0]);
  in_read.reset(sv[1]);
  ::shutdown(sv[0], SHUT_RD);
  reader_pipe(out_read, out_write);
  reader_pipe(err_read, err_write);

  // The child dies with this process (die_with_parent). The signal follows
  // the thread that starts it: this one, which waits for the child.
  std::vector<std::string> argv_s = {program.string(), "--parent", std::to_string(::getpid()),
                                     "--memory",
                                     std::to_string(limits.memory_bytes), "--seconds",
                                     std::to_string(warm ? 0 : limits.time.count())};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // One thread and one malloc arena: the address-space limit then measures
  // the document, not the thread pools of the libraries.
  const std::vector<std::pair<std::string, std::string>> set = {{"OMP_THREAD_LIMIT", "1"},
                                                                {"MALLOC_ARENA_MAX", "1"}};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  add_close_inherited(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  ReaderChild child;
  // Only the listed variables: a reader holds none of the server's secrets.
  int rc = spawn_document_child(&child.pid, argv_s, &actions, &attr, DocumentChild::kReader, set);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  child.in.reset(in_write.release());
  child.out.reset(out_read.release());
  child.err.reset(err_read.release());
  if (warm) ::fcntl(child.err.get(), F_SETFL, O_NONBLOCK);
  return child;
}

}  // namespace

void put_frame(std::string& out, std::string_view bytes) {
  uint64_t n = bytes.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(bytes);
}

namespace {

// The frames of `bytes`; a truncated last frame throws, or with
// `whole_only` is left out (an answer cut off while it was written).
std::vector<std::string> reader_frames(std::string_view bytes, bool whole_only) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < 8) {
      if (whole_only) break;
      throw std::runtime_error("truncated frame length");
    }
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i)
      n |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[pos + i])) << (8 * i);
    pos += 8;
    if (n > bytes.size() - pos) {
      if (whole_only) break;
      throw std::runtime_error("truncated frame");
    }
    out.emplace_back(bytes.substr(pos, n));
    pos += n;
  }
  return out;
}

}  // namespace

std::vector<std::string> split_frames(std::string_view bytes) { return reader_frames(bytes, false); }

std::string read_answer_frame(int answer_fd, const ReaderFrameSpan& span) {
  std::string out(span.size, '\0');
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t r = ::pread(answer_fd, out.data() + done, out.size() - done,
                              static_cast<off_t>(span.offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("reader answer file not read");
    done += static_cast<size_t>(r);
  }
  return out;
}

namespace {

// The frames of an answer file of `size` bytes, placed by their lengths
// alone (no frame is read); a truncated last frame throws, or with
// `whole_only` is left out.
std::vector<ReaderFrameSpan> reader_file_spans(int fd, uint64_t size, bool whole_only) {
  std::vector<ReaderFrameSpan> out;
  uint64_t pos = 0;
  while (pos < size) {
    if (size - pos < 8) {
      if (whole_only) break;
      throw std::runtime_error("truncated frame length");
    }
    const std::string len = read_answer_frame(fd, {pos, 8});
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i)
      n |= static_cast<uint64_t>(static_cast<unsigned char>(len[i])) << (8 * i);
    pos += 8;
    if (n > size - pos) {
      if (whole_only) break;
      throw std::runtime_error("truncated frame");
    }
    out.push_back({pos, n});
    pos += n;
  }
  return out;
}

}  // namespace

fs::path find_beside_program(std::string_view name) {
  std::error_code ec;
  fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return {};
  for (int up = 0; up <= kReaderSearchDepth && !dir.empty(); ++up) {
    fs::path candidate = dir / name;
    if (fs::exists(candidate, ec)) return candidate;
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return {};
}

fs::path reader_program() { return reader_find_program(); }

void set_reader_program_for_tests(fs::path program) {
  std::lock_guard<std::mutex> lock(reader_mutex());
  reader_program_override() = std::move(program);
}

int reader_slot_total() {
  return static_cast<int>(std::clamp<long long>(env::get_int("READER_CHILDREN", kReaderChildren), 1, 64));
}

std::chrono::milliseconds reader_slot_wait() {
  const long long ms = env::get_int("READER_SLOT_WAIT_MS", 10000);
  return std::chrono::milliseconds(std::clamp<long long>(ms, 0, 600000));
}

std::string reader_kind(std::string_view command) {
  if (command == "mime") return "mail";
  // Pages drawn or recognised: the slow work a scanned document brings.
  if (command.starts_with("ocr-") || command == "pdf-ocr" || command == "pdf-render") return "ocr";
  return std::string(command);  // "pdf-text"
}

ReaderSlot::ReaderSlot(std::string kind)
    : company_(context::current_tenant()), kind_(std::move(kind)) {
  const auto wait = reader_slot_wait();
  if (!reader_slots().acquire({company_, kind_}, std::chrono::steady_clock::now() + wait))
    throw Overloaded(kReaderBusyDetail);  // no reader free within the slot wait
}

ReaderSlot::~ReaderSlot() { reader_slots().release({company_, kind_}); }

int reader_slots_waiting() { return reader_slots().waiting(); }

void set_reader_slots_for_many_companies(bool many) { reader_slots_per_company() = many; }

namespace {

std::chrono::steady_clock::time_point reader_now() { return std::chrono::steady_clock::now(); }

// What passed between the parent and a child for one document.
struct ReaderExchange {
  std::string out, err;
  bool timed_out = false, too_long = false;
  // A warm child's answer: its end mark was seen after `answer_end` bytes;
  // `trailing`: bytes followed the mark.
  bool answered = false, trailing = false;
  size_t answer_end = 0;
  // A spooled exchange: the answer goes to this file instead of `out`
  // (`out_bytes` so far), and the input is this string, freed once sent.
  int out_fd = -1;
  uint64_t out_bytes = 0;
  std::string* owned_input = nullptr;
  size_t answer_size() const { return out_fd >= 0 ? out_bytes : out.size(); }
};

// Appends answer bytes to the exchange's answer: its file, or `out`.
void reader_take_answer(ReaderExchange& x, const char* bytes, size_t n) {
  if (x.out_fd < 0) {
    x.out.append(bytes, n);
    return;
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(x.out_fd, bytes + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw std::runtime_error("reader answer not written to its file");
    done += static_cast<size_t>(w);
  }
  x.out_bytes += n;
}

// The input of a spooled exchange is freed as soon as the child has it
// all (or will read no more of it).
void reader_input_sent(ReaderExchange& x) {
  if (x.owned_input) std::string().swap(*x.owned_input);
}

// Sends `to_send` and reads the answer until the child ends its output
// (or, `warm`, until its end mark), the deadline passes or the answer
// grows past its bound. A one-time child's input ends after `to_send`; a
// warm child's stays open for its next document.
ReaderExchange reader_exchange(ReaderChild& child, std::string_view to_send, bool warm,
                               const ReaderLimits& limits,
                               std::chrono::steady_clock::time_point deadline,
                               ReaderExchange x = {}) {
  size_t written = 0, scanned = 0;
  if (to_send.empty() && !warm) {
    child.in.reset();
    reader_input_sent(x);
  }
  char buf[65536];
  while (child.out.get() >= 0 || child.err.get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - reader_now());
    if (left.count() <= 0) {
      x.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    const bool sending = child.in.get() >= 0 && written < to_send.size();
    if (sending) fds[n++] = {child.in.get(), POLLOUT, 0};
    if (child.out.get() >= 0) fds[n++] = {child.out.get(), POLLIN, 0};
    if (child.err.get() >= 0) fds[n++] = {child.err.get(), POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(
                                                        left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (sending && fd == child.in.get()) {
        ssize_t w = ::send(fd, to_send.data() + written, to_send.size() - written,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) child.in.reset();  // child stopped reading
        if (written == to_send.size() && !warm) child.in.reset();
        if (child.in.get() < 0) reader_input_sent(x);
        continue;
      }
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      bool is_out = fd == child.out.get();
      if (r <= 0) {
        (is_out ? child.out : child.err).reset();
        continue;
      }
      if (is_out)
        reader_take_answer(x, buf, static_cast<size_t>(r));
      else
        x.err.append(buf, static_cast<size_t>(r));
      if (!is_out && x.err.size() > 4 * kReaderErrorTail) x.err = reader_tail(x.err);
      if (!is_out || !warm) continue;
      // Whole frames are stepped over; a length no frame has ends the answer.
      while (x.out.size() - scanned >= 8) {
        uint64_t len = 0;
        for (int b = 0; b < 8; ++b)
          len |= static_cast<uint64_t>(static_cast<unsigned char>(x.out[scanned + b])) << (8 * b);
        if (len == kReaderEndOfAnswer) {
          x.answered = true;
          x.answer_end = scanned;
          x.trailing = x.out.size() > scanned + 8;
          break;
        }
        if (len > x.out.size() - scanned - 8) break;
        scanned += 8 + static_cast<size_t>(len);
      }
    }
    const size_t answer = x.answered ? x.answer_end : x.answer_size();
    if (answer > limits.output_bytes) x.too_long = true;
    if (x.too_long || x.answered) break;
  }
  return x;
}

}  // namespace

std::chrono::seconds reader_wall_clock(const ReaderLimits& limits) {
  return limits.time * kReaderWallClockFactor;
}

bool reader_spent_its_cpu(double cpu_seconds, const ReaderLimits& limits) {
  return cpu_seconds >= 0.9 * static_cast<double>(limits.time.count());
}

namespace {

double reader_cpu_seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The answer of a child that ended (or was ended for a limit): waits for
// it. `cpu_before`: the CPU time a warm child had used before this
// document.
ReaderResult reader_ended(ReaderChild& child, ReaderExchange& x, const ReaderLimits& limits,
                          double cpu_before) {
  ReaderResult result;
  result.child_id = child.pid;
  child.in.reset();
  if (x.timed_out || x.too_long) ::kill(child.pid, SIGKILL);
  child.err.reset();
  int status = 0;
  rusage usage{};
  while (::wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  child.pid = -1;
  char buf[65536];
  // What a child ended by its time limit had written and we had not read
  // yet: the pipe's writer is gone, so this ends.
  if (x.timed_out)
    while (child.out.get() >= 0 && x.answer_size() <= limits.output_bytes) {
      const ssize_t r = ::read(child.out.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      reader_take_answer(x, buf, static_cast<size_t>(r));
    }
  child.out.reset();
  result.peak_rss_kb = usage.ru_maxrss;
  // A child its time or CPU limit ended leaves the whole frames it answered.
  const bool spooled = x.out_fd >= 0;
  const auto keep_answered = [&] {
    result.cut = true;
    if (spooled)
      result.spans = reader_file_spans(x.out_fd, x.out_bytes, true);
    else
      result.frames = reader_frames(x.out, true);
  };
  if (x.timed_out) {
    // The wall clock measures the machine as much as the document: only a
    // document that spent nearly its CPU time in it is refused; one whose
    // reader waited (a busy machine, a stopped reader) is a failure a
    // later read may not meet.
    const double cpu = reader_cpu_seconds(usage) - cpu_before;
    result.message = "time limit of " + std::to_string(reader_wall_clock(limits).count()) +
                     " s passed";
    if (reader_spent_its_cpu(cpu, limits)) {
      result.status = ReaderStatus::kRefused;
      keep_answered();
    } else {
      result.status = ReaderStatus::kFailed;
      result.transient = true;
      result.busy = true;
      result.message += " with " + std::to_string(static_cast<long long>(cpu)) + " s of CPU";
    }
    return result;
  }
  if (x.too_long) {
    result.status = ReaderStatus::kRefused;
    result.message = "answer larger than " + std::to_string(limits.output_bytes) + " bytes";
    return result;
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    result.message = "reader ended by signal " + std::to_string(sig) + " (SIG" +
                     (abbrev ? abbrev : "?");
    const double cpu = reader_cpu_seconds(usage) - cpu_before;
    // The CPU limit sends SIGXCPU, then SIGKILL at its hard value; a kill
    // from outside (an operator, the OOM killer) comes before the child
    // used its CPU time, says nothing of the document and is a failure
    // that a later read may not meet. A fault under the address-space limit
    // is most often an allocation the limit refused: it repeats.
    const bool cpu_limit =
        sig == SIGXCPU || (sig == SIGKILL && cpu >= static_cast<double>(limits.time.count()));
    const bool fault = sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS;
    if (cpu_limit) {
      result.status = ReaderStatus::kRefused;
      result.message += ": CPU limit of " + std::to_string(limits.time.count()) + " s)";
      keep_answered();
    } else if (fault) {
      result.status = ReaderStatus::kRefused;
      result.message += ": memory limit of " + std::to_string(limits.memory_bytes >> 20) +
                        " MB or a fault)";
    } else {
      result.message += ")";
      result.transient = true;
    }
    return result;
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::vector<std::string> frames;
  std::vector<ReaderFrameSpan> spans;
  try {
    if (spooled)
      spans = reader_file_spans(x.out_fd, x.out_bytes, false);
    else
      frames = split_frames(x.out);
  } catch (const std::exception& e) {
    result.message = std::string("malformed reader answer: ") + e.what();
    return result;
  }
  // The refusal or the reason is the last frame (a reader may have
  // answered pages before it); a message, so read back short.
  const auto last_frame = [&](const char* none) -> std::string {
    if (!spooled) return frames.empty() ? none : frames.back();
    if (spans.empty()) return none;
    ReaderFrameSpan last = spans.back();
    last.size = std::min<uint64_t>(last.size, kReaderErrorTail);
    return read_answer_frame(x.out_fd, last);
  };
  if (code == 0) {
    result.status = ReaderStatus::kOk;
    result.frames = std::move(frames);
    result.spans = std::move(spans);
  } else if (code == kReaderExitRefused) {
    result.status = ReaderStatus::kRefused;
    result.message = last_frame("refused");
  } else if (code == kReaderExitUnreadable) {
    result.status = ReaderStatus::kUnreadable;
    result.message = last_frame("unreadable");
  } else {
    std::string tail = reader_tail(x.err);
    while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.pop_back();
    result.message = "reader exited with " + std::to_string(code) + (tail.empty() ? "" : ": ") +
                     tail;
  }
  return result;
}

ReaderResult reader_run_once(const fs::path& program, const std::vector<std::string>& args,
                             std::string_view input, const ReaderLimits& limits,
                             ReaderExchange spool = {}) {
  const auto deadline = reader_now() + reader_wall_clock(limits);
  ReaderChild child = reader_spawn(program, args, limits, false);
  ReaderExchange x;
  try {
    x = reader_exchange(child, input, false, limits, deadline, std::move(spool));
  } catch (const std::exception&) {
    // The answer could not be kept (its file full): the child goes.
    ::kill(child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    throw;
  }
  return reader_ended(child, x, limits, 0);
}

// ---- Warm readers.

struct WarmKey {
  std::string company, kind, program;
  size_t memory = 0;
  bool operator==(const WarmKey&) const = default;
};

struct WarmChild {
  ReaderChild child;
  WarmKey key;
  int documents = 0;  // read in full so far
  std::chrono::steady_clock::time_point idle_until;
};

void warm_end(WarmChild& c) {
  if (c.child.pid > 0) {
    ::kill(c.child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(c.child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    c.child.pid = -1;
  }
}

// The CPU seconds a child has used (-1 when they cannot be read).
double warm_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis: state is the 3rd
  // field, utime and stime the 14th and 15th.
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  int i = 3;
  for (; i <= 15 && (fields >> field); ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  if (i <= 15) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The child's peak resident kB since its peak was last reset.
long warm_peak_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Starts warm children from a thread of its own, which lives as long as
// the process: a child's parent-death signal follows the thread that
// started it, and a warm child outlives the reads of the thread that asked
// for it. The same thread ends idle children when their time is up.
class WarmReaders {
 public:
  static WarmReaders& get() {
    // Never destroyed: its thread waits on it until the process ends.
    static WarmReaders* readers = new WarmReaders;
    return *readers;
  }

  // An idle child of `key` still alive, or null.
  std::unique_ptr<WarmChild> take(const WarmKey& key) {
    for (;;) {
      std::unique_ptr<WarmChild> c;
      {
        std::lock_guard<std::mutex> lock(mu_);
        const auto it = std::find_if(idle_.begin(), idle_.end(),
                                     [&](const auto& w) { return w->key == key; });
        if (it == idle_.end()) return nullptr;
        c = std::move(*it);
        idle_.erase(it);
      }
      int status = 0;
      if (::waitpid(c->child.pid, &status, WNOHANG) != 0) {
        c->child.pid = -1;  // ended while idle (killed from outside): reaped
        continue;
      }
      // Nothing may wait on its output between documents: bytes written
      // after its last answer's end mean it does not follow the exchange.
      pollfd out{c->child.out.get(), POLLIN, 0};
      if (::poll(&out, 1, 0) == 0) return c;
      warm_end(*c);
    }
  }

  // A new warm child (throws std::runtime_error when none can be started).
  std::unique_ptr<WarmChild> start(const fs::path& program, const ReaderLimits& limits,
                                   WarmKey key) {
    struct Start {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      ReaderChild child;
      std::string error;
    };
    auto s = std::make_shared<Start>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      starts_.push_back([s, program, limits] {
        ReaderChild child;
        std::string error;
        try {
          child = reader_spawn(program, {"--serve"}, limits, true);
        } catch (const std::exception& e) {
          error = e.what();
        }
        std::lock_guard<std::mutex> lock(s->mu);
        s->child = std::move(child);
        s->error = std::move(error);
        s->done = true;
        s->cv.notify_all();
      });
    }
    cv_.notify_all();
    // A process start: short and bounded by the kernel, not by a document.
    std::unique_lock<std::mutex> lock(s->mu);
    s->cv.wait(lock, [&] { return s->done; });
    if (!s->error.empty()) throw std::runtime_error(s->error);
    auto c = std::make_unique<WarmChild>();
    c->child = std::move(s->child);
    c->key = std::move(key);
    return c;
  }

  // Keeps a child that answered in full for its next document.
  void keep(std::unique_ptr<WarmChild> c) {
    const auto idle = reader_idle_time();
    if (idle.count() <= 0 || c->documents >= kReaderDocumentsPerChild) {
      warm_end(*c);
      return;
    }
    c->idle_until = reader_now() + idle;
    std::vector<std::unique_ptr<WarmChild>> over;
    {
      std::lock_guard<std::mutex> lock(mu_);
      idle_.push_back(std::move(c));
      const size_t most = static_cast<size_t>(reader_slot_total());
      while (idle_.size() > most) {
        over.push_back(std::move(idle_.front()));
        idle_.erase(idle_.begin());
      }
    }
    cv_.notify_all();
    for (auto& o : over) warm_end(*o);
  }

  int idle() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(idle_.size());
  }

  void end_all() {
    std::vector<std::unique_ptr<WarmChild>> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(idle_);
    }
    for (auto& c : all) warm_end(*c);
  }

 private:
  // The thread serves every company and carries none.
  WarmReaders() { std::thread([this] { run(); }).detach(); }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      while (!starts_.empty()) {
        auto job = std::move(starts_.front());
        starts_.pop_front();
        lock.unlock();
        job();
        lock.lock();
      }
      const auto now = reader_now();
      std::vector<std::unique_ptr<WarmChild>> expired;
      auto next = std::chrono::steady_clock::time_point::max();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if ((*it)->idle_until <= now) {
          expired.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          next = std::min(next, (*it)->idle_until);
          ++it;
        }
      }
      if (!expired.empty()) {
        lock.unlock();
        for (auto& c : expired) warm_end(*c);
        lock.lock();
        continue;
      }
      // Any change (a start asked for, a child kept with an earlier end)
      // wakes it to look again.
      if (next == std::chrono::steady_clock::time_point::max())
        cv_.wait(lock);
      else
        cv_.wait_until(lock, next);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> starts_;
  std::vector<std::unique_ptr<WarmChild>> idle_;  // longest idle first
};

// One document read by a warm child. `reusable`: it answered in full and
// may read the next one.
ReaderResult warm_read(WarmChild& c, const std::vector<std::string>& args, std::string_view input,
                       const ReaderLimits& limits, bool& reusable) {
  reusable = false;
  const auto deadline = reader_now() + reader_wall_clock(limits);
  const pid_t pid = c.child.pid;
  // This document's CPU time: the child's limit is what it used so far
  // plus the document's time (SIGXCPU when passed).
  const double cpu_before = warm_cpu_seconds(pid);
  if (cpu_before < 0) throw std::runtime_error("CPU time unknown");
  rlimit cpu{};
  if (::prlimit(pid, RLIMIT_CPU, nullptr, &cpu) != 0) throw std::runtime_error("no CPU limit");
  const rlim_t needed =
      static_cast<rlim_t>(std::ceil(cpu_before)) + static_cast<rlim_t>(limits.time.count());
  // Under a hard limit it cannot raise (set on the program), a child that
  // used its share reads nothing more.
  if (cpu.rlim_max != RLIM_INFINITY && needed > cpu.rlim_max)
    throw std::runtime_error("CPU limit used up");
  cpu.rlim_cur = needed;
  if (::prlimit(pid, RLIMIT_CPU, &cpu, nullptr) != 0) throw std::runtime_error("no CPU limit");
  // Its peak memory from now on ("5": reset the peak resident size).
  {
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5";
  }
  // What an earlier document wrote on the error output is not this one's.
  char drop[4096];
  while (::read(c.child.err.get(), drop, sizeof drop) > 0) {
  }
  std::string request;
  put_frame(request, std::to_string(args.size()));
  for (const auto& a : args) put_frame(request, a);
  put_frame(request, input);
  ReaderExchange x = reader_exchange(c.child, request, true, limits, deadline);
  if (x.answered && !x.too_long && !x.trailing) {
    ReaderResult result;
    result.status = ReaderStatus::kOk;
    result.child_id = pid;
    result.child_documents = c.documents;
    result.peak_rss_kb = warm_peak_kb(pid);
    result.frames = split_frames(std::string_view(x.out).substr(0, x.answer_end));
    ++c.documents;
    reusable = true;
    return result;
  }
  if (x.answered) {
    // Bytes after the end mark: the child does not follow the exchange.
    x.out.resize(x.answer_end);
    if (x.trailing && !x.too_long) {
      ::kill(pid, SIGKILL);
      ReaderResult r = reader_ended(c.child, x, limits, cpu_before);
      r.status = ReaderStatus::kFailed;
      r.frames.clear();
      r.message = "malformed reader answer: bytes after its end";
      r.child_documents = c.documents;
      return r;
    }
  }
  ReaderResult r = reader_ended(c.child, x, limits, cpu_before);
  r.child_documents = c.documents;
  return r;
}

// A refusal a fresh child might not meet: memory in a child that had held
// other documents before.
bool warm_memory_refusal(const ReaderResult& r) {
  return r.status == ReaderStatus::kRefused && r.child_documents > 0 &&
         (r.message == "memory limit reached" ||
          r.message.find("memory limit of") != std::string::npos);
}

}  // namespace

bool reader_serves_several(std::string_view command) { return command == "pdf-text"; }

std::chrono::milliseconds reader_idle_time() {
  const long long ms = env::get_int("READER_IDLE_MS", kReaderIdleMs);
  return std::chrono::milliseconds(std::clamp<long long>(ms, 0, 600000));
}

int idle_readers() { return WarmReaders::get().idle(); }

void end_idle_readers() { WarmReaders::get().end_all(); }

ReaderResult run_reader(const std::vector<std::string>& args, std::string_view input,
                        const ReaderLimits& limits) {
  fs::path program = reader_find_program();
  if (program.empty())
    throw std::runtime_error(std::string(kReaderProgramName) + " not found beside the program");
  const std::string command = args.empty() ? std::string() : args.front();
  // The wait for a slot is its own short bound, not part of the document's
  // limit; a reader not obtained in it is the caller's to answer (503).
  const ReaderSlot slot(reader_kind(command));
  if (!reader_serves_several(command) || reader_idle_time().count() <= 0)
    return reader_run_once(program, args, input, limits);
  WarmReaders& warm = WarmReaders::get();
  WarmKey key{context::current_tenant(), reader_kind(command), program.string(),
              limits.memory_bytes};
  std::unique_ptr<WarmChild> c = warm.take(key);
  const bool was_warm = c != nullptr;
  if (!c) c = warm.start(program, limits, key);
  bool reusable = false;
  ReaderResult r;
  try {
    r = warm_read(*c, args, input, limits, reusable);
  } catch (const std::exception&) {
    // The child's limits could not be set for this document: it reads
    // nothing more, and the document is read by a child of its own.
    warm_end(*c);
    return reader_run_once(program, args, input, limits);
  }
  if (reusable) {
    warm.keep(std::move(c));
    return r;
  }
  warm_end(*c);
  // Read again as a child of its own would read it.
  if (was_warm && warm_memory_refusal(r)) return reader_run_once(program, args, input, limits);
  return r;
}

ReaderResult run_reader_spooled(const std::vector<std::string>& args, std::string&& input,
                                const ReaderLimits& limits, int answer_fd) {
  fs::path program = reader_find_program();
  if (program.empty())
    throw std::runtime_error(std::string(kReaderProgramName) + " not found beside the program");
  const ReaderSlot slot(reader_kind(args.empty() ? std::string() : args.front()));
  ReaderExchange spool;
  spool.out_fd = answer_fd;
  spool.owned_input = &input;
  const std::string_view to_send = input;
  return reader_run_once(program, args, to_send, limits, std::move(spool));
}

void apply_reader_limits(std::vector<std::string>& args) {
  auto take = [&](const char* name) -> long long {
    if (args.size() >= 2 && args[0] == name) {
      long long v = std::stoll(args[1]);
      args.erase(args.begin(), args.begin() + 2);
      return v;
    }
    return -1;
  };
  die_with_parent(take("--parent"));
  long long memory = take("--memory");
  long long seconds = take("--seconds");
  rlimit core{0, 0};
  ::setrlimit(RLIMIT_CORE, &core);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A reader built with a sanitizer (address or thread) has reserved terabytes
  // of shadow address space before main, so an address-space limit would fail
  // its every later allocation: that build runs without the memory bound.
  (void)memory;
#else
  if (memory > 0) {
    rlimit as{static_cast<rlim_t>(memory), static_cast<rlim_t>(memory)};
    ::setrlimit(RLIMIT_AS, &as);
  }
#endif
  if (seconds > 0) {
    rlimit cpu{static_cast<rlim_t>(seconds), static_cast<rlim_t>(seconds + 1)};
    ::setrlimit(RLIMIT_CPU, &cpu);
  }
}

namespace {

// Reads exactly `n` bytes from standard input; false at its end.
bool serve_read(char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(STDIN_FILENO, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One frame of a request; false at the end of the input before it.
bool serve_frame(std::string& out) {
  unsigned char len[8];
  if (!serve_read(reinterpret_cast<char*>(len), 8)) return false;
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(len[i]) << (8 * i);
  out.resize(n);  // bounded by the address-space limit (bad_alloc)
  return n == 0 || serve_read(out.data(), n);
}

}  // namespace

void write_answer(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) throw std::runtime_error("answer not written");
    done += static_cast<size_t>(w);
  }
}

int serve_reader_requests(const ReaderCommand& run) {
  // More arguments than any command takes: not a request of ours.
  constexpr unsigned long kMostArgs = 64;
  for (;;) {
    std::string count;
    if (!serve_frame(count)) return 0;  // the parent closed our input
    const unsigned long n = std::stoul(count);
    if (n == 0 || n > kMostArgs) throw std::runtime_error("malformed request");
    std::vector<std::string> args(n);
    std::string input;
    for (auto& a : args)
      if (!serve_frame(a)) throw std::runtime_error("truncated request");
    if (!serve_frame(input)) throw std::runtime_error("truncated request");
    std::string out;
    const int status = run(args, input, out);
    if (status == 0)
      for (int i = 0; i < 8; ++i) out += static_cast<char>(0xFF);
    write_answer(out);
    if (status != 0) return status;
  }
}

void die_with_parent(long long parent) {
  if (parent <= 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before the request: then nobody would send
  // the signal, and this process was handed to another one.
  if (static_cast<long long>(::getppid()) != parent) ::kill(::getpid(), SIGKILL);
}

}  // namespace korvana::core
