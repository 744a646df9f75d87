// The traffic trace recorder's front: one start/stop/status surface over two
// backends, chosen by TRACE_BACKEND at every call ("mitm": the interception
// proxy, anything else: the page recorder on the shared browser session's
// page). Also the proxy's certificate authority and the pin file that a
// Chrome launcher passes as --ignore-certificate-errors-spki-list.
//
// Failures the caller should show as a conflict are TraceRunnerError; any
// other exception is an unexpected failure.
//
//   auto st = trace_runner_start({.port = 8080, .note = "console-start"});
//   ...
//   trace_runner_stop();
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "src/core/json.hpp"

namespace korvana::browser::cdp {
class Page;
}

namespace korvana::browser {

class TraceRunnerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TraceStartOptions {
  int port = 8080;
  std::string listen_host = "127.0.0.1";
  std::string note{};
};

// "mitm" or "cdp" as TRACE_BACKEND says now.
std::string trace_backend();

// Status record: running, backend (not in start's result), session_id,
// started_at_ms, port, stdout_log, stats. Blocks until the backend is up.
// A page backend whose page has closed is re-attached to the session's
// current page within the same trace session; `status` reports it as not
// running until then.
Json trace_runner_start(const TraceStartOptions& opts = {});
// {running: false, session_id, stopped}.
Json trace_runner_stop(double timeout_s = 5.0);
bool trace_runner_is_running();
Json trace_runner_status();
// Registers one more process-exit handler that stops the chosen backend.
void trace_runner_install_atexit_hook();

// Where the page backend takes its page from. The default takes the page of
// the legacy shared browser session, acquiring the session once when it
// holds none. Tests install their own; an empty function restores it.
using TracePageSource = std::function<cdp::Page()>;
void set_trace_page_source(TracePageSource source);

// How long a started proxy must stay up to count as started (0.8 s). A proxy
// that ends within it fails the start at once. Tests whose proxy ends on
// purpose set a long one, so a slow machine can't turn the failure into a
// start.
void set_trace_proxy_start_grace(std::chrono::milliseconds grace);

// The proxy program: beside the executable, else on PATH. Throws
// TraceRunnerError ("找不到 mitmdump 可执行文件 ...") when there is none.
std::filesystem::path find_mitmdump();

// ---- Certificate authority and pin -----------------------------------------

std::filesystem::path proxy_ca_path();    // ~/.mitmproxy/mitmproxy-ca-cert.pem
std::filesystem::path proxy_spki_path();  // ~/.ai-korvana/proxy_spki.txt
// Runs the proxy once to create its CA when the certificate is missing;
// whether it exists afterwards. Never throws.
bool ensure_proxy_ca();
// Base64 of SHA-256 over the certificate's DER SubjectPublicKeyInfo.
std::optional<std::string> compute_spki_sha256_b64(
    const std::optional<std::filesystem::path>& cert = std::nullopt);
// Computes the pin and writes it plus a line feed to the pin file.
std::optional<std::string> ensure_spki_file();
// The pin file's trimmed content; nothing when missing, blank or unreadable.
std::optional<std::string> read_spki_file();
// {ca_exists, ca_path, spki_path, spki}.
Json proxy_ca_status();

}  // namespace korvana::browser
