#include "webapp/server.hpp"

#include "src/config/config.hpp"
#include "src/core/log.hpp"

namespace korvana::webapp {

int main(int, char**) {
  core::configure_logging();
  config::load_environment_files();
  const auto& s = config::settings();
  core::print_line("[startup] mode=" + s.deploy_mode +
                   " user_data_root=" + s.user_data_root.string() +
                   " db_path=" + s.config.db_path.string());
  return 0;
}

}  // namespace korvana::webapp
