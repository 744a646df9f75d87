/*
 * Maps a URL path to a regular file below a folder, and decides whether a client takes gzip. The
 * path is filtered segment by segment as text, joined to the canonical folder, resolved, tested
 * for containment and then compared with the withheld list. Each refusal gives the same 404, so
 * the answer does not tell a withheld file from a missing one.
 */
#include "src/http/static_files.hpp"

#include <system_error>

#include "src/core/text.hpp"

namespace korvana::http {
namespace {

// True when `inner` is `root` or below it (both canonical).
bool is_within(const std::filesystem::path& root, const std::filesystem::path& inner) {
  // Compares whole path components: /srv/app2 is not inside /srv/app, although a plain string
  // prefix test would say so.
  auto r = root.begin(), i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  for (const auto& item : core::split(accept_encoding, ",")) {
    const auto parts = core::split(item, ";");
    const std::string coding = core::lower(std::string(core::trim(parts.front())));
    if (coding != "gzip" && coding != "x-gzip" && coding != "*") continue;
    bool refused = false;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string param(core::trim(parts[i]));
      if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        std::string_view q = std::string_view(param).substr(2);
        // A weight made up of just zeros and dots refuses the coding: "0" and "0.000" do, "0.5"
        // does not because of the 5.
        refused = q.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (!refused) return true;
  }
  return false;
}

Response serve_static(const std::filesystem::path& folder, std::string_view relative, bool html,
                      const std::vector<std::filesystem::path>& withheld) {
  namespace fs = std::filesystem;
  const Response not_found = Response::detail(404, "Not Found");
  if (relative.find('\\') != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos)
    return not_found;
  fs::path rel;
  for (const auto& seg : core::split(relative, "/")) {
    // Skipping empty segments also keeps `rel` relative for input such as "/a"; joining an
    // absolute path would replace `root` altogether.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") return not_found;
    rel /= seg;
  }
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return not_found;
  // The weak form accepts a path whose tail does not exist; the regular-file test below then
  // answers for it.
  fs::path target = fs::weakly_canonical(root / rel, ec);
  if (ec || !is_within(root, target)) return not_found;
  if (fs::is_directory(target, ec)) {
    if (!html) return not_found;
    target /= "index.html";
  }
  if (!fs::is_regular_file(target, ec)) return not_found;
  for (const fs::path& hidden : withheld) {
    std::error_code hidden_ec;
    const fs::path resolved = fs::weakly_canonical(root / hidden, hidden_ec);
    if (!hidden_ec && resolved == target) return not_found;
    // A second name for the same file (a hard link) is withheld as well.
    if (fs::exists(resolved, hidden_ec) && fs::equivalent(resolved, target, hidden_ec))
      return not_found;
  }
  return Response::file(target);
}

}  // namespace korvana::http
