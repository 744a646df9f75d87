// The mount table: every router of the web shell, in mounting order (the
// first route that matches a path serves it). Rows marked remote exist only
// on the server; a row whose router this program does not hold yet has no
// mount function and is skipped. New routers are added here, at their row.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "src/http/router.hpp"

namespace korvana::webapp {

struct MountRow {
  int order;
  std::string module;  // the router module
  std::string prefix;  // where its routes live
  bool remote_only;
  // Mounts the module's router(s) on the application; empty: not built yet.
  std::function<void(http::App&)> mount;
};

// All rows, in order.
const std::vector<MountRow>& mount_table();

// Mounts the rows of the mode in order and returns the modules mounted. In
// local mode prints that the business API is disabled.
std::vector<std::string> mount_routers(http::App& app, bool remote,
                                       const std::vector<MountRow>& rows = mount_table());

}  // namespace korvana::webapp
