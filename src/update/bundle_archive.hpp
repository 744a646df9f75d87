// The client bundle's archive: a tar.gz of an installed program tree (the
// executable, its schema template, `webapp`, `skills`), packed so that the
// same tree always gives the same bytes, and unpacked so that nothing can
// land outside the target.
//
// Packing: members in a fixed order (the executable, then
// `schema_template.db` and `schema_template.db.id` when both lie beside it,
// then every file under `webapp`, then under `skills`; within a folder its
// files in name order, then its sub-folders in name order), only regular
// files, names relative to the tree root; ".git", ".update_staging",
// ".update_bak", "node_modules" and "__pycache__" components, names ending
// in ".bak" or ".pyc", and the ".gz" copies under "webapp/static/_app" are
// left out. Headers carry mode and size only (time 0, owner 0, no names);
// POSIX pax format; gzip level 6 without a time stamp.
//
//   std::string bytes = update::pack_tree(root, "ai-korvana");
//   update::unpack_safely(bytes_path, staging);   // throws on an unsafe member
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvana::update {

// The members of a bundle of `root`, in archive order (relative names).
std::vector<std::string> bundle_members(const std::filesystem::path& root,
                                        const std::string& executable);

// The archive bytes. Throws std::runtime_error when a file cannot be read
// or the archive cannot be written.
std::string pack_tree(const std::filesystem::path& root, const std::string& executable);

// Bounds of an unpacked bundle: its bytes (a program tree is a few hundred
// MB) and its members.
inline constexpr uint64_t kBundleMaxUnpackedBytes = 2ull * 1024 * 1024 * 1024;
inline constexpr size_t kBundleMaxMembers = 100000;
struct UnpackLimits {
  uint64_t max_bytes = kBundleMaxUnpackedBytes;
  size_t max_members = kBundleMaxMembers;
};

// An archive member that may not be unpacked: an absolute name, a ".."
// component, an empty name, or a link, device, fifo or socket; or an
// archive past the bounds above.
class UnsafeMember : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Unpacks `archive` into `target` (created when missing): folders and
// regular files only, modes without set-id bits. Throws UnsafeMember
// before writing anything when any member is unsafe, std::runtime_error
// for an unreadable archive or a failed write.
// The unpacked bytes are counted from the headers before anything is
// written and again while writing.
void unpack_safely(const std::filesystem::path& archive, const std::filesystem::path& target,
                   const UnpackLimits& limits = {});

}  // namespace korvana::update
