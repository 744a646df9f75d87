/*
 * Packs a release folder into a gzip-compressed tar held in memory, and unpacks such an archive
 * under limits. Packing first lists the members in a fixed order, then writes each with neutral
 * metadata, so the same files and permissions give the same bytes with the same libraries.
 * Unpacking reads the archive twice: one pass only judges names, types, count and declared sizes,
 * and the next writes files while counting the real bytes. libarchive handles sit in owning
 * pointers, so they are released when an error is thrown.
 */
#include "src/update/bundle_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace korvana::update {
namespace {

namespace fs = std::filesystem;

struct BundleArchiveWriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct BundleArchiveReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct BundleArchiveEntryCloser {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Expects a path relative to the release root, because the web application rule compares its
// beginning. A listed folder name excludes everything beneath it at any depth. The suffix rules
// apply to folders as well, since bundle_walk asks about those too: a folder "old.bak" is skipped
// whole.
bool bundle_left_out(const fs::path& rel) {
  for (const auto& part : rel) {
    const std::string p = part.string();
    if (p == ".git" || p == ".update_staging" || p == ".update_bak" || p == "node_modules" ||
        p == "__pycache__" || p == ".pytest_cache")
      return true;
  }
  const std::string name = rel.filename().string();
  auto ends = [&](const std::string& suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // The web application's precompressed copies: the client serves the
  // plain files, and the copies would double the bundle's share of it.
  const std::string text = rel.generic_string();
  // rfind from position 0 is a starts-with test. "webapp/static/_app/a.js.gz" is left out, while
  // "webapp/data.gz" is kept.
  if (text.rfind("webapp/static/_app/", 0) == 0 && ends(".gz")) return true;
  return ends(".bak") || ends(".pyc");
}

// A folder's files in name order, then its sub-folders in name order.
void bundle_walk(const fs::path& root, const fs::path& folder, std::vector<std::string>& out) {
  std::vector<fs::path> files, dirs;
  for (const auto& e : fs::directory_iterator(folder)) {
    // This test must come first, because is_directory and is_regular_file follow links. Skipping
    // links keeps the walk from looping or leaving the root, and unpack_safely would refuse a link
    // anyway.
    if (e.is_symlink()) continue;
    if (e.is_directory())
      dirs.push_back(e.path());
    else if (e.is_regular_file())
      files.push_back(e.path());
  }
  // Directory iteration has no defined order; sorting makes the member list, and so the archive,
  // repeatable.
  std::sort(files.begin(), files.end());
  std::sort(dirs.begin(), dirs.end());
  for (const auto& f : files) {
    fs::path rel = fs::relative(f, root);
    if (!bundle_left_out(rel)) out.push_back(rel.generic_string());
  }
  for (const auto& d : dirs) {
    if (!bundle_left_out(fs::relative(d, root))) bundle_walk(root, d, out);
  }
}

// libarchive's write callback: `user` is the string that pack_tree handed over at opening, and
// returning `n` reports the whole block as taken.
la_ssize_t bundle_archive_append(archive*, void* user, const void* data, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

// Joining an absolute name to the target would discard the target, so such names are refused. Any
// ".." part is refused as well, even in "a/../b", which would stay inside; "a..b" is an ordinary
// name and passes.
bool bundle_unsafe_name(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  if (name.size() > 1 && name[1] == ':') return true;  // a drive letter
  fs::path p(name);
  for (const auto& part : p)
    if (part == "..") return true;
  return false;
}

}  // namespace

// Lists what exists and silently skips what does not, so the result can be empty. The order is
// fixed, with the executable first. For "app.exe" the companions looked for are "app-reader.exe"
// and "app-mail.so".
std::vector<std::string> bundle_members(const fs::path& root, const std::string& executable) {
  std::vector<std::string> out;
  std::error_code ec;
  if (fs::is_regular_file(root / executable, ec)) out.push_back(executable);
  // The reader of outside documents and the mail module, named after the
  // executable.
  const std::string stem = fs::path(executable).stem().string();
  for (const std::string& beside :
       {stem + "-reader" + fs::path(executable).extension().string(), stem + "-mail.so"})
    if (fs::is_regular_file(root / beside, ec)) out.push_back(beside);
  // The empty schema new data roots start from, with its identity: only as
  // a pair (a template without identity is never used).
  const std::string tmpl = "schema_template.db";  // storage::kSchemaTemplateName
  if (fs::is_regular_file(root / tmpl, ec) && fs::is_regular_file(root / (tmpl + ".id"), ec)) {
    out.push_back(tmpl);
    out.push_back(tmpl + ".id");
  }
  for (const char* top : {"webapp", "skills"}) {
    if (fs::is_directory(root / top, ec)) bundle_walk(root, root / top, out);
  }
  return out;
}

std::string pack_tree(const fs::path& root, const std::string& executable) {
  // Declared before the archive handle so that it is destroyed after it: freeing an unfinished
  // archive may still flush data into this string.
  std::string bytes;
  std::unique_ptr<archive, BundleArchiveWriteCloser> a(archive_write_new());
  archive_write_set_format_pax_restricted(a.get());
  archive_write_add_filter_gzip(a.get());
  archive_write_set_filter_option(a.get(), "gzip", "compression-level", "6");
  // A null value switches the option off, which keeps the packing time out of the gzip header.
  archive_write_set_filter_option(a.get(), "gzip", "timestamp", nullptr);
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &bytes, nullptr, bundle_archive_append, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(std::string("archive: ") + archive_error_string(a.get()));
  for (const auto& name : bundle_members(root, executable)) {
    const fs::path file = root / name;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    // The file is read whole first because the tar header, written before the data, must state the
    // exact size.
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The mask keeps the nine read, write and execute bits and drops setuid, setgid and sticky.
    auto perms = static_cast<unsigned>(fs::status(file).permissions()) & 0777u;
    std::unique_ptr<archive_entry, BundleArchiveEntryCloser> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), perms);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(data.size()));
    archive_entry_set_mtime(e.get(), 0, 0);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK ||
        (!data.empty() && archive_write_data(a.get(), data.data(), data.size()) !=
                              static_cast<la_ssize_t>(data.size())))
      throw std::runtime_error(std::string("archive: ") + archive_error_string(a.get()));
  }
  // Closing writes the end of the archive and the last compressed data. It is done explicitly
  // because the deleter ignores errors, and `bytes` is complete only after it.
  if (archive_write_close(a.get()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("archive: ") + archive_error_string(a.get()));
  return bytes;
}

// A refusal in the first pass leaves the target untouched. A failure in the second can leave files
// already written there, and removing them is up to the caller.
void unpack_safely(const fs::path& archive_path, const fs::path& target,
                   const UnpackLimits& limits) {
  // Each pass opens the archive anew, because the reader only moves forward.
  auto open = [&] {
    std::unique_ptr<archive, BundleArchiveReadCloser> a(archive_read_new());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
      throw std::runtime_error(std::string("archive: ") + archive_error_string(a.get()));
    return a;
  };
  // First pass: every member is checked before anything is written, its
  // declared size counted against the bound.
  {
    auto a = open();
    archive_entry* e = nullptr;
    int rc;
    size_t members = 0;
    uint64_t declared = 0;
    while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
      const char* raw = archive_entry_pathname(e);
      const std::string name = raw ? raw : "";
      // Counted before the comparison: with a limit of 10, the tenth member passes and the
      // eleventh is refused.
      if (++members > limits.max_members)
        throw UnsafeMember("more than " + std::to_string(limits.max_members) + " members");
      if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0)
        declared += static_cast<uint64_t>(archive_entry_size(e));
      // The sum runs over all members, so with a limit of 100, sizes of 60 and 50 fail at the
      // second. A total equal to the limit passes.
      if (declared > limits.max_bytes)
        throw UnsafeMember("unpacked size over " + std::to_string(limits.max_bytes) +
                           " bytes");
      if (bundle_unsafe_name(name)) throw UnsafeMember("unsafe member name: " + name);
      const auto type = archive_entry_filetype(e);
      // Links are tested separately from the type, since a hard link entry can carry the type of a
      // regular file.
      if (archive_entry_hardlink(e) || archive_entry_symlink(e) ||
          (type != AE_IFREG && type != AE_IFDIR))
        throw UnsafeMember("member is not a file or folder: " + name);
    }
    // Anything but a proper end counts as failure, including a mere warning, so a damaged archive
    // is not taken for a short one.
    if (rc != ARCHIVE_EOF)
      throw std::runtime_error(std::string("archive: ") + archive_error_string(a.get()));
  }
  fs::create_directories(target);
  auto a = open();
  archive_entry* e = nullptr;
  int rc;
  uint64_t written = 0;  // the second read is counted too: it need not match the first
  while ((rc = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
    const fs::path dest = target / archive_entry_pathname(e);
    if (archive_entry_filetype(e) == AE_IFDIR) {
      fs::create_directories(dest);
      continue;
    }
    // Archives from pack_tree hold no folder entries, so the parents have to be made here.
    fs::create_directories(dest.parent_path());
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + dest.string());
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a.get(), buf, sizeof buf)) > 0) {
      // Counted before writing, so the block that crosses the limit never reaches the file.
      written += static_cast<uint64_t>(n);
      if (written > limits.max_bytes)
        throw UnsafeMember("unpacked size over " + std::to_string(limits.max_bytes) +
                           " bytes");
      out.write(buf, n);
    }
    if (n < 0) throw std::runtime_error(std::string("archive: ") + archive_error_string(a.get()));
    // Buffered data may fail only when it is flushed, so the stream is closed before its state is
    // checked.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + dest.string());
    fs::permissions(dest, static_cast<fs::perms>(archive_entry_perm(e) & 0777u),
                    fs::perm_options::replace);
  }
  if (rc != ARCHIVE_EOF)
    throw std::runtime_error(std::string("archive: ") + archive_error_string(a.get()));
}

}  // namespace korvana::update
