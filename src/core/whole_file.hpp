// Writing a small state file whole: the text goes to a temporary name in the
// same folder and is renamed over the target, so a reader sees either the
// old content or the new one, never half of it.
#pragma once
#include <filesystem>
#include <string_view>

namespace korvana::core {

// Creates the parent folder when missing. Throws std::runtime_error (with the
// system's reason) when the folder, the write or the rename fails; the
// temporary file is removed then.
void write_file_whole(const std::filesystem::path& path, std::string_view text);

}  // namespace korvana::core
