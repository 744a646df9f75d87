/*
 * Starts a new database as a copy of an emptied one, so its schema need not be built statement by
 * statement. write_schema_template clears a database's tables, vacuums it into a new file and puts
 * an identity text beside it in a ".id" file; seed_from_template copies that file when the text
 * equals the identity it is given. The identity joins a build id and a mode, so a template of
 * another build does not match. The ".id" file is removed first and written last, so an
 * interrupted write leaves a template that is not accepted.
 */
#include "src/storage/schema_template.hpp"

#include <fcntl.h>
#include <link.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "src/core/text.hpp"

namespace korvana::storage {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kGnuBuildIdNote = 3;  // NT_GNU_BUILD_ID

// Callback of dl_iterate_phdr. Both ways out return 1, which stops the iteration after the first
// object; `out` stays empty when that object has no build id note.
int schema_template_find_build_id(struct dl_phdr_info* info, size_t, void* out) {
  // The first object reported is the executable itself.
  auto* id = static_cast<std::string*>(out);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    const unsigned char* end = p + ph.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof note);
      const unsigned char* name = p + sizeof note;
      // Name and descriptor are each padded to a multiple of 4: a descriptor of 18 bytes takes (18
      // + 3) & ~3 = 20.
      const unsigned char* desc = name + ((note.n_namesz + 3u) & ~3u);
      const unsigned char* next = desc + ((note.n_descsz + 3u) & ~3u);
      if (next > end) break;
      if (note.n_type == kGnuBuildIdNote && note.n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0) {
        *id = core::to_hex(std::string_view(reinterpret_cast<const char*>(desc), note.n_descsz));
        return 1;
      }
      p = next;
    }
  }
  return 1;
}

// Reads at most 256 bytes, so a longer identity would never match. A missing file gives an empty
// string, which cannot match either, since seed_from_template refuses an empty identity.
std::string schema_template_read_small(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

bool schema_template_write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take fewer bytes than asked; the loop goes on with the rest.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies `size` bytes from the start of `from` to `to`: in the kernel where
// it can, else through a buffer. False when fewer bytes could be copied.
bool schema_template_copy(int from, int to, size_t size) {
  // copy_file_range advances in_off and the file position of `to`, so the fallback carries on
  // where the kernel stopped. With 40 of 100 bytes copied, in_off is 40, left is 60 and pread
  // begins at byte 40.
  off_t in_off = 0;
  size_t left = size;
  while (left > 0) {
    ssize_t n = ::copy_file_range(from, &in_off, to, nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    left -= static_cast<size_t>(n);
  }
  if (left == 0) return true;
  // Not supported between these files (or cut short): the rest by hand.
  std::vector<char> buf(64 * 1024);
  while (left > 0) {
    ssize_t n = ::pread(from, buf.data(), std::min(buf.size(), left), in_off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!schema_template_write_all(to, buf.data(), static_cast<size_t>(n))) return false;
    in_off += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A descriptor that closes itself.
struct TemplateFd {
  int fd;
  explicit TemplateFd(int f) : fd(f) {}
  ~TemplateFd() {
    if (fd >= 0) ::close(fd);
  }
  TemplateFd(const TemplateFd&) = delete;
  TemplateFd& operator=(const TemplateFd&) = delete;
};

// Flushes the directory, so that a newly linked name can survive a power loss. Failures are
// ignored: the file itself is already in place.
void schema_template_sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A raw handle that closes itself; failures throw with SQLite's text.
struct TemplateDb {
  sqlite3* db = nullptr;
  explicit TemplateDb(const fs::path& file) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
      // The destructor does not run when a constructor throws, so the handle is closed here, after
      // its message has been copied.
      sqlite3_close(db);
      throw std::runtime_error(file.string() + ": " + msg);
    }
    sqlite3_busy_timeout(db, 30000);
  }
  ~TemplateDb() { sqlite3_close(db); }
  TemplateDb(const TemplateDb&) = delete;
  TemplateDb& operator=(const TemplateDb&) = delete;

  void exec(const std::string& sql) const {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db);
      sqlite3_free(err);
      throw std::runtime_error(msg + " (" + sql + ")");
    }
  }

  // The list is complete and the statement finalized before the caller sees it, so tables can be
  // changed while walking it.
  std::vector<std::pair<std::string, std::string>> tables() const {
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, sql FROM sqlite_master WHERE type='table'", -1, &st,
                           nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db));
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int i) {
        const auto* p = sqlite3_column_text(st, i);
        return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
      };
      out.emplace_back(text(0), text(1));
    }
    sqlite3_finalize(st);
    return out;
  }
};

// An inner quote is doubled: a"b becomes "a""b".
std::string schema_template_quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string own_build_id() {
  static const std::string id = [] {
    std::string out;
    dl_iterate_phdr(schema_template_find_build_id, &out);
    return out;
  }();
  return id;
}

std::string schema_template_identity(std::string_view build_id, std::string_view mode) {
  return "build " + std::string(build_id) + "\nmode " + std::string(mode) + "\n";
}

// Looks beside the executable, whatever the working directory. The empty path returned on failure
// makes seed_from_template decline.
fs::path schema_template_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path() / kSchemaTemplateName;
}

// False means this call put no database in place; an error while checking for db_file counts as a
// refusal too.
bool seed_from_template(const fs::path& db_file, const fs::path& tmpl, std::string_view identity) {
  std::error_code ec;
  if (identity.empty() || tmpl.empty() || fs::exists(db_file, ec) || ec) return false;
  fs::path id_file = tmpl;
  id_file += ".id";
  if (schema_template_read_small(id_file) != identity) return false;

  // The template is copied by the kernel (copy_file_range) rather than
  // through a buffer here: at about a megabyte, a byte-wise read was most
  // of the cost of starting a new data root.
  TemplateFd in(::open(tmpl.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<size_t>(st.st_size);
  // A template is a whole SQLite file; anything else is not used.
  char header[16];
  // 100 bytes is the length of SQLite's file header, whose first 16 are the magic text with its
  // closing null.
  if (size < 100 || ::pread(in.fd, header, sizeof header, 0) != sizeof header ||
      std::memcmp(header, "SQLite format 3\0", sizeof header) != 0)
    return false;

  fs::create_directories(db_file.parent_path(), ec);
  // The partial file sits in the target's directory because link() cannot cross file systems. The
  // process id keeps two starting processes apart.
  fs::path partial = db_file;
  partial += ".template-" + std::to_string(::getpid());
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Synced before it is linked, so db_file does not name contents that are still unwritten.
  bool ok = schema_template_copy(in.fd, fd, size) && ::fsync(fd) == 0;
  ::close(fd);
  // link() refuses an existing name, so a file that appeared meanwhile wins.
  ok = ok && ::link(partial.c_str(), db_file.c_str()) == 0;
  ::unlink(partial.c_str());
  if (ok) schema_template_sync_dir(db_file.parent_path());
  return ok;
}

// The rows are deleted in db_file itself and that is committed, so pass a database whose contents
// are not needed.
void write_schema_template(const fs::path& db_file, const fs::path& out,
                           std::string_view identity) {
  fs::path id_file = out;
  id_file += ".id";
  fs::path partial = out;
  partial += ".partial";
  std::error_code ec;
  fs::remove(id_file, ec);
  fs::remove(partial, ec);
  {
    TemplateDb src(db_file);
    // Takes the write lock at once, so no other connection can add rows between the passes. A
    // throw before COMMIT closes the handle, which rolls the deletions back.
    src.exec("BEGIN IMMEDIATE");
    // Twice: a delete trigger may write to a table emptied before its own
    // (the id marks of record tables); the second pass finds only those.
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& [name, sql] : src.tables()) {
        if (sql.rfind("CREATE VIRTUAL", 0) == 0)
          throw std::runtime_error("virtual table " + name + " cannot be emptied for a template");
        // sqlite_sequence is emptied as well, so AUTOINCREMENT ids start again from 1 in a seeded
        // file.
        if (name.rfind("sqlite_", 0) == 0 && name != "sqlite_sequence") continue;
        src.exec("DELETE FROM " + schema_template_quoted(name));
      }
    }
    // VACUUM cannot run inside a transaction, so the deletions are committed first.
    src.exec("COMMIT");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(src.db, "VACUUM INTO ?", -1, &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(src.db));
    sqlite3_bind_text(st, 1, partial.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(src.db));
  }
  {
    TemplateDb copy(partial);
    // WAL mode is recorded in the file, so seeded copies start in it. The handle closes before the
    // rename because SQLite names the log after the database file.
    copy.exec("PRAGMA journal_mode=WAL");
  }
  fs::rename(partial, out);
  std::ofstream(id_file, std::ios::binary | std::ios::trunc) << identity;
}

}  // namespace korvana::storage
