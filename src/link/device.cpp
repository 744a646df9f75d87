/*
 * Gives this computer a lasting identity and registers it with the sync server. The uuid is kept
 * in a file; the device id and primary user id come from the server's answer and are kept in a
 * process-wide cache and in files, so lookups try the cache, then the file, then a registration. A
 * successful registration also records a key of the address and headers it used. When the current
 * settings give another key, the remembered company and server id are withheld and
 * register_if_link_changed() registers again. Requests and file access happen with the cache mutex
 * released.
 */
#include "src/link/device.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>

#include "src/config/config.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/whole_file.hpp"
#include "src/link/link_state.hpp"
#include "src/link/server_auth.hpp"

namespace korvana::link {
namespace {

namespace fs = std::filesystem;

auto device_log() { return core::logger("src.sync.device"); }

// State shared by the whole process, guarded by `mu`; an empty optional means not known yet. The
// mutex is not recursive, so code that holds it must not call functions here that lock it, such as
// register_with_server().
struct DeviceCache {
  std::mutex mu;
  std::optional<int64_t> device_id;
  std::optional<int64_t> primary_user_id;
  // The link (address and credential) of the last successful registration.
  std::optional<size_t> registered_link;
  // The company and the server id that registration named.
  std::optional<std::string> registered_company;
  std::optional<std::string> registered_server_id;
  SpeedProfileReport speed_profile;
};

// What identifies the link a registration was made over; never logged.
size_t device_link_key(const ServerAuth& auth) {
  // Every header counts, as does their order, so a new token gives a new key. std::hash is only
  // consistent within one run of the program, so the key must not be written to disk.
  std::string text = auth.base_url + "\n";
  for (const auto& [name, value] : auth.headers) text += name + ":" + value + "\n";
  return std::hash<std::string>{}(text);
}

bool device_has_bearer(const ServerAuth& auth) {
  // The name has to match in exactly this case; the value is not looked at.
  for (const auto& [name, _] : auth.headers)
    if (name == "Authorization") return true;
  return false;
}

DeviceCache& device_cache() {
  static DeviceCache c;
  return c;
}

fs::path device_file(const char* name) { return config::user_data_root() / name; }

std::optional<std::string> read_device_file(const fs::path& path) {
  std::error_code ec;
  // A missing file gives nothing, while one that exists but cannot be opened throws, so callers
  // can tell the two apart.
  if (!fs::exists(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string random_uuid_hex() {
  // One generator serves all threads, and drawing from it changes its state, hence the lock.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  unsigned char b[16];
  {
    std::lock_guard lock(mu);
    // Two 64-bit draws fill the 16 bytes, lowest byte first: the first fills b[0] to b[7], the
    // second b[8] to b[15].
    for (int i = 0; i < 16; i += 8) {
      uint64_t v = rng();
      for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
    }
  }
  // Replaces the upper four bits and keeps the lower: 0xAB becomes 0x4B. The next line replaces
  // the upper two bits: 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return core::to_hex(std::string_view(reinterpret_cast<const char*>(b), 16));
}

// The text without "-", line breaks and blanks.
std::string uuid_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The hyphenated form of 36 characters shrinks to 32, so the file may hold either form. Letter
  // case is left alone.
  for (char c : core::trim(text)) {
    if (c != '-' && c != '\n' && c != '\r' && c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

std::string host_name() {
  char buf[256] = {0};
  // The buffer starts zeroed and its last byte is never offered to the call, so even a cut name
  // stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return core::utf8_prefix(buf, 128);
}

std::string os_word() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return core::utf8_prefix(core::lower(u.sysname), 32);
}

// The decimal integer a device file holds, or nothing.
std::optional<int64_t> decimal_file(const fs::path& path) {
  try {
    auto text = read_device_file(path);
    if (!text) return std::nullopt;
    std::string_view t = core::trim(*text);
    // Eighteen digits stay below the 19-digit maximum of a 64-bit integer, so stoll cannot
    // overflow. The digit test also turns away signs, so "-5" counts as missing.
    if (t.empty() || t.size() > 18) return std::nullopt;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    return std::stoll(std::string(t));
  } catch (...) {
    return std::nullopt;  // an unreadable file counts as missing
  }
}

// `slot` selects the cache member to read and fill, which lets both ids share this lookup; `file`
// and `field` name the same id on disk and in the server's answer.
std::optional<int64_t> cached_or_registered(std::optional<int64_t> DeviceCache::*slot,
                                            const char* file, const char* field) {
  auto& c = device_cache();
  {
    std::lock_guard lock(c.mu);
    if (c.*slot) return c.*slot;
  }
  if (auto v = decimal_file(device_file(file))) {
    std::lock_guard lock(c.mu);
    c.*slot = v;
    return v;
  }
  // Called with the mutex free, because the registration locks the cache itself.
  Json answer = register_with_server();
  long long v = json_int(answer, field, 0);
  // Zero stands for no id. Nothing is cached in that case, so a later call tries again.
  if (v == 0) return std::nullopt;
  std::lock_guard lock(c.mu);
  c.*slot = v;
  return v;
}

void remember_assigned(const Json& reply, const char* field, const char* file,
                       std::optional<int64_t> DeviceCache::*slot) {
  long long v = json_int(reply, field, 0);
  // A reply without a usable id leaves the earlier one in place, in the cache and on disk.
  if (v == 0) return;
  {
    auto& c = device_cache();
    std::lock_guard lock(c.mu);
    // Set before the file is written, so the id serves this process even when the write fails.
    c.*slot = v;
  }
  try {
    core::write_file_whole(device_file(file), std::to_string(v));
  } catch (const std::exception& e) {
    device_log()->warn("[device-register] 写 {} 失败: {}", file, e.what());
  }
}

}  // namespace

std::string get_device_uuid() {
  fs::path path = device_file("device_uuid");
  try {
    if (auto text = read_device_file(path)) {
      std::string cleaned = uuid_chars(*text);
      // A shorter text, such as an empty or cut-off file, is replaced by a new uuid below. Only
      // the length is tested, not whether the characters are hexadecimal.
      if (cleaned.size() >= 16) return std::string(cleaned.data(), cleaned.size());
    }
  } catch (const std::exception& e) {
    device_log()->warn("[device-register] 读 device_uuid 失败: {}", e.what());
  }
  std::string fresh = random_uuid_hex();
  try {
    core::write_file_whole(path, fresh);
  } catch (const std::exception& e) {
    device_log()->warn("[device-register] 写 device_uuid 失败: {}", e.what());
  }
  return fresh;
}

std::optional<int64_t> get_local_device_id() {
  return cached_or_registered(&DeviceCache::device_id, "device_id", "device_id");
}

std::optional<int64_t> get_local_primary_user_id() {
  return cached_or_registered(&DeviceCache::primary_user_id, "primary_user_id", "primary_user_id");
}

Json register_with_server() {
  ServerAuth auth = server_auth();
  if (auth.base_url.empty() || !device_has_bearer(auth)) {
    device_log()->info("[device-register] SYNC_SERVER_URL / AGENT_TOKEN 未配置，跳过");
    // No back-off is noted here, so registration goes ahead on the first call after the settings
    // are filled in.
    return Json{{"skipped", true}, {"reason", "env not set"}};
  }
  // While the server refuses this token or this uuid, ask again only after
  // the back-off (a new token or uuid goes at once).
  if (link_backoff(LinkProblem::kTokenRevoked)) return Json{{"ok", false}, {"status", 401}};
  // These early returns carry the status that started the back-off (401, 409 or 403), so the
  // caller gets the same result as from the refused request itself.
  if (link_backoff(LinkProblem::kDeviceMoved)) return Json{{"ok", false}, {"status", 409}};
  if (link_backoff(LinkProblem::kDeviceHeld)) return Json{{"ok", false}, {"status", 403}};
  // A registration that got no answer of the server's own is tried again
  // on its back-off, not at every poll.
  if (auto wait = link_backoff(LinkProblem::kRegistrationPending))
    return Json{{"ok", false}, {"error", "注册未完成，" + std::to_string(wait->count()) + " 秒后重试"}};
  try {
    std::string uuid = get_device_uuid();
    Json body{{"device_uuid", uuid}, {"hostname", host_name()}, {"os", os_word()}};
    try {
      SpeedProfileReport report;
      {
        auto& c = device_cache();
        std::lock_guard lock(c.mu);
        // Copied so that the report runs without the lock: it is outside code and may take time or
        // call back into this module.
        report = c.speed_profile;
      }
      if (report) {
        if (auto sp = report(); sp && sp->is_object()) body["speed_profile"] = *sp;
      }
    } catch (...) {
      // An unreadable speed-profile state only leaves the field out.
    }
    core::HttpRequest req;
    req.method = "POST";
    req.url = auth.base_url + "/api/sync/device-register";
    req.headers = auth.headers;
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = dump_http(body);
    req.timeout = std::chrono::seconds(10);
    core::HttpResponse resp = core::http_request(req);
    // Only the server's own answer registers or refuses; a page of
    // something in front of it is a failed try like a lost connection.
    const ServerReply answer =
        read_server_reply(ReplyRoute::kRegistration, "", resp.status, resp.header("Content-Type"),
                          resp.body, resp.header(kServerIdHeader));
    if (answer.meaning == ReplyMeaning::kTransient) {
      device_log()->warn("[device-register] 注册未完成（非服务器应答）status={} body={}", resp.status,
                         core::utf8_prefix(resp.body, 200));
      note_link_refused(LinkProblem::kRegistrationPending);
      // A status below 400 is not passed on, since a 200 from something in front of the server
      // would read like success; the caller gets an error text instead.
      if (resp.status >= 400) return Json{{"ok", false}, {"status", resp.status}};
      return Json{{"ok", false}, {"error", "非服务器应答（HTTP " + std::to_string(resp.status) + "）"}};
    }
    if (answer.meaning != ReplyMeaning::kTaken) {
      device_log()->warn("[device-register] 注册失败 status={} body={}", resp.status,
                         core::utf8_prefix(resp.body, 200));
      // The server itself has answered, so the registration is no longer pending; the refusals
      // below keep their own back-offs.
      note_link_ok(LinkProblem::kRegistrationPending);
      if (resp.status == 401) note_link_refused(LinkProblem::kTokenRevoked);
      if (resp.status == 409) note_link_refused(LinkProblem::kDeviceMoved);
      // Another user's valid credential is bound to this computer: said
      // once, asked again after the back-off (until it is revoked).
      if (resp.status == 403) note_link_refused(LinkProblem::kDeviceHeld);
      return Json{{"ok", false}, {"status", resp.status}};
    }
    note_link_ok(LinkProblem::kTokenRevoked);
    note_link_ok(LinkProblem::kDeviceMoved);
    note_link_ok(LinkProblem::kDeviceHeld);
    note_link_ok(LinkProblem::kRegistrationPending);
    // If the body does not parse, the catch below marks the registration as pending again. The
    // link is not recorded by then, so it still counts as unregistered.
    Json reply = Json::parse(resp.body);
    const bool has_id =
        reply.is_object() && reply.contains("device_id") && !reply["device_id"].is_null();
    device_log()->info("[device-register] OK device_id={} uuid={} hostname={}",
                       has_id ? reply["device_id"].dump() : std::string("None"), uuid.substr(0, 8),
                       json_str(body, "hostname"));
    // Each call locks the cache itself, so both have to stay outside the locked block below.
    remember_assigned(reply, "device_id", "device_id", &DeviceCache::device_id);
    remember_assigned(reply, "primary_user_id", "primary_user_id", &DeviceCache::primary_user_id);
    {
      auto& c = device_cache();
      std::lock_guard lock(c.mu);
      // Uses the settings read at the start. If they changed during the request, the key does not
      // match the new ones and the next check registers again.
      c.registered_link = device_link_key(auth);
      // Cleared first, so that a company or server id from an earlier link does not outlive a
      // reply that names none.
      c.registered_company.reset();
      c.registered_server_id.reset();
      if (reply.is_object() && reply.contains("company_id") && reply["company_id"].is_string() &&
          !reply["company_id"].get<std::string>().empty())
        c.registered_company = reply["company_id"].get<std::string>();
      if (reply.is_object() && reply.contains("server_id") && reply["server_id"].is_string() &&
          !reply["server_id"].get<std::string>().empty())
        c.registered_server_id = core::utf8_prefix(reply["server_id"].get<std::string>(), 64);
    }
    return reply;
  } catch (const std::exception& e) {
    device_log()->warn("[device-register] 网络异常（不影响启动）：{}", e.what());
    note_link_refused(LinkProblem::kRegistrationPending);
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

bool device_registered_for_current_link() {
  ServerAuth auth = server_auth();
  // With nothing to register against, the answer is true, which keeps register_if_link_changed()
  // from trying.
  if (auth.base_url.empty() || !device_has_bearer(auth)) return true;
  auto& c = device_cache();
  std::lock_guard lock(c.mu);
  // Empty until the first success in this process, and an empty optional equals no key. A fresh
  // start therefore counts as unregistered even when the id files exist.
  return c.registered_link == device_link_key(auth);
}

bool register_if_link_changed() {
  if (device_registered_for_current_link()) return true;
  device_log()->info("[device-register] 服务器地址或令牌已变更，重新注册本设备");
  register_with_server();
  // Success is read from the recorded link, not from the returned JSON. During a back-off the call
  // above sends nothing and this gives false.
  return device_registered_for_current_link();
}

std::optional<std::string> registered_company() {
  ServerAuth auth = server_auth();
  auto& c = device_cache();
  std::lock_guard lock(c.mu);
  // After a change of address or token the old company is held back until a new registration
  // succeeds. An empty result can also mean that the server named none.
  if (c.registered_link != device_link_key(auth)) return std::nullopt;
  return c.registered_company;
}

std::optional<std::string> registered_server_id() {
  ServerAuth auth = server_auth();
  auto& c = device_cache();
  std::lock_guard lock(c.mu);
  // Same rule as for the company: an id learned over another link is not handed out.
  if (c.registered_link != device_link_key(auth)) return std::nullopt;
  return c.registered_server_id;
}

void set_speed_profile_report(SpeedProfileReport report) {
  auto& c = device_cache();
  std::lock_guard lock(c.mu);
  // Replaces the earlier report; an empty one is allowed and leaves the field out of the
  // registration.
  c.speed_profile = std::move(report);
}

void reset_device_caches_for_tests() {
  auto& c = device_cache();
  std::lock_guard lock(c.mu);
  // Clears what registrations stored in memory. The speed profile report, the files and the link
  // back-offs stay, so the next lookup may find its id on disk again.
  c.device_id.reset();
  c.primary_user_id.reset();
  c.registered_link.reset();
  c.registered_company.reset();
  c.registered_server_id.reset();
}

}  // namespace korvana::link
