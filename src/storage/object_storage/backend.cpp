/*
 * Converts between keys and storage URIs using nothing but scheme(), and builds the tenant-scoped
 * keys under which files are stored. parse_uri goes through matches() first, so its cut at a fixed
 * offset stays inside the string. object_key checks the tenant, the prefix folders and the name
 * before it joins them.
 */
#include "src/storage/object_storage/backend.hpp"

#include <stdexcept>

#include "src/context/tenant.hpp"
#include "src/core/text.hpp"

namespace korvana::storage::object_storage {

bool StorageBackend::matches(std::string_view uri) const {
  std::string prefix = std::string(scheme()) + "://";
  return !uri.empty() && uri.substr(0, prefix.size()) == prefix;
}

std::string StorageBackend::parse_uri(std::string_view uri) const {
  if (!matches(uri)) {
    throw std::invalid_argument("URI scheme 不匹配 " + std::string(scheme()) + ": " +
                                std::string(uri));
  }
  return std::string(uri.substr(scheme().size() + 3));
}

std::string StorageBackend::make_uri(std::string_view key) const {
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return std::string(scheme()) + "://" + std::string(key);
}

namespace {

bool plain_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

}  // namespace

std::string object_key(const std::string& prefix, const std::string& tenant_id,
                       const std::string& filename, const std::filesystem::path& source) {
  // The fallback tenant passes the same check as a given one, so an empty current tenant throws as
  // well.
  std::string tenant = tenant_id.empty() ? context::current_tenant() : tenant_id;
  if (!plain_name(tenant)) throw std::invalid_argument("bad tenant id: " + tenant);
  for (const auto& part : core::split(prefix, "/")) {
    if (!plain_name(part)) throw std::invalid_argument("bad key prefix: " + prefix);
  }
  std::string name = filename.empty() ? source.filename().string() : filename;
  // Only the base name of a given file name is kept: folders (and "..") in
  // it never reach the key.
  auto slash = name.find_last_of("/\\");
  // "a\b/c.pdf" becomes "c.pdf"; a name ending in a separator becomes empty and is refused below.
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (!plain_name(name)) throw std::invalid_argument("bad file name: " + filename);
  return prefix + "/" + tenant + "/" + name;
}

}  // namespace korvana::storage::object_storage
