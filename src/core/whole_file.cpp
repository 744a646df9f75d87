/*
 * Replaces a file's content by way of a temporary sibling and a rename, removing the sibling when
 * the write or rename fails.
 */
#include "src/core/whole_file.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvana::core {

void write_file_whole(const std::filesystem::path& path, std::string_view text) {
  namespace fs = std::filesystem;
  // With the process id, this keeps concurrent writers, threads or processes, off each other's
  // temporary name.
  static std::atomic<unsigned> serial{0};
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw std::runtime_error(ec.message() + ": " + path.parent_path().string());
  }
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial.fetch_add(1));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open " + tmp.string());
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed before the test, as a full disk may show only when the buffer is written out.
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      throw std::runtime_error("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    // A separate code, so the cleanup cannot overwrite the rename's reason in `ec`.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::runtime_error(ec.message() + ": " + path.string());
  }
}

}  // namespace korvana::core
