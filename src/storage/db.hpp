// The SQLite database: connections with the standard settings, the
// process-wide handle, and the session rules (one short connection use per
// operation, transactions that nested calls join).
//
// Every connection gets, in this order: busy_timeout=30000, journal_mode=WAL,
// synchronous=NORMAL, cache_size=-64000, temp_store=MEMORY, foreign_keys=ON
// (the timeout first, so that opening waits for a lock held elsewhere).
// A database file this layer creates is readable and writable by its owner
// only (0600); SQLite gives its -wal and -shm files the same mode.
//
// Values cross this boundary as Json: null, integers, floats, text, and
// Json::binary for BLOBs (booleans bind as 0/1, objects and lists bind as
// their stored JSON text).
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::storage {

using Params = std::vector<Json>;

// A failed database call. `code` is SQLite's primary result code (5 busy,
// 19 constraint, ...), `extended_code` the extended one.
class DbError : public std::runtime_error {
 public:
  DbError(const std::string& what, int code, int extended_code)
      : std::runtime_error(what), code_(code), extended_code_(extended_code) {}
  int code() const { return code_; }
  int extended_code() const { return extended_code_; }
  bool is_constraint() const { return code_ == 19; }
  bool is_busy() const { return code_ == 5 || code_ == 6; }

 private:
  int code_;
  int extended_code_;
};

class Connection;

// A prepared statement for callers that step through rows themselves.
// Parameters are 1-based as in SQLite; columns are 0-based.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Statement& bind(int index, const Json& value);
  Statement& bind_all(const Params& params);
  // Advances to the next row; false when done.
  bool step();
  // Runs to completion; the number of rows changed.
  int exec();
  void reset();

  int column_count() const;
  std::string column_name(int index) const;
  bool is_null(int index) const;
  int64_t get_int(int index) const;
  double get_double(int index) const;
  std::string get_text(int index) const;
  // The column's text in place: valid until the next step or reset.
  std::string_view get_text_view(int index) const;
  std::vector<uint8_t> get_blob(int index) const;
  // The column as Json by its storage class (BLOB as Json::binary).
  Json get(int index) const;
  // The current row as an object keyed by column name.
  Json row() const;

 private:
  friend class Connection;
  struct Impl;
  explicit Statement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One open connection with the standard settings. Not shared between
// threads while in use.
class Connection {
 public:
  // Opens (creating with mode 0600 when missing) and applies the settings.
  // Throws DbError when the file cannot be opened or a setting fails.
  explicit Connection(const std::filesystem::path& file);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::filesystem::path& file() const;

  // Runs one or more statements without parameters or results.
  void exec_script(std::string_view sql);
  // Runs one statement with bound parameters; the number of rows changed.
  int exec(std::string_view sql, const Params& params = {});
  // All result rows as objects keyed by column name.
  std::vector<Json> query(std::string_view sql, const Params& params = {});
  std::optional<Json> query_one(std::string_view sql, const Params& params = {});
  // The first column of the first row, or nothing.
  std::optional<Json> query_value(std::string_view sql, const Params& params = {});

  Statement prepare(std::string_view sql);

  int64_t last_insert_rowid() const;
  // Whether a transaction is open on this connection.
  bool in_transaction() const;

  // The sqlite3* handle, for the online backup and benchmarks.
  void* raw_handle();

  // Hot path of the table layer: a prepared statement cached on this
  // connection, bound and stepped; `on_row` sees each row. Returns the rows
  // changed.
  int run_cached(std::string_view sql, const Params& params,
                 const std::function<void(const Statement&)>& on_row);

 private:
  friend void forget_cached_statements();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A database file and the session rules over it.
//
// The file's connections are shared by every thread: an operation takes the
// connection given back last (its pages and statements are the warmest),
// opens one only when every connection is in use, and gives it back when it
// ends. So a process keeps as many connections, each with its parsed schema,
// as it ever ran operations at one moment, not one per thread.
//
// `read` runs `fn(Connection&)` on this thread's connection (joining the
// thread's open transaction when there is one), each statement committing on
// its own. `transaction` runs `fn` inside one write transaction (BEGIN
// IMMEDIATE, so writers queue on the busy timeout instead of failing on
// upgrade), committed when `fn` returns and rolled back when it throws; a
// call made while this thread already has a transaction open on the same
// file joins it, and the outermost call commits.
class Db {
 public:
  explicit Db(std::filesystem::path file);
  const std::filesystem::path& file() const { return file_; }

  // This thread's connection to the file for the scope: the one it holds
  // already (an enclosing operation, or a transaction left open), else one
  // taken from the idle ones or opened. The outermost use gives it back,
  // unless a transaction is open on it (it stays this thread's until the
  // transaction ends and a use ends after).
  class Use {
   public:
    explicit Use(Db& db);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Connection& conn() const { return *conn_; }

   private:
    void* held_;
    Connection* conn_;
  };

  template <class F>
  auto read(F&& fn) -> std::invoke_result_t<F&, Connection&> {
    Use use(*this);
    return fn(use.conn());
  }

  template <class F>
  auto transaction(F&& fn, std::source_location where = std::source_location::current())
      -> std::invoke_result_t<F&, Connection&> {
    Use use(*this);
    Connection& c = use.conn();
    if (joined(c)) return fn(c);
    TxGuard guard(*this, c, where);
    if constexpr (std::is_void_v<std::invoke_result_t<F&, Connection&>>) {
      fn(c);
      guard.commit();
    } else {
      auto result = fn(c);
      guard.commit();
      return result;
    }
  }

 private:
  class TxGuard {
   public:
    TxGuard(Db& db, Connection& c, const std::source_location& where);
    ~TxGuard();
    void commit();
    TxGuard(const TxGuard&) = delete;
    TxGuard& operator=(const TxGuard&) = delete;

   private:
    // Tells the observer of holds, if any, once the turn is passed on.
    void report();
    Connection& c_;
    bool done_ = false;
    std::source_location where_;
    bool observed_ = false;
    std::chrono::steady_clock::time_point asked_, got_;
    uint64_t begun_at_ = 0, statements_ = 0;
  };
  bool joined(Connection& c) const;
  std::filesystem::path file_;
};

// One read transaction on this thread's connection to `file` for the
// scope: the reads made in it see one snapshot of the database and take
// the file's read locks once, not once per statement. None when the thread
// has a transaction open already (its reads join that one). Nothing may be
// written in the scope: a write would join the snapshot rather than queue
// for the writers' turn. It ends with the scope, so no read outlives a
// later commit by anyone, another process's included.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(Db& file);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Db::Use use_;
  bool begun_ = false;
};

// One outer write transaction as the writers' turn saw it: where it was
// opened, how long it waited for the turn and then held it, and the
// statements it ran while holding it (BEGIN and COMMIT not counted).
struct WriterHold {
  std::source_location where;
  std::chrono::nanoseconds waited{0};
  std::chrono::nanoseconds held{0};
  uint64_t statements = 0;
};
// Sees each hold of a write transaction begun while it is set, on the
// thread that held it, once the turn is passed on; an empty function
// stops it. One at a time, for tests and benchmarks; no cost while none
// is set.
void observe_writer_holds(std::function<void(const WriterHold&)> observer);

// The main database: `config().db_path`. The handle follows the configured
// path (tests that reload the configuration get the new file).
Db& db();

// The process's stop: closes the idle connections to every database opened
// through db() and copies each one's log back into its file as far as no
// reader holds it (commits are durable in the log either way; threads
// still working keep the connections they hold).
void close_databases();

// Gives back the page caches of the idle connections (not one in use by a
// thread, nor one a thread keeps for its open transaction), keeping the
// connections open with their parsed schemas, prepared statements and the
// log's index: the next read only reads again the few pages it needs.
// For an idle spell, or a thread done with a large read. `keep_warmest`
// (an idle spell between requests): the connection given back last, which
// the next operation takes, keeps the pages it used last, up to 2 MiB.
// Returns the bytes the caches held before minus after.
int64_t release_connection_caches(bool keep_warmest = false);

// Finalises the statements the idle connections keep prepared. For the
// end of start-up: what it ran (the migration, the first reads of the
// settings) serving does not run again, and a connection keeps up to 256.
void forget_cached_statements();

// Connections opened in this process so far (each opening reads the
// schema and the log's index anew), and of those the ones still open.
uint64_t connections_opened();
uint64_t connections_open();
// Of those opened, the ones opened while fewer connections to the file
// were open than at some moment before: what closing connections would
// make later work pay. Opening up to the most ever in use at once is not
// counted.
uint64_t connections_reopened();

// Test seam: closes the idle connections to every file now, and each one
// a thread holds when its use ends, so a test can remove its files.
void reset_connections_for_tests();

// WAL checkpoints run on a background thread: a commit that leaves the log
// at 1000 pages or more asks for a passive checkpoint of its file there
// instead of copying the log back itself. Writers that keep appending
// while a pass runs, and readers that never stop, keep the log from being
// restarted, so a connection whose commit leaves it past 4000 pages copies
// the rest back and starts the log over itself (ahead of the waiting
// writers, waiting a moment for the readers in the middle of a read; tried
// again a further 1000 pages on when a reader holds its snapshot for
// longer). `checkpoint_in_background`
// asks for one directly; a file that no longer exists is left alone.
void checkpoint_in_background(const std::filesystem::path& file);
// Passes finished since start, and a wait (true when none is pending or
// running before `timeout`).
uint64_t background_checkpoints_done();
bool wait_background_checkpoints(std::chrono::milliseconds timeout);

// The current time as stored text ("YYYY-MM-DD HH:MM:SS.ffffff", naive UTC).
std::string now_text();

}  // namespace korvana::storage
