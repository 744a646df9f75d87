// Serving files below a folder without ever leaving it.
#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

#include "src/http/response.hpp"

namespace korvana::http {

// The file at `relative` (a decoded URL path below the folder) as a
// response, or 404 {"detail":"Not Found"} when it is missing, a folder
// (unless `html` and it holds index.html), or would resolve outside
// `folder` ("..", a backslash, a NUL, a symlink leading out). Files named
// in `withheld` (paths below `folder`) are never served, whatever path
// (symlinks, "./", doubled slashes) leads to them: they answer 404 too.
Response serve_static(const std::filesystem::path& folder, std::string_view relative, bool html,
                      const std::vector<std::filesystem::path>& withheld = {});

// True when an Accept-Encoding value admits gzip ("gzip" or "*" without
// q=0).
bool accepts_gzip(std::string_view accept_encoding);

}  // namespace korvana::http
