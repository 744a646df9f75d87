// Local storage: files under LOCAL_STORAGE_ROOT (default data/storage under
// the user data root); URIs "local://<key>". Every key is confined to the
// root: a key that would leave it is refused by every operation.
#pragma once
#include "src/storage/object_storage/backend.hpp"

namespace korvana::storage::object_storage {

class LocalBackend : public StorageBackend {
 public:
  std::string_view scheme() const override { return "local"; }
  std::filesystem::path root() const;
  // Creates the root; false when that fails.
  bool is_configured() const override;
  std::optional<std::string> upload(const std::filesystem::path& local_path,
                                    const std::string& tenant_id, const std::string& filename,
                                    const std::string& prefix) const override;
  // Always nothing: local files are served by the web application.
  std::optional<std::string> sign_url(const std::string& uri, int expires) const override;
  // Copy errors are thrown.
  bool download(const std::string& uri, const std::filesystem::path& dst) const override;
  bool remove(const std::string& uri) const override;
  // The path under the root, whether or not the file exists; nothing for
  // another scheme or a key outside the root.
  std::optional<std::filesystem::path> to_local_path(const std::string& uri) const;
};

}  // namespace korvana::storage::object_storage
