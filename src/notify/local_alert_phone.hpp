// The client's alert phone: the number its user entered for take-over
// alerts, kept in "cdp_alert_phone.json" ({"phone": ...}) in the user data
// root and read afresh on every use.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace korvana::notify {

inline constexpr const char* kAlertPhoneFile = "cdp_alert_phone.json";

// The file's location under the current user data root.
std::filesystem::path alert_phone_path();

// The stored number; nothing when the file is missing, holds no number or
// cannot be read.
std::optional<std::string> get_alert_phone();

struct SetPhoneResult {
  bool ok = false;
  // The normalised number, "手机号格式不正确" or "保存失败: " + the failure.
  std::string value;
};
// Normalises and stores `phone` (the folder is created when missing). A
// number that is not a mainland mobile number leaves the file as it was.
SetPhoneResult set_alert_phone(const std::string& phone);

// Deletes the file; a missing file or a failure is ignored.
void clear_alert_phone() noexcept;

}  // namespace korvana::notify
