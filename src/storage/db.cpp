#include "src/storage/db.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "src/config/config.hpp"
#include "src/core/cancel.hpp"
#include "src/core/clock.hpp"
#include "src/core/startup_pages.hpp"
#include "src/core/turn_yield.hpp"
#include "src/storage/write_turns.hpp"

namespace korvana::storage {

namespace fs = std::filesystem;

namespace {

// SQLite counts every allocation it makes under one process-wide mutex when
// memory statistics are on; every connection of every thread then queues on
// it (a burst of new connections parsing the schema most of all). Nothing
// here reads the totals, so they are off, set before SQLite starts.
[[maybe_unused]] const int g_memory_statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

[[noreturn]] void rethrow(const SQLite::Exception& e) {
  throw DbError(e.what(), e.getErrorCode(), e.getExtendedErrorCode());
}

// The busy timeout comes first: switching to (or checking) WAL takes a lock,
// and a connection opened while another one recovers the WAL index must wait
// for it rather than fail with "database is locked".
constexpr const char* kCacheSetting = "PRAGMA cache_size=-64000";
constexpr const char* kConnectionSettings[] = {
    "PRAGMA busy_timeout=30000", "PRAGMA journal_mode=WAL",  "PRAGMA synchronous=NORMAL",
    kCacheSetting,               "PRAGMA temp_store=MEMORY", "PRAGMA foreign_keys=ON",
};
// What the warmest idle connection keeps of its page cache at an idle
// spell (KiB): the pages the next request reads again. The first page of
// 100 profile cards reads about 1.9 MB at 20,000 candidates (its rows lie
// apart in three tables): kept whole, a spell costs it nothing.
constexpr const char* kKeptCacheSetting = "PRAGMA cache_size=-2048";

// WAL checkpoints. SQLite's own automatic checkpoint runs inside the commit
// that crosses its threshold, so one request in a thousand pages pays for
// copying the whole log back and for the fsync. Commits here only ask a
// background thread for a passive checkpoint (which never waits on readers
// or writers); a committing connection checkpoints itself only when the
// log has grown far past the threshold, which keeps the file bounded if
// the background pass falls behind.
constexpr int kDbCheckpointPages = 1000;
constexpr int kDbInlineCheckpointPages = 4 * kDbCheckpointPages;

// Defined with the writers' turns below.
bool storage_restart_log_in_turn(sqlite3* handle, const std::string& file, const char* schema);

class DbCheckpointer {
 public:
  // Never destroyed: its thread may still run while statics go away.
  static DbCheckpointer& instance() {
    static auto* checkpointer = new DbCheckpointer();
    return *checkpointer;
  }

  // `pages`: the log's length after the commit. Commits keep appending
  // while a pass runs, so the log is restarted only once a pass catches up;
  // until then a pass is asked for once per threshold's worth of new pages,
  // not at every commit (a shorter log than last time was restarted
  // meanwhile; a negative length always asks).
  void request(const std::string& file, int pages) {
    {
      std::lock_guard lock(mu_);
      if (pages >= 0) {
        auto [it, fresh] = asked_.try_emplace(file, pages);
        if (!fresh && pages >= it->second && pages < it->second + kDbCheckpointPages) return;
        it->second = pages;
      }
      if (!pending_.insert(file).second || thread_running_) return;
      // The thread takes the lock first, so it finds itself counted.
      try {
        std::thread worker([this] { run(); });
        pthread_setname_np(worker.native_handle(), "db-checkpoint");
        worker.detach();
        thread_running_ = true;
      } catch (const std::system_error&) {
        // No thread to be had now: the file stays asked for, and the next
        // request starts one.
      }
    }
  }

  uint64_t completed() const {
    std::lock_guard lock(mu_);
    return completed_;
  }

  bool wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, timeout, [&] { return pending_.empty() && !busy_; });
  }

 private:
  // Passes are asked for once per thousand pages of log at most, so the
  // thread leaves as soon as none is waiting (the next request starts one
  // again), and gives back what its passes left in its heap.
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      if (pending_.empty()) {
        thread_running_ = false;
        lock.unlock();
        core::release_thread_heap_end();
        return;
      }
      std::string file = *pending_.begin();
      pending_.erase(pending_.begin());
      busy_ = true;
      lock.unlock();
      checkpoint(file);
      lock.lock();
      busy_ = false;
      ++completed_;
      if (pending_.empty()) idle_cv_.notify_all();
    }
  }

  // A connection of its own, opened for the pass: an existing file only
  // (one removed meanwhile is not created again), closed afterwards.
  static void checkpoint(const std::string& file) {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc == SQLITE_OK) {
      // Readers of the file finish within a moment: retry often, briefly.
      sqlite3_busy_handler(
          handle,
          [](void*, int tries) -> int {
            if (tries >= 2000) return 0;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            return 1;
          },
          nullptr);
      // A new connection learns that the file is in WAL mode by reading it.
      sqlite3_exec(handle, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
      // A pass copies the log as it was when the pass began; commits made
      // meanwhile are caught by the next one. Done once a pass finds
      // nothing new, or after a few when writers keep appending.
      int last = -1;
      bool caught_up = false;
      for (int pass = 0; pass < 8; ++pass) {
        int log = -1, copied = -1;
        if (sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) !=
                SQLITE_OK ||
            log < 0)
          break;
        caught_up = log == copied;
        if (caught_up && log == last) break;
        last = log;
      }
      // Writers that never pause keep the log from starting over, and a
      // log that only grows makes every write and every read slower. The
      // last few pages are copied while this process's writers wait their
      // turn, and the log starts over at the next commit.
      if (!caught_up || last > 0) storage_restart_log_in_turn(handle, file, nullptr);
    }
    sqlite3_close(handle);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable idle_cv_;
  std::set<std::string> pending_;
  std::unordered_map<std::string, int> asked_;  // file: log length when last asked
  bool thread_running_ = false;
  bool busy_ = false;
  uint64_t completed_ = 0;
};

// Creates the file with mode 0600 when it does not exist yet, so SQLite
// (which keeps an existing file's mode) never creates it world-readable.
void create_private_file(const fs::path& file) {
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
  }
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // EEXIST: the file is there already and keeps its mode. Other errors
  // surface when SQLite opens the file.
}

[[noreturn]] void throw_sqlite(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw DbError(msg ? msg : sqlite3_errstr(rc), rc & 0xff, ext);
}

// A prepared statement owned by its holder.
struct StmtHandle {
  sqlite3_stmt* st = nullptr;
  explicit StmtHandle(sqlite3* db, std::string_view sql) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      st = nullptr;
      throw_sqlite(db, rc);
    }
  }
  ~StmtHandle() { sqlite3_finalize(st); }
  StmtHandle(StmtHandle&& other) noexcept : st(std::exchange(other.st, nullptr)) {}
  StmtHandle(const StmtHandle&) = delete;
  StmtHandle& operator=(const StmtHandle&) = delete;
};

void bind_value(sqlite3_stmt* st, int index, const Json& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      rc = sqlite3_bind_null(st, index);
      break;
    case Json::value_t::boolean:
      rc = sqlite3_bind_int(st, index, v.get<bool>() ? 1 : 0);
      break;
    case Json::value_t::number_integer:
      rc = sqlite3_bind_int64(st, index, v.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      rc = sqlite3_bind_int64(st, index, static_cast<sqlite3_int64>(v.get<uint64_t>()));
      break;
    case Json::value_t::number_float:
      rc = sqlite3_bind_double(st, index, v.get<double>());
      break;
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      rc = sqlite3_bind_text(st, index, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
      break;
    }
    case Json::value_t::binary: {
      const auto& b = v.get_binary();
      rc = sqlite3_bind_blob(st, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      break;
    }
    case Json::value_t::object:
    case Json::value_t::array: {
      std::string text = dump_stored(v);
      rc = sqlite3_bind_text(st, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) throw_sqlite(sqlite3_db_handle(st), rc);
}

Json column_json(sqlite3_stmt* raw, int index) {
  switch (sqlite3_column_type(raw, index)) {
    case SQLITE_INTEGER:
      return Json(static_cast<int64_t>(sqlite3_column_int64(raw, index)));
    case SQLITE_FLOAT:
      return Json(sqlite3_column_double(raw, index));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(raw, index));
      return Json(std::string(p, static_cast<size_t>(sqlite3_column_bytes(raw, index))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(raw, index));
      int n = sqlite3_column_bytes(raw, index);
      if (!p || n <= 0) return Json::binary(std::vector<uint8_t>{});
      return Json::binary(std::vector<uint8_t>(p, p + n));
    }
    default:
      return Json(nullptr);
  }
}

// One step: true for a row, false when done; throws on error.
bool step(sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw_sqlite(sqlite3_db_handle(st), rc);
}

std::atomic<uint64_t> g_epoch{1};

// Statements this thread has begun (each run of a cached statement, each
// prepared one, each script), for the observer of writer holds.
thread_local uint64_t t_statements_begun = 0;

std::mutex g_hold_observer_mu;
std::shared_ptr<const std::function<void(const WriterHold&)>> g_hold_observer;
std::atomic<bool> g_holds_observed{false};

}  // namespace

// ---- Statement ----

struct Statement::Impl {
  std::unique_ptr<StmtHandle> owned;
  sqlite3_stmt* st = nullptr;
};

Statement::Statement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

Statement& Statement::bind(int index, const Json& value) {
  bind_value(impl_->st, index, value);
  return *this;
}

Statement& Statement::bind_all(const Params& params) {
  for (size_t i = 0; i < params.size(); ++i) bind(static_cast<int>(i) + 1, params[i]);
  return *this;
}

bool Statement::step() { return storage::step(impl_->st); }

int Statement::exec() {
  while (storage::step(impl_->st)) {
  }
  return sqlite3_changes(sqlite3_db_handle(impl_->st));
}

void Statement::reset() {
  sqlite3_reset(impl_->st);
  sqlite3_clear_bindings(impl_->st);
}

int Statement::column_count() const { return sqlite3_column_count(impl_->st); }
std::string Statement::column_name(int index) const {
  const char* n = sqlite3_column_name(impl_->st, index);
  return n ? n : "";
}
bool Statement::is_null(int index) const {
  return sqlite3_column_type(impl_->st, index) == SQLITE_NULL;
}
int64_t Statement::get_int(int index) const { return sqlite3_column_int64(impl_->st, index); }
double Statement::get_double(int index) const { return sqlite3_column_double(impl_->st, index); }
std::string Statement::get_text(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(impl_->st, index));
  if (!p) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(impl_->st, index)));
}
std::string_view Statement::get_text_view(int index) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(impl_->st, index));
  if (!p) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(impl_->st, index))};
}
std::vector<uint8_t> Statement::get_blob(int index) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(impl_->st, index));
  int n = sqlite3_column_bytes(impl_->st, index);
  if (!p || n <= 0) return {};
  return std::vector<uint8_t>(p, p + n);
}
Json Statement::get(int index) const { return column_json(impl_->st, index); }
Json Statement::row() const {
  Json out = Json::object();
  int n = column_count();
  for (int i = 0; i < n; ++i) out[column_name(i)] = get(i);
  return out;
}

// ---- Writer turns ----

namespace {

// Same bound as the connections' busy timeout.
constexpr std::chrono::milliseconds kWriterTurnWait{30000};

// The write transactions of one database file in this process wait for
// the file's write lock here, not in SQLite's busy handler. That handler
// sleeps 1, 2, 5, 10, ... ms between attempts and meanwhile loses the lock
// to threads that arrive later: under a steady stream of short
// transactions a single write (a client's poll stamping its token) could
// wait tens of milliseconds for a lock that is free most of the time.
// Here a leaving writer wakes a waiting one at once. Ordinary writers take
// the lock as a mutex is taken (a running thread may get it before a woken
// one, which keeps the lock busy); urgent writers (UrgentWriteScope) are
// handed the lock directly, in arrival order, ahead of every ordinary
// writer. Writers of other processes, and raw connections that bypass
// `Db`, still meet SQLite's busy timeout as before.
std::atomic<long long> g_write_yield_bound_ms{kDefaultWriteYieldBound.count()};

class StorageWriterTurns {
 public:
  // False when the turn did not come within `wait`. A yielding writer
  // (core::YieldTurnsScope) lets every ordinary writer waiting go first,
  // for up to the yield bound, then waits among them.
  bool enter(std::chrono::milliseconds wait, bool urgent, bool yielding = false) {
    std::unique_lock lock(mu_);
    if (!held_ && urgent_.empty() && (urgent || !yielding || ordinary_waiting_ == 0)) {
      held_ = true;
      return true;
    }
    if (!urgent && yielding) {
      const auto yield_for = std::min(
          wait, std::chrono::milliseconds(g_write_yield_bound_ms.load(std::memory_order_relaxed)));
      ++yielding_waiting_;
      const bool got = yielding_cv_.wait_for(
          lock, yield_for, [&] { return !held_ && urgent_.empty() && ordinary_waiting_ == 0; });
      --yielding_waiting_;
      if (got) {
        held_ = true;
        return true;
      }
      wait -= yield_for;
    }
    if (!urgent) {
      ++ordinary_waiting_;
      const bool got = ordinary_cv_.wait_for(lock, wait, [&] { return !held_ && urgent_.empty(); });
      --ordinary_waiting_;
      if (got) held_ = true;
      else wake_next_locked();
      return got;
    }
    UrgentWaiter self;
    urgent_.push_back(&self);
    if (self.cv.wait_for(lock, wait, [&] { return self.granted; })) return true;
    urgent_.erase(std::find(urgent_.begin(), urgent_.end(), &self));
    wake_next_locked();
    return false;
  }
  void leave() {
    std::lock_guard lock(mu_);
    if (!urgent_.empty()) {
      UrgentWaiter* next = urgent_.front();
      urgent_.pop_front();
      next->granted = true;  // held_ stays set: the lock passes on directly
      next->cv.notify_one();
      return;
    }
    held_ = false;
    wake_next_locked();
  }
  size_t queued() const {
    std::lock_guard lock(mu_);
    return urgent_.size() + ordinary_waiting_ + yielding_waiting_;
  }

 private:
  // REQUIRES: mu_ held. With the lock free and no urgent writer waiting,
  // wakes an ordinary writer, or else a yielding one.
  void wake_next_locked() {
    if (held_ || !urgent_.empty()) return;
    if (ordinary_waiting_ > 0) ordinary_cv_.notify_one();
    else if (yielding_waiting_ > 0) yielding_cv_.notify_one();
  }
  struct UrgentWaiter {
    std::condition_variable cv;
    bool granted = false;
  };
  mutable std::mutex mu_;
  bool held_ = false;
  std::deque<UrgentWaiter*> urgent_;
  std::condition_variable ordinary_cv_;
  size_t ordinary_waiting_ = 0;
  std::condition_variable yielding_cv_;
  size_t yielding_waiting_ = 0;
};

StorageWriterTurns& storage_writer_turns(const std::string& file) {
  thread_local std::string last_file;
  thread_local StorageWriterTurns* last_turns = nullptr;
  if (last_turns && last_file == file) return *last_turns;
  // Never destroyed, as the checkpointer: its thread may still wait for a
  // turn, or take one, while the exiting main thread runs the destructors
  // of statics, and a turn freed under it corrupts the heap.
  struct AllTurns {
    std::mutex mu;
    std::map<std::string, std::unique_ptr<StorageWriterTurns>> by_file;
  };
  static auto* all = new AllTurns();
  std::lock_guard lock(all->mu);
  auto& slot = all->by_file[file];
  if (!slot) slot = std::make_unique<StorageWriterTurns>();
  last_file = file;
  last_turns = slot.get();
  return *slot;
}

bool& storage_urgent_writes() {
  thread_local bool urgent = false;
  return urgent;
}

// The turns this thread holds, one per open outer transaction (a
// transaction on another file may open inside one).
struct StorageHeldTurn {
  const Connection* conn;
  StorageWriterTurns* turns;
};
std::vector<StorageHeldTurn>& storage_held_turns() {
  thread_local std::vector<StorageHeldTurn> held;
  return held;
}

void storage_leave_turn(const Connection& c) {
  auto& held = storage_held_turns();
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (it->conn != &c) continue;
    StorageWriterTurns* turns = it->turns;
    held.erase(std::next(it).base());
    turns->leave();
    return;
  }
}

// Whether this thread holds the writers' turn of `turns` (an open outer
// transaction): it must not wait for it again.
bool storage_holds_turn(const StorageWriterTurns* turns) {
  for (const StorageHeldTurn& held : storage_held_turns())
    if (held.turns == turns) return true;
  return false;
}

// Copies the whole log back and starts it over, while this process's
// writers wait. The turn is taken as an urgent writer takes it, handed over
// ahead of the ordinary writers: writers that never pause would otherwise
// win the lock again and again, and the log would never start over.
// Readers in the middle of a read are waited for by `handle`'s busy
// handler; false when the turn or the readers did not come in time.
bool storage_restart_log_in_turn(sqlite3* handle, const std::string& file, const char* schema) {
  StorageWriterTurns& turns = storage_writer_turns(file);
  if (storage_holds_turn(&turns)) return false;
  // Never for long: a busy file is simply tried again at a later request.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  if (!turns.enter(std::chrono::milliseconds(2000), true)) return false;
  int rc = SQLITE_OK;
  while (true) {
    int log = -1, copied = -1;
    rc = sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_RESTART, &log, &copied);
    // Busy before a page was looked at: another connection's checkpoint
    // (the background pass, a short passive copy) holds the checkpoint
    // lock, and SQLite does not wait for it. Given up now, the restart
    // would be tried again only a thousand pages later.
    if (rc != SQLITE_BUSY || log != -1 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  turns.leave();
  return rc == SQLITE_OK;
}

// A committing connection past the far bound restarts the log itself, once
// per threshold's worth of new pages at most: a reader that holds its
// snapshot for long keeps any restart from finishing, and the commits
// behind it should not each wait for it.
class StorageInlineRestarts {
 public:
  // Whether a commit that left the log of `file` at `pages` should try.
  bool due(const std::string& file, int pages) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = tried_.try_emplace(file, pages);
    if (fresh || pages < it->second || pages >= it->second + kDbCheckpointPages) {
      it->second = pages;
      return true;
    }
    return false;
  }
  // The log of `file` started over: the next crossing tries again.
  void done(const std::string& file) {
    std::lock_guard lock(mu_);
    tried_.erase(file);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int> tried_;  // file: log length at the last try
};
StorageInlineRestarts& storage_inline_restarts() {
  static auto* restarts = new StorageInlineRestarts();  // used by threads that outlive statics
  return *restarts;
}

// How long a committing connection's restart waits for the readers in the
// middle of a read (the connection's own busy timeout is far longer).
constexpr int kInlineRestartReaderWaitMs = 2000;

// The committing connection's own checkpoint past the far bound: a restart
// when one is due, else a passive copy (a busy one is left for later, like
// SQLite's own automatic checkpoint).
void storage_inline_checkpoint(sqlite3* handle, const std::string& file, const char* schema,
                               int pages) {
  if (storage_inline_restarts().due(file, pages)) {
    sqlite3_busy_timeout(handle, kInlineRestartReaderWaitMs);
    bool restarted = storage_restart_log_in_turn(handle, file, schema);
    sqlite3_busy_timeout(handle, 30000);  // the connection's setting
    if (restarted) {
      storage_inline_restarts().done(file);
      return;
    }
  }
  sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// A checkpoint that falls due while a COMMIT holds the turn runs after
// the turn is passed on, so the next writer does not wait for its I/O.
struct StorageCheckpointDue {
  bool deferring = false;
  bool due = false;
  std::string schema;
  int pages = 0;
};
StorageCheckpointDue& storage_checkpoint_due() {
  thread_local StorageCheckpointDue state;
  return state;
}

// Replaces SQLite's automatic checkpoint hook (same threshold). Below the
// far bound a commit only asks the background thread; past it the
// committing connection copies the rest itself, after passing its turn on
// when the commit holds one.
int storage_wal_hook(void* file, sqlite3* handle, const char* schema, int pages) {
  if (pages < kDbCheckpointPages) return SQLITE_OK;
  if (pages < kDbInlineCheckpointPages) {
    // The file as this process's connections name it, which is also the
    // key of its writers' turns.
    DbCheckpointer::instance().request(static_cast<const fs::path*>(file)->native(), pages);
    return SQLITE_OK;
  }
  StorageCheckpointDue& state = storage_checkpoint_due();
  if (state.deferring) {
    state.due = true;
    state.schema = schema ? schema : "main";
    state.pages = pages;
    return SQLITE_OK;
  }
  storage_inline_checkpoint(handle, static_cast<const fs::path*>(file)->native(), schema, pages);
  return SQLITE_OK;
}

}  // namespace

void set_write_yield_bound(std::chrono::milliseconds bound) {
  g_write_yield_bound_ms.store(std::max<long long>(0, bound.count()), std::memory_order_relaxed);
}

UrgentWriteScope::UrgentWriteScope() : previous_(storage_urgent_writes()) {
  storage_urgent_writes() = true;
}
UrgentWriteScope::~UrgentWriteScope() { storage_urgent_writes() = previous_; }

size_t queued_write_transactions(const std::string& file) {
  return storage_writer_turns(file).queued();
}

// ---- Connection ----

namespace {

// Heterogeneous lookup so a cache probe does not copy the SQL text.
struct SqlHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

struct Connection::Impl {
  // A cached statement with the row view handed to row callbacks, made once.
  struct Cached {
    StmtHandle handle;
    Statement view;
  };
  fs::path file;
  std::unique_ptr<SQLite::Database> db;
  std::unordered_map<std::string, std::unique_ptr<Cached>, SqlHash, std::equal_to<>> cache;
};

namespace {
std::atomic<uint64_t> g_connections_opened{0};
std::atomic<uint64_t> g_connections_reopened{0};

// Connections open now, per file, and the most open at once since the
// last reset: an opening below that mark replaces one closed meanwhile.
struct OpenCounts {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<size_t, size_t>> by_file;  // open, most
  uint64_t total = 0;
};
OpenCounts& open_counts() {
  static auto* counts = new OpenCounts();  // connections may close after statics
  return *counts;
}
void note_connection_opened(const fs::path& file) {
  OpenCounts& counts = open_counts();
  std::lock_guard lock(counts.mu);
  auto& [open, most] = counts.by_file[file.native()];
  if (open < most) g_connections_reopened.fetch_add(1, std::memory_order_relaxed);
  most = std::max(most, ++open);
  ++counts.total;
}
void note_connection_closed(const fs::path& file) {
  OpenCounts& counts = open_counts();
  std::lock_guard lock(counts.mu);
  --counts.by_file[file.native()].first;
  --counts.total;
}
}  // namespace

uint64_t connections_opened() { return g_connections_opened.load(); }
uint64_t connections_reopened() { return g_connections_reopened.load(); }
uint64_t connections_open() {
  OpenCounts& counts = open_counts();
  std::lock_guard lock(counts.mu);
  return counts.total;
}

Connection::Connection(const fs::path& file) : impl_(std::make_unique<Impl>()) {
  impl_->file = file;
  create_private_file(file);
  try {
    // One thread uses a connection at a time (its own, or one lent to it),
    // so SQLite need not lock it at every call.
    impl_->db = std::make_unique<SQLite::Database>(
        file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX);
    for (const char* sql : kConnectionSettings) impl_->db->exec(sql);
    sqlite3_wal_hook(impl_->db->getHandle(), &storage_wal_hook, &impl_->file);
  } catch (const SQLite::Exception& e) {
    rethrow(e);
  }
  g_connections_opened.fetch_add(1, std::memory_order_relaxed);
  note_connection_opened(file);
}

Connection::~Connection() {
  impl_->cache.clear();  // statements are finalised before the database closes
  impl_->db.reset();
  note_connection_closed(impl_->file);
}

const fs::path& Connection::file() const { return impl_->file; }

void Connection::exec_script(std::string_view sql) {
  ++t_statements_begun;
  try {
    impl_->db->exec(std::string(sql));
  } catch (const SQLite::Exception& e) {
    rethrow(e);
  }
}

int Connection::exec(std::string_view sql, const Params& params) {
  return run_cached(sql, params, nullptr);
}

std::vector<Json> Connection::query(std::string_view sql, const Params& params) {
  std::vector<Json> rows;
  run_cached(sql, params, [&](const Statement& st) { rows.push_back(st.row()); });
  return rows;
}

std::optional<Json> Connection::query_one(std::string_view sql, const Params& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<Json> Connection::query_value(std::string_view sql, const Params& params) {
  std::optional<Json> out;
  run_cached(sql, params, [&](const Statement& st) {
    if (!out && st.column_count() > 0) out = st.get(0);
  });
  return out;
}

Statement Connection::prepare(std::string_view sql) {
  ++t_statements_begun;
  auto impl = std::make_unique<Statement::Impl>();
  impl->owned = std::make_unique<StmtHandle>(impl_->db->getHandle(), sql);
  impl->st = impl->owned->st;
  return Statement(std::move(impl));
}

int64_t Connection::last_insert_rowid() const { return impl_->db->getLastInsertRowid(); }

bool Connection::in_transaction() const {
  return sqlite3_get_autocommit(impl_->db->getHandle()) == 0;
}

void* Connection::raw_handle() { return impl_->db->getHandle(); }

int Connection::run_cached(std::string_view sql, const Params& params,
                           const std::function<void(const Statement&)>& on_row) {
  ++t_statements_begun;
  sqlite3* handle = impl_->db->getHandle();
  auto it = impl_->cache.find(sql);
  std::unique_ptr<StmtHandle> fresh;
  sqlite3_stmt* st = nullptr;
  const Statement* view = nullptr;
  // A statement already stepping further up this thread's stack (a row
  // callback that runs the same SQL) gets a private copy.
  if (it != impl_->cache.end() && !sqlite3_stmt_busy(it->second->handle.st)) {
    st = it->second->handle.st;
    view = &it->second->view;
  } else {
    fresh = std::make_unique<StmtHandle>(handle, sql);
    st = fresh->st;
  }
  struct Cleanup {
    sqlite3_stmt* st;
    ~Cleanup() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  } cleanup{st};
  for (size_t i = 0; i < params.size(); ++i) bind_value(st, static_cast<int>(i) + 1, params[i]);
  if (on_row) {
    std::optional<Statement> own_view;
    if (!view) {
      auto impl = std::make_unique<Statement::Impl>();
      impl->st = st;
      own_view.emplace(Statement(std::move(impl)));
      view = &*own_view;
    }
    while (storage::step(st)) on_row(*view);
  } else {
    while (storage::step(st)) {
    }
  }
  int changes = sqlite3_changes(handle);
  // Looked up again: a row callback may have cached the same text meanwhile
  // (and may have invalidated `it`); an entry already there is kept.
  if (fresh && impl_->cache.size() < 256 && impl_->cache.find(sql) == impl_->cache.end()) {
    auto impl = std::make_unique<Statement::Impl>();
    impl->st = st;
    auto cached = std::unique_ptr<Impl::Cached>(
        new Impl::Cached{StmtHandle(std::move(*fresh)), Statement(std::move(impl))});
    impl_->cache.emplace(std::string(sql), std::move(cached));
  }
  return changes;
}

// ---- Db ----

Db::Db(fs::path file) : file_(std::move(file)) {}

namespace {

// The idle connections of every file, the one given back last at the end.
struct IdleConnections {
  std::mutex mu;
  struct Idle {
    std::unique_ptr<Connection> conn;
    uint64_t epoch;
  };
  std::vector<Idle> idle;
};
IdleConnections& idle_connections() {
  static auto* idle = new IdleConnections();  // used by threads that outlive statics
  return *idle;
}

// A connection this thread holds: in use by `uses` scopes, or by none while
// a transaction stays open on it.
struct HeldConnection {
  std::unique_ptr<Connection> conn;
  uint64_t epoch = 0;
  int uses = 0;
};
// Few at a time (one per file an operation nests into), the last one taken
// at the end.
std::vector<std::unique_ptr<HeldConnection>>& held_connections() {
  thread_local std::vector<std::unique_ptr<HeldConnection>> held;
  return held;
}

// An idle connection to `file` of the current epoch, or none; stale ones
// met on the way are closed, outside the lock.
std::unique_ptr<Connection> take_idle(const fs::path& file, uint64_t epoch) {
  IdleConnections& all = idle_connections();
  std::vector<std::unique_ptr<Connection>> stale;
  std::unique_ptr<Connection> found;
  {
    std::lock_guard lock(all.mu);
    for (size_t i = all.idle.size(); i-- > 0;) {
      auto& entry = all.idle[i];
      if (entry.epoch != epoch) {
        stale.push_back(std::move(entry.conn));
        all.idle.erase(all.idle.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      if (entry.conn->file().native() != file.native()) continue;
      found = std::move(entry.conn);
      all.idle.erase(all.idle.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  return found;
}

// Threads alive that have used a connection. No more idle connections to
// a file are kept than there are such threads, as when each thread had
// its own: one given back beyond is closed, and a thread that ends closes
// the least recently used idle one beyond (a burst of slow-route workers
// leaves none behind once they have left).
std::atomic<size_t> g_threads_using{0};

void close_idle_beyond(size_t kept) {
  std::vector<std::unique_ptr<Connection>> closing;
  {
    IdleConnections& all = idle_connections();
    std::lock_guard lock(all.mu);
    std::unordered_map<std::string, size_t> per_file;
    for (const auto& entry : all.idle) ++per_file[entry.conn->file().native()];
    for (auto it = all.idle.begin(); it != all.idle.end();) {
      size_t& count = per_file[it->conn->file().native()];
      if (count > kept) {
        --count;
        closing.push_back(std::move(it->conn));
        it = all.idle.erase(it);
      } else {
        ++it;
      }
    }
  }
}

struct ThreadUsing {
  ThreadUsing() { g_threads_using.fetch_add(1); }
  ~ThreadUsing() { close_idle_beyond(g_threads_using.fetch_sub(1) - 1); }
};

void note_thread_using() { thread_local ThreadUsing using_here; }

void give_back(std::unique_ptr<Connection> conn, uint64_t epoch) {
  if (epoch != g_epoch.load()) return;  // closed here
  IdleConnections& all = idle_connections();
  {
    std::lock_guard lock(all.mu);
    size_t same_file = 0;
    for (const auto& entry : all.idle)
      if (entry.conn->file().native() == conn->file().native()) ++same_file;
    if (same_file < g_threads_using.load()) {
      all.idle.push_back({std::move(conn), epoch});
      return;
    }
  }
  conn.reset();  // closed outside the lock
}

}  // namespace

Db::Use::Use(Db& db) {
  note_thread_using();
  const uint64_t epoch = g_epoch.load();
  auto& held = held_connections();
  HeldConnection* found = nullptr;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if ((*it)->conn->file().native() == db.file().native()) {
      found = it->get();
      break;
    }
  }
  if (!found) {
    auto entry = std::make_unique<HeldConnection>();
    entry->conn = take_idle(db.file(), epoch);
    if (!entry->conn) entry->conn = std::make_unique<Connection>(db.file());
    entry->epoch = epoch;
    held.push_back(std::move(entry));
    found = held.back().get();
  }
  ++found->uses;
  held_ = found;
  conn_ = found->conn.get();
}

Db::Use::~Use() {
  auto* mine = static_cast<HeldConnection*>(held_);
  if (--mine->uses > 0 || mine->conn->in_transaction()) return;
  auto& held = held_connections();
  auto it = std::find_if(held.begin(), held.end(), [&](const auto& h) { return h.get() == mine; });
  std::unique_ptr<HeldConnection> entry = std::move(*it);
  held.erase(it);
  give_back(std::move(entry->conn), entry->epoch);
}

namespace {
// The connection whose open transaction is this thread's read snapshot.
thread_local const Connection* t_read_snapshot = nullptr;
}  // namespace

bool Db::joined(Connection& c) const {
  if (!c.in_transaction()) return false;
  if (t_read_snapshot == &c)
    throw std::logic_error("a write inside a read snapshot would skip the writers' turn");
  return true;
}

ReadSnapshot::ReadSnapshot(Db& file) : use_(file) {
  Connection& c = use_.conn();
  if (c.in_transaction()) return;
  c.exec("BEGIN");
  begun_ = true;
  t_read_snapshot = &c;
}

ReadSnapshot::~ReadSnapshot() {
  if (!begun_) return;
  Connection& c = use_.conn();
  t_read_snapshot = nullptr;
  if (!c.in_transaction()) return;
  try {
    c.exec("COMMIT");
  } catch (const std::exception&) {
    try {
      c.exec("ROLLBACK");
    } catch (const std::exception&) {
    }
  }
}

Db::TxGuard::TxGuard(Db&, Connection& c, const std::source_location& where)
    : c_(c), where_(where), observed_(g_holds_observed.load(std::memory_order_relaxed)) {
  // The turn may be another thread's for as long as its transaction runs.
  core::note_wait_on_others();
  StorageWriterTurns& turns = storage_writer_turns(c.file().native());
  asked_ = std::chrono::steady_clock::now();
  const bool entered = turns.enter(kWriterTurnWait, storage_urgent_writes(), core::yields_turns());
  got_ = std::chrono::steady_clock::now();
  core::add_waited_on_others(got_ - asked_);
  if (!entered) throw DbError("database is locked", SQLITE_BUSY, SQLITE_BUSY);
  storage_held_turns().push_back({&c, &turns});
  try {
    c_.exec("BEGIN IMMEDIATE");
  } catch (...) {
    storage_leave_turn(c_);
    throw;
  }
  begun_at_ = t_statements_begun;
}

Db::TxGuard::~TxGuard() {
  if (done_) return;
  statements_ = t_statements_begun - begun_at_;
  try {
    if (c_.in_transaction()) c_.exec("ROLLBACK");
  } catch (...) {
    // The transaction is gone already (SQLite rolls back on some errors);
    // nothing is left to undo.
  }
  storage_leave_turn(c_);
  report();
}

void Db::TxGuard::report() {
  if (!observed_) return;
  const auto left = std::chrono::steady_clock::now();
  std::shared_ptr<const std::function<void(const WriterHold&)>> observer;
  {
    std::lock_guard lock(g_hold_observer_mu);
    observer = g_hold_observer;
  }
  if (!observer) return;
  try {
    (*observer)(WriterHold{where_, got_ - asked_, left - got_, statements_});
  } catch (...) {
    // An observer's fault is its own; the transaction is done.
  }
}

void Db::TxGuard::commit() {
  statements_ = t_statements_begun - begun_at_;
  StorageCheckpointDue& checkpoint = storage_checkpoint_due();
  {
    struct Deferring {
      StorageCheckpointDue& state;
      ~Deferring() { state.deferring = false; }
    } deferring{checkpoint};
    checkpoint.deferring = true;
    c_.exec("COMMIT");
  }
  done_ = true;
  storage_leave_turn(c_);
  report();
  if (checkpoint.due) {
    checkpoint.due = false;
    storage_inline_checkpoint(static_cast<sqlite3*>(c_.raw_handle()), c_.file().native(),
                              checkpoint.schema.c_str(), checkpoint.pages);
  }
}

void observe_writer_holds(std::function<void(const WriterHold&)> observer) {
  std::lock_guard lock(g_hold_observer_mu);
  g_hold_observer =
      observer ? std::make_shared<const std::function<void(const WriterHold&)>>(std::move(observer))
               : nullptr;
  g_holds_observed = g_hold_observer != nullptr;
}

namespace {

struct DbHandles {
  std::mutex mu;
  std::vector<std::unique_ptr<Db>> handles;  // kept for the process: references stay valid
};
DbHandles& db_handles() {
  static auto* handles = new DbHandles();  // used by threads that outlive statics
  return *handles;
}

}  // namespace

Db& db() {
  DbHandles& all = db_handles();
  const fs::path& path = config::config().db_path;
  std::lock_guard lock(all.mu);
  for (auto& h : all.handles) {
    if (h->file() == path) return *h;
  }
  all.handles.push_back(std::make_unique<Db>(path));
  return *all.handles.back();
}

namespace {
// The idle connections to `file` (every file when empty), taken out.
std::vector<IdleConnections::Idle> take_all_idle(const fs::path* file) {
  IdleConnections& all = idle_connections();
  std::vector<IdleConnections::Idle> taken;
  std::lock_guard lock(all.mu);
  for (auto it = all.idle.begin(); it != all.idle.end();) {
    if (file && it->conn->file().native() != file->native()) {
      ++it;
      continue;
    }
    taken.push_back(std::move(*it));
    it = all.idle.erase(it);
  }
  return taken;
}
}  // namespace

void close_databases() {
  std::vector<fs::path> files;
  {
    DbHandles& all = db_handles();
    std::lock_guard lock(all.mu);
    for (auto& h : all.handles) files.push_back(h->file());
  }
  for (const fs::path& file : files) {
    take_all_idle(&file).clear();
    std::error_code ec;
    if (!fs::exists(file, ec)) continue;
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(handle, 2000);
      sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    sqlite3_close(handle);
  }
}

int64_t release_connection_caches(bool keep_warmest) {
  // Under the lock, so no thread takes one meanwhile (nor, finding none
  // idle, opens another): a thread that needs one waits a moment.
  IdleConnections& all = idle_connections();
  std::lock_guard lock(all.mu);
  int64_t freed = 0;
  for (size_t i = 0; i < all.idle.size(); ++i) {
    auto* handle = static_cast<sqlite3*>(all.idle[i].conn->raw_handle());
    int before = 0, after = 0, high = 0;
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_USED, &before, &high, 0);
    if (!keep_warmest || i + 1 < all.idle.size()) {
      sqlite3_db_release_memory(handle);
    } else {
      // The connection the next operation takes keeps the pages it used
      // last (the tree's upper pages among them): a lower bound on its
      // cache drops the least recently used ones, and the bound goes back.
      sqlite3_exec(handle, kKeptCacheSetting, nullptr, nullptr, nullptr);
      sqlite3_exec(handle, kCacheSetting, nullptr, nullptr, nullptr);
    }
    sqlite3_db_status(handle, SQLITE_DBSTATUS_CACHE_USED, &after, &high, 0);
    freed += before - after;
  }
  return freed;
}

void forget_cached_statements() {
  IdleConnections& all = idle_connections();
  std::lock_guard lock(all.mu);
  for (auto& entry : all.idle) entry.conn->impl_->cache.clear();
}

void reset_connections_for_tests() {
  g_epoch.fetch_add(1);
  take_all_idle(nullptr).clear();
  OpenCounts& counts = open_counts();
  std::lock_guard lock(counts.mu);
  for (auto& [file, count] : counts.by_file) count.second = count.first;
}

void checkpoint_in_background(const fs::path& file) {
  DbCheckpointer::instance().request(file.string(), -1);
}

uint64_t background_checkpoints_done() { return DbCheckpointer::instance().completed(); }

bool wait_background_checkpoints(std::chrono::milliseconds timeout) {
  return DbCheckpointer::instance().wait_idle(timeout);
}

std::string now_text() { return core::to_stored_text(core::now_utc()); }

}  // namespace korvana::storage
