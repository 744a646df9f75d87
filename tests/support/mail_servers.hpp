// Real mail servers for tests, on free loopback ports, each with its own
// configuration in a temp folder, stopped (and the folder removed) with
// the object:
// - DovecotImap: Debian's dovecot in the foreground, implicit TLS (IMAPS)
//   only, one passwd-file user;
// - AiosmtpdServer: Python's aiosmtpd through a small launcher, implicit
//   TLS or STARTTLS, or implicit TLS offering no AUTH at all.
// Both present a server certificate for 127.0.0.1 and localhost signed by
// a throw-away CA (TestTls); point clients at ca_file().
//
//   DovecotImap imap("hr@example.com", "app-pass");
//   mail_login({kImap, "127.0.0.1", imap.port(), kImplicit, user, pw, ..., imap.ca_file()});
#pragma once

#include "tests/support/loopback.hpp"
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/env_guard.hpp"

namespace korvana::testing {

// A CA and a server certificate (127.0.0.1, localhost) made with the
// openssl program. Throws std::runtime_error when it fails.
class TestTls {
 public:
  explicit TestTls(const std::filesystem::path& dir);
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }

 private:
  std::filesystem::path dir_;
};

// A child process in its own process group, output to a log file.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Throws std::runtime_error when the program cannot be started.
  void start(const std::vector<std::string>& argv, const std::filesystem::path& log);
  // SIGTERM to the group, SIGKILL after 5 s.
  void stop();
  bool running();

 private:
  pid_t pid_ = -1;
};

// How long a started server may take to listen: only a guard against a
// hung start (a server that exits is reported at once), since a loaded
// machine can take many seconds to start python, dovecot or the program.
inline constexpr int kStartGuardSeconds = 120;

// Waits until 127.0.0.1:port accepts; throws std::runtime_error with the
// log's content after `seconds`, or at once when the child has exited.
void wait_for_port(int port, int seconds, const std::filesystem::path& log, ChildProcess& child);

class DovecotImap {
 public:
  // Throws std::runtime_error when dovecot does not come up within 20 s.
  DovecotImap(const std::string& user, const std::string& password);
  // One server with several mailboxes, (user, password) each.
  explicit DovecotImap(const std::vector<std::pair<std::string, std::string>>& users);
  ~DovecotImap();
  int port() const { return port_; }
  std::string ca_file() const { return tls_.ca_file(); }
  // Stores a message in the user's INBOX with IMAP APPEND; `internal_date`
  // (RFC 2822 text, e.g. "Mon, 1 Jun 2026 10:00:00 +0800") is what SEARCH
  // SINCE looks at, now when empty. Throws on failure.
  // `folder` is made when missing.
  void append(const std::string& user, const std::string& password, const std::string& raw,
              const std::string& internal_date = "", const std::string& folder = "INBOX");
  // Deletes the user's folder with its mail; made again by a later append,
  // it has a new UIDVALIDITY and numbers its mail from 1 again.
  void delete_folder(const std::string& user, const std::string& password,
                     const std::string& folder);
  // Sets the UIDVALIDITY of the user's folder (made when missing), through
  // doveadm on the server's own configuration. Throws on failure.
  void set_uid_validity(const std::string& user, const std::string& folder, unsigned long value);
  // The maildir file names of the user's INBOX (their ":2,S" suffix shows
  // the \Seen flag).
  std::vector<std::string> seen_flags_of_inbox(const std::string& user) const;

 private:
  TempDir dir_;
  TestTls tls_;
  ChildProcess child_;
  int port_ = 0;
};

class AiosmtpdServer {
 public:
  enum class Mode {
    kImplicitTls,        // TLS from the first byte, AUTH offered
    kStartTls,           // STARTTLS required, AUTH offered after it
    kImplicitTlsNoAuth,  // TLS from the first byte, no AUTH offered
  };
  // Throws std::runtime_error when the server does not come up within 20 s.
  AiosmtpdServer(Mode mode, const std::string& user, const std::string& password);
  ~AiosmtpdServer();
  int port() const { return port_; }
  // The raw messages accepted so far, in arrival order.
  std::vector<std::string> received() const;
  std::string ca_file() const { return tls_.ca_file(); }

 private:
  TempDir dir_;
  TestTls tls_;
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace korvana::testing
