// The web shell's entry: loads the shell, starts the public tunnel, prints
// the banner, runs the start-up hooks and serves HTTP until SIGINT or
// SIGTERM, then runs the shutdown hooks.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/http/server.hpp"

namespace korvana::webapp {

struct ServeAddress {
  std::string host;       // WEB_HOST, default "0.0.0.0"
  uint16_t port = 8765;   // WEB_PORT, default 8765
  std::string local_url;  // "http://127.0.0.1:<port>"
};

// Reads WEB_HOST and WEB_PORT; throws std::invalid_argument when WEB_PORT
// is not a whole number from 0 to 65535.
ServeAddress serve_address();

// In remote mode with mock SMS codes (SMS_MOCK on), the reason the server
// refuses to listen on `host` when it is not a loopback address, unless
// SMS_MOCK_ALLOW_PUBLIC is true; nothing otherwise.
std::optional<std::string> public_mock_sms_refusal(bool remote, const std::string& host);

// The start-up banner: a blank line, a box 46 columns wide inside (CJK
// characters count two), a blank line.
std::string banner(const std::string& local_url, const std::string& cloud_url);

// The cloud web application's address shown in the banner (CLOUD_WEB_URL,
// else the cloud web origin of CORS).
std::string cloud_web_url();

struct MainOptions {
  // Called once the server listens (tests read the port and stop it).
  std::function<void(http::Server&)> on_ready;
  // Blocks until the process should stop; empty: waits for SIGINT/SIGTERM.
  std::function<void()> wait_for_stop;
  // How long the server waits before it counts as idle (0: its default).
  std::chrono::milliseconds idle_after{0};
  // Whether this is the packaged client (opens the browser).
  bool packaged =
#ifdef KORVANA_PACKAGED
      true;
#else
      false;
#endif
};

// Sets what the server gives back once per quiet spell: each thread's
// database page caches and heap end, then the free heap; logs what it gave
// back and its CPU.
void set_idle_release(http::ServerOptions& options);

// Serves until stopped; returns the process exit status.
int run_main(const MainOptions& options);

// Runs the program; returns the process exit status.
int main(int argc, char** argv);

}  // namespace korvana::webapp
