// The public tunnel: publishes the local web server under a public HTTPS
// address through a Cloudflare quick tunnel run by the outside program
// `cloudflared`. A supervisor thread runs the program, reads the address
// from its output and restarts it with a growing wait (2 s doubling up to
// 60 s) until `stop`.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::webapp::tunnel {

// Shown when the program cannot be found.
inline constexpr const char* kNotInstalled = "cloudflared 未安装。请先 `brew install cloudflared`";

struct Status {
  bool available = false;                 // the program can be found
  std::optional<std::string> url;         // the public address once printed
  std::optional<double> started_at;       // epoch seconds the address was seen
  std::optional<std::string> binary;      // path of the program once found
  bool running = false;                   // a process exists and has not exited
  std::optional<std::string> last_error;  // text of the last failure

  // {"available", "url", "started_at", "binary", "running", "last_error"}
  Json to_json() const;
};

// The first "https://<lower-case letters, digits, hyphens>.trycloudflare.com"
// in `line`, or nothing.
std::optional<std::string> find_public_url(std::string_view line);

struct Options {
  // Program name looked up on PATH.
  std::string program = "cloudflared";
  // Tried after PATH, in order.
  std::vector<std::filesystem::path> fixed_paths = {"/opt/homebrew/bin/cloudflared",
                                                    "/usr/local/bin/cloudflared"};
  // The back-off wait between runs; the real sleep when empty. Cancellation
  // of the token means the tunnel object is being destroyed.
  core::SleepFn sleep;
  // The program's own log file; empty: "cloudflared.log" in the user data
  // root's "logs" folder.
  std::filesystem::path log_file;
};

class Tunnel {
 public:
  explicit Tunnel(Options options = {});
  // Stops the program and ends the supervisor (a waiting back-off is cut short).
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // True when the program is known or can be found (remembered path, PATH,
  // then the fixed paths); remembers the path found.
  bool is_available();
  Status get_status();
  // Starts the supervisor for `local_port` unless one is alive (it keeps its
  // own port) and returns at once; without the program, records
  // kNotInstalled in last_error. Returns the status.
  Status start(int local_port = 8765);
  // Sets the stop flag and ends a running program (terminate, up to 3 s,
  // then kill); clears the address. The supervisor then ends without a
  // restart unless `start` clears the flag while it waits.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide tunnel (stopped once at process exit).
Tunnel& default_tunnel();

}  // namespace korvana::webapp::tunnel
