/*
 * Keeps one phone number in a small JSON file: the setter normalises, checks and writes it, the
 * getter parses it back, and standard exceptions in either try block become a result value. No
 * copy is held in memory, so the next read sees a change.
 */
#include "src/notify/local_alert_phone.hpp"

#include <fstream>
#include <sstream>

#include "src/auth/sms.hpp"
#include "src/config/config.hpp"
#include "src/core/json.hpp"

namespace korvana::notify {

std::filesystem::path alert_phone_path() { return config::user_data_root() / kAlertPhoneFile; }

std::optional<std::string> get_alert_phone() {
  try {
    std::ifstream in(alert_phone_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buf;
    buf << in.rdbuf();
    std::string phone = json_str(parse_json_or(buf.str(), nullptr), "phone");
    if (phone.empty()) return std::nullopt;
    return phone;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

SetPhoneResult set_alert_phone(const std::string& phone) {
  std::string normalised = auth::normalize_phone(phone);
  if (!auth::looks_like_phone(normalised)) return {false, "手机号格式不正确"};
  try {
    std::filesystem::path path = alert_phone_path();
    std::filesystem::create_directories(path.parent_path());
    // Writing beside the target and renaming over it means a reader finds the old number or the
    // new one, not a half-written file.
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot open " + tmp.string());
      out << dump_stored(Json{{"phone", normalised}});
      // A full disk may show only when buffered bytes are flushed, so this check must precede the
      // rename.
      if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, path);
    return {true, normalised};
  } catch (const std::exception& e) {
    return {false, std::string("保存失败: ") + e.what()};
  }
}

void clear_alert_phone() noexcept {
  std::error_code ec;
  std::filesystem::remove(alert_phone_path(),
                          ec);  // missing or failing: nothing to do
}

}  // namespace korvana::notify
