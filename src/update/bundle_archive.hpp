// The client bundle's archive: a tar.gz of an installed program tree (the
// executable, its schema template, `webapp`, `skills`), packed so that the
// same tree always gives the same bytes, and unpacked so that nothing can
// land outside the target.
//
// Packing: members in a fixed order (the executable, then
// `schema_template.db` and `schema_template.db.id` when both lie beside it,
// then every file under `webapp`, then under `skills`; within a folder its
// files in name order, then its sub-folders in name order), only regular files, names relative
// to the tree root; ".git", ".update_staging", ".update_bak",
// "node_modules" and "__pycache__" components and names ending in ".bak" or
// ".pyc" are left out. Headers carry mode and size only (time 0, owner 0,
// no names); POSIX pax format; gzip level 6 without a time stamp.
//
//   std::string bytes = update::pack_tree(root, "ai-korvana");
//   update::unpack_safely(bytes_path, staging);   // throws on an unsafe member
#pragma once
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

// An archive member that may not be unpacked: an absolute name, a ".."
// component, an empty name, or a link, device, fifo or socket.
class UnsafeMember : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Unpacks `archive` into `target` (created when missing): folders and
// regular files only, modes without set-id bits. Throws UnsafeMember
// before writing anything when any member is unsafe, std::runtime_error
// for an unreadable archive or a failed write.
void unpack_safely(const std::filesystem::path& archive, const std::filesystem::path& target);

}  // namespace korvana::update
