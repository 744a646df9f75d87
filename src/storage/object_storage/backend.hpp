// A storage backend: one object store reached through storage URIs
// ("<scheme>://<key>"). Backends hold no state and read their settings at
// every call.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::storage::object_storage {

class StorageBackend {
 public:
  virtual ~StorageBackend() = default;
  virtual std::string_view scheme() const = 0;

  virtual bool is_configured() const = 0;
  // Stores `local_path` under "<prefix>/<tenant>/<name>" (name: the base
  // name of `filename`, else of the source). The URI, or nothing on failure.
  virtual std::optional<std::string> upload(const std::filesystem::path& local_path,
                                            const std::string& tenant_id,
                                            const std::string& filename,
                                            const std::string& prefix) const = 0;
  // A temporary download address, or nothing.
  virtual std::optional<std::string> sign_url(const std::string& uri, int expires) const = 0;
  virtual bool download(const std::string& uri, const std::filesystem::path& dst) const = 0;
  virtual bool remove(const std::string& uri) const = 0;

  // True when `uri` begins with "<scheme>://".
  bool matches(std::string_view uri) const;
  // The key; std::invalid_argument "URI scheme 不匹配 <scheme>: <uri>" for
  // another scheme.
  std::string parse_uri(std::string_view uri) const;
  // "<scheme>://" + key without leading "/".
  std::string make_uri(std::string_view key) const;
};

// "<prefix>/<tenant>/<name>": the tenant must be one plain folder name (no
// separator, not "." or ".."; empty means the current tenant), the name is
// reduced to its base name with leading "/" removed, the prefix must be
// folder names without "." or "..". Throws std::invalid_argument otherwise.
std::string object_key(const std::string& prefix, const std::string& tenant_id,
                       const std::string& filename, const std::filesystem::path& source);

}  // namespace korvana::storage::object_storage
