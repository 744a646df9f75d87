// A user's own client devices (agent tokens) and one-time install codes:
// a signed-in user lists and revokes their tokens and makes a 30-minute
// code; whoever holds the code consumes it once and receives a brand-new
// agent token of the user who made it.
//
//   Json link = auth::create_install_code(viewer, "办公室电脑", ip);
//   Json issued = auth::consume_install_code(link["code"], ip, base);  // once
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "src/core/json.hpp"

namespace korvana::auth {

inline constexpr int kInstallCodeTtlMinutes = 30;
inline constexpr size_t kInstallCodeBytes = 24;
inline constexpr const char* kDefaultDeviceName = "我的本机";

// A refusal with its HTTP status and detail text.
class InstallRefusal : public std::runtime_error {
 public:
  InstallRefusal(int status, const std::string& detail)
      : std::runtime_error(detail), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The signed-in person the /api/me calls act for.
struct DeviceOwner {
  int64_t user_id = 0;
  std::string company_id;
  std::string role;
};

// 24 random bytes in URL-safe Base64 without padding (32 characters).
std::string new_install_code();

// Every agent token of the owner in their company, newest first (a deleted
// earlier holder's of the same id left out).
Json list_own_devices(const DeviceOwner& owner);
// Revokes one of the owner's tokens; 404 when it is not theirs.
Json revoke_own_device(const DeviceOwner& owner, int64_t token_id, const std::string& ip);
// Stores a new code; the reply without the addresses (the caller adds them).
Json create_install_code(const DeviceOwner& owner, const Json& device_name,
                         const std::string& ip);
// What a code is for; 404, 410, 409.
Json peek_install_code(const std::string& code);
// Issues the token exactly once; 404, 410, 409. `server_url` is the
// public base address the client is to use.
Json consume_install_code(const std::string& code, const std::string& ip,
                          const std::string& server_url);

}  // namespace korvana::auth
