// A headless chromium for tests: started on a free DevTools port with a
// fresh profile, stopped (and the profile removed) when the object goes.
// CHROME_BIN names the program (default /usr/bin/chromium).
#pragma once
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace korvana::testing {

class Chromium {
 public:
  // Throws std::runtime_error when chromium does not start within 2 minutes.
  Chromium();
  ~Chromium();
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string endpoint() const;
  pid_t pid() const { return pid_; }

  // One instance shared by a whole test program, started on first use.
  static Chromium& shared();

 private:
  std::filesystem::path profile_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace korvana::testing
