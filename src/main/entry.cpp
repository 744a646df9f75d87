// The program's entry: prepares the standard streams and, in the packaged
// client, the daily log and the packaged defaults; then runs the web shell.
#include <csignal>
#include <filesystem>
#include <memory>
#include <string_view>

#include "src/config/config.hpp"
#include "src/entry_support/frozen.hpp"
#include "src/entry_support/process_end.hpp"
#include "src/update/update_command.hpp"
#include "webapp/client_commands.hpp"
#include "webapp/server.hpp"

static int run(int argc, char** argv) {
  using namespace korvana;
  // A peer that hangs up is a failed write, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
#ifdef KORVANA_PACKAGED
  // The build's own run (the empty schema) keeps the build's streams.
  if (argc == 3 && std::string_view(argv[1]) == "--write-schema-template")
    return webapp::main(argc, argv);
  entry_support::FrozenStreams streams;
  try {
    auto dir = config::home_app_dir() / "logs";
    std::filesystem::create_directories(dir);
    streams = entry_support::build_frozen_streams(std::make_shared<entry_support::DailyLogFile>(dir));
  } catch (...) {
    // Without a log the program writes to whatever streams it has.
  }
  try {
    entry_support::apply_frozen_env_defaults();
  } catch (...) {
    // The packaged defaults only fill unset keys; the environment as it is still serves.
  }
#endif
  if (auto status = update::run_update_command(argc, argv)) return *status;
  if (auto status = webapp::run_client_command(argc, argv)) return *status;
  return webapp::main(argc, argv);
}

int main(int argc, char** argv) {
  // The packaged log has taken everything written by now (its streams end
  // with run). The daemon threads end with the process.
  korvana::entry_support::end_process(run(argc, argv));
}
