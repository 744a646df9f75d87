// The program's update commands, run instead of the web shell when the
// first argument names one:
//   ai-korvana update [--check|--apply]   the launcher's check before a start
//                                         (never fails the launch; exit 0),
//                                         with the client's own settings:
//                                         ~/.ai-korvana/config.env over the
//                                         environment over the project .env
//   ai-korvana bundle-keygen <key.pem>    a new Ed25519 signing key (file
//                                         mode 0600); prints the public key
//                                         for clients' UPDATE_PUBLIC_KEY
//   ai-korvana bundle-build <tree> <key.pem> <out-dir> [os] [version]
//                                         packs and signs an installed tree
//                                         for the server's bundle folder
#pragma once
#include <optional>

namespace korvana::update {

// The exit status when argv[1] names an update command; nothing otherwise.
std::optional<int> run_update_command(int argc, char** argv);

}  // namespace korvana::update
