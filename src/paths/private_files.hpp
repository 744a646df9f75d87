// Candidates' files (resumes, page dumps of failed downloads, mailed
// attachments) are the owner's only: paths::resume_dir and
// paths::resume_probe_dir are kept 0700, and their files are written here.
#pragma once
#include <filesystem>
#include <functional>
#include <string_view>

namespace korvana::paths {

// Writes `bytes` to `file` readable by the owner only (0600): a fresh file
// next to it, synced, then renamed over it. Throws std::runtime_error
// naming the file when it cannot be written.
void write_private_file(const std::filesystem::path& file, std::string_view bytes);
// The same for bytes written by `write` to the fresh file's descriptor (it
// answers false when they could not all be written): a large payload goes
// to its file without being held whole.
void write_private_file_from(const std::filesystem::path& file,
                             const std::function<bool(int fd)>& write);

}  // namespace korvana::paths
