/*
 * Reads and saves the mailbox settings, and decides when a stored password may go on being used.
 * Reads pass through mail_settings_text and read_mail_secret, which share one rule: in remote
 * deployments the mailbox keys come from the company's own storage and never from the environment.
 * read_imap_settings and read_smtp_settings build on these two and fill gaps with defaults.
 * save_company_mailbox validates all input, compares it with what is stored, refuses or drops
 * passwords whose server or account changed, and only then writes. The one piece of state kept in
 * memory is the CA file path, guarded by a mutex.
 */
#include "src/domains/hr/mail/settings.hpp"

#include <netdb.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/internal_address.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/mail/rules.hpp"
#include "src/paths/paths.hpp"
#include "src/storage/secrets.hpp"
#include "src/storage/tenant_config.hpp"

namespace korvana::domains::hr::mail {
namespace {

// The tenant's own stored value of `key` (no environment fallback);
// nothing when the tenant has none.
std::optional<Json> mail_settings_own(const std::string& key) {
  // A stored null counts as no value, so the caller's default applies to it.
  Json all = storage::list_configs(context::current_tenant());
  if (!all.is_object() || !all.contains(key) || all[key].is_null()) return std::nullopt;
  return all[key];
}

// Integers are accepted beside text, so a port stored as the number 993 reads as "993". A stored
// empty string is returned as it is, not replaced by `def`; callers that need a value test for
// empty again.
std::string mail_settings_text(const std::string& key, const std::string& def = "") {
  Json v;
  if (mailbox_per_company() && is_mailbox_key(key)) {
    v = mail_settings_own(key).value_or(Json(def));
  } else {
    v = storage::get_config(key, def, "str");
  }
  if (v.is_string()) return std::string(core::trim(v.get<std::string>()));
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_null()) return def;
  return std::string(core::trim(v.dump()));
}

// Text that is not a number, a negative one or one above 1000000 gives `def`. Zero is let through,
// so callers for which 0 makes no sense check the range themselves.
int mail_settings_int(const std::string& key, int def) {
  auto n = core::parse_int(mail_settings_text(key));
  if (!n || *n < 0 || *n > 1000000) return def;
  return static_cast<int>(*n);
}

// The mutex and the value are function-local statics, so they exist on first use, even when that
// happens during static initialization elsewhere.
std::mutex& mail_ca_mutex() {
  static std::mutex m;
  return m;
}
std::string& mail_ca_value() {
  static std::string v;
  return v;
}

}  // namespace

bool ImapSettings::configured() const {
  // A password starting with "<" is taken for a placeholder and counts as not set. The empty test
  // must stay before front(), which needs at least one character.
  return !user.empty() && !password.empty() && password.front() != '<';
}

// A non-empty stored secret wins over the environment. Without a master key the store is not asked
// at all, so in remote mode a mailbox password then reads as "".
std::string read_mail_secret(const std::string& key) {
  if (storage::is_master_key_configured()) {
    if (auto s = storage::read_secret(key, context::current_tenant()); s && !s->empty())
      return std::string(core::trim(*s));
  }
  if (mailbox_per_company() && is_mailbox_key(key)) return "";
  return std::string(core::trim(env::get_or(key)));
}

// Governs reading, listing and saving alike: a key added here becomes per-company in remote mode
// and can be saved. If it holds a secret it must also be added to is_mailbox_secret, or it would
// be stored and shown as plain configuration. The order is that of the checks and writes in a
// save.
const std::vector<std::string> MAILBOX_KEYS = {
    "IMAP_HOST",   "IMAP_AUTHSERV_ID", "IMAP_PORT", "IMAP_USER", "IMAP_PASSWORD",
    "IMAP_FOLDER", "SMTP_HOST",        "SMTP_PORT", "SMTP_USER", "SMTP_PASSWORD"};

bool is_mailbox_key(const std::string& key) {
  return std::find(MAILBOX_KEYS.begin(), MAILBOX_KEYS.end(), key) != MAILBOX_KEYS.end();
}

bool is_mailbox_secret(const std::string& key) {
  return key == "IMAP_PASSWORD" || key == "SMTP_PASSWORD";
}

// Evaluated from the environment on every call, so nothing is cached.
bool mailbox_per_company() {
  return config::normalize_deploy_mode(env::get_or("DEPLOY_MODE")) == "remote";
}

// The result has an entry for every mailbox key, with "" for unset ones, so callers may use at().
// With an empty `masked` it holds the real passwords, which save_company_mailbox needs for
// comparing; for display, pass a mask.
std::map<std::string, std::string> company_mailbox(const std::string& tenant,
                                                   const std::string& masked) {
  std::map<std::string, std::string> out;
  const Json own = storage::list_configs(tenant);
  for (const std::string& key : MAILBOX_KEYS) {
    if (is_mailbox_secret(key)) {
      std::optional<std::string> secret;
      // Without a master key a secret is reported as unset instead of being read.
      if (storage::is_master_key_configured()) secret = storage::read_secret(key, tenant);
      const bool set = secret && !secret->empty();
      out[key] = !set ? "" : masked.empty() ? std::string(core::trim(*secret)) : masked;
      continue;
    }
    const Json v = own.is_object() ? own.value(key, Json()) : Json();
    out[key] = v.is_string()           ? v.get<std::string>()
               : v.is_number_integer() ? std::to_string(v.get<long long>())
               : v.is_null()           ? ""
                                       : v.dump();
  }
  return out;
}

namespace {

// A host as a save may store it: at most 253 characters of a name or a
// numeric address (letters, digits, ".", "-", "_", ":").
bool mail_plain_host(const std::string& host) {
  // An empty host passes both tests, which is what lets a save clear the field. The colon admits
  // IPv6 addresses such as "2001:db8::1"; brackets are refused.
  if (host.size() > 253) return false;
  for (char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':';
    if (!plain) return false;
  }
  return true;
}

constexpr const char* kReenterPassword = "修改邮箱服务器、端口或账号后，请重新输入授权码（";

// The refusal of a save that would keep `key`'s stored password for a
// server or account it was not entered for.
MailboxRefusal reenter_password(const std::string& key) {
  return MailboxRefusal(std::string(kReenterPassword) + key + "）", key, kMailboxReenterPassword);
}

}  // namespace

// "imap.example.com" gives "smtp.example.com", while "mail.example.com" serves both directions
// unchanged. Hence a change of the IMAP host can move the SMTP server too, which
// save_company_mailbox takes into account.
std::string derived_smtp_host(const std::string& smtp_host, const std::string& imap_host) {
  if (!smtp_host.empty()) return smtp_host;
  const std::string imap = imap_host.empty() ? std::string(kDefaultImapHost) : imap_host;
  return imap.rfind("imap.", 0) == 0 ? "smtp." + imap.substr(5) : imap;
}

// Input errors, password refusals and host checks all throw before the first write, so a refused
// save changes nothing. A key missing from `updates` is left alone, an empty value clears it, and
// a secret equal to `masked` means keep the stored one. Returns the keys written or cleared on
// request.
std::vector<std::string> save_company_mailbox(const std::string& tenant, const Json& updates,
                                              const std::string& masked,
                                              const std::string& updated_by,
                                              const MailHostCheck& check_host) {
  std::map<std::string, std::string> given;  // key -> trimmed value of this save
  for (const std::string& key : MAILBOX_KEYS) {
    if (!updates.is_object() || !updates.contains(key)) continue;
    const Json& raw = updates[key];
    std::string value = raw.is_string()           ? raw.get<std::string>()
                        : raw.is_number_integer() ? std::to_string(raw.get<long long>())
                        : raw.is_null()           ? ""
                                                  : throw MailboxInputError(key + " 必须是文本",
                                                                            key, kMailboxNotText);
    // Tested before trimming, so a line break at the end is refused and not silently removed.
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos)
      throw MailboxInputError(key + " 不能包含换行", key, kMailboxLineBreak);
    value = std::string(core::trim(value));
    // Only a newly typed password needs the master key; sending the mask back or clearing the
    // field works without one.
    if (is_mailbox_secret(key) && value != masked && !value.empty() &&
        !storage::is_master_key_configured())
      throw MailboxInputError("服务器未配置主密钥，无法保存邮箱授权码", key, kMailboxNoMasterKey);
    // An empty port is allowed and removes the stored one, after which the readers use their
    // default.
    if ((key == "IMAP_PORT" || key == "SMTP_PORT") && !value.empty()) {
      auto port = core::parse_int(value);
      if (!port || *port < 1 || *port > 65535)
        throw MailboxInputError(key + " 必须是 1-65535 的端口号", key, kMailboxBadPort);
    }
    if ((key == "IMAP_HOST" || key == "SMTP_HOST") && !mail_plain_host(value))
      throw MailboxInputError(key + " 必须是不超过 253 个字符的主机名或 IP 地址", key,
                              kMailboxBadHost);
    given[key] = value;
  }

  // What is stored now, and what will be after this save.
  const std::map<std::string, std::string> before = company_mailbox(tenant, "");
  // The value after this save: the given one, or the stored one when the key was not sent or a
  // secret came back as the mask.
  auto after = [&](const std::string& key) {
    auto it = given.find(key);
    if (it == given.end() || (is_mailbox_secret(key) && it->second == masked))
      return before.at(key);
    return it->second;
  };
  // Compares text, not meaning: filling in "993" where no port was stored counts as a change.
  auto changed = [&](const std::string& key) { return after(key) != before.at(key); };
  // An empty string counts as entered as well: the user cleared the password deliberately.
  auto entered = [&](const std::string& key) {  // a password typed in this save
    auto it = given.find(key);
    return it != given.end() && it->second != masked;
  };
  auto masked_sent = [&](const std::string& key) {
    auto it = given.find(key);
    return it != given.end() && it->second == masked;
  };
  // Follows the fallback of read_smtp_settings, where an empty SMTP_USER means the IMAP account.
  // The two must stay in step, or a changed login would go unnoticed here.
  auto smtp_user = [&](bool later) {
    const std::string own = later ? after("SMTP_USER") : before.at("SMTP_USER");
    return own.empty() ? (later ? after("IMAP_USER") : before.at("IMAP_USER")) : own;
  };
  auto smtp_host = [&](bool later) {
    return later ? derived_smtp_host(after("SMTP_HOST"), after("IMAP_HOST"))
                 : derived_smtp_host(before.at("SMTP_HOST"), before.at("IMAP_HOST"));
  };

  std::set<std::string> drop;  // stored passwords this save removes
  // The folder and the authserv-id are left out, because changing them sends the password to no
  // other server or account.
  const bool imap_moved = changed("IMAP_HOST") || changed("IMAP_PORT") || changed("IMAP_USER");
  if (imap_moved) {
    // A mask sent back says "keep", which contradicts the move, so the user is asked to type it
    // again. If the field was not sent at all, the stored password is dropped without an error.
    if (masked_sent("IMAP_PASSWORD")) throw reenter_password("IMAP_PASSWORD");
    if (!entered("IMAP_PASSWORD")) drop.insert("IMAP_PASSWORD");
  }
  const bool smtp_own_moved = changed("SMTP_HOST") || changed("SMTP_PORT") || changed("SMTP_USER");
  // Also true when no SMTP field changed but its effective host or account did, for instance a new
  // IMAP_HOST while SMTP_HOST is empty.
  const bool smtp_moved =
      smtp_own_moved || smtp_host(true) != smtp_host(false) || smtp_user(true) != smtp_user(false);
  if (smtp_moved) {
    // Refuses only when an SMTP field itself was changed. If the move merely follows from the IMAP
    // fields, a mask sent along is no error and the old SMTP password is dropped.
    if (smtp_own_moved && masked_sent("SMTP_PASSWORD")) throw reenter_password("SMTP_PASSWORD");
    if (!entered("SMTP_PASSWORD")) drop.insert("SMTP_PASSWORD");
    // Without its own password SMTP logs in with the IMAP one: not at a
    // server or account that password was not entered for.
    const bool smtp_borrows = (drop.count("SMTP_PASSWORD") || after("SMTP_PASSWORD").empty()) &&
                              !drop.count("IMAP_PASSWORD") && !after("IMAP_PASSWORD").empty();
    if (smtp_own_moved && smtp_borrows && !entered("IMAP_PASSWORD"))
      throw reenter_password("SMTP_PASSWORD");
  }
  if (check_host) {
    // A refused host is told at the field that set it.
    auto check_at = [&](const std::string& key, const std::string& host) {
      try {
        check_host(host);
      } catch (MailboxRefusal& e) {
        // Sets the field name on the caught exception, then rethrows that same object, so its
        // type, message and code survive.
        e.key = key;
        throw;
      }
    };
    // Clearing the host means the default one will be used, so that is the host to check.
    if (changed("IMAP_HOST"))
      check_at("IMAP_HOST",
               after("IMAP_HOST").empty() ? std::string(kDefaultImapHost) : after("IMAP_HOST"));
    // With SMTP_HOST empty the SMTP host was derived, so a refusal points at IMAP_HOST.
    if (smtp_host(true) != smtp_host(false))
      check_at(after("SMTP_HOST").empty() ? "IMAP_HOST" : "SMTP_HOST", smtp_host(true));
  }

  std::vector<std::string> saved;
  for (const std::string& key : MAILBOX_KEYS) {
    auto it = given.find(key);
    if (is_mailbox_secret(key)) {
      if (it != given.end() && it->second != masked) {
        if (it->second.empty())
          storage::delete_secret(key, tenant);
        else
          storage::write_secret(key, it->second, tenant);
        saved.push_back(key);
      } else if (drop.count(key) && !before.at(key).empty()) {
        storage::delete_secret(key, tenant);
      }
      continue;
    }
    if (it == given.end()) continue;
    // Empty values are deleted and not stored as "", so later reads find the key unset.
    if (it->second.empty())
      storage::delete_config(key, tenant);
    else
      storage::set_config(key, it->second, "str", tenant, updated_by);
    saved.push_back(key);
  }
  return saved;
}

// Applies to remote deployments only, and the environment flag can switch it off.
bool mail_refuses_internal_hosts() {
  return mailbox_per_company() && !env::flag(kMailAllowPrivateHostsKey, false);
}

std::string internal_host_refusal(const std::string& host) {
  return "邮箱服务器 " + host +
         " 指向本机、内网、链路本地或未指定地址，云端不允许连接（" +
         kMailAllowPrivateHostsKey + "）";
}

void refuse_internal_host(const std::string& host) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 alike, as a name may have both. One internal address among the results
  // is enough for a refusal, whatever the others are.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return;
  // Frees the address list on each way out, including the throw in the loop.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next)
    if (core::is_internal_address(a->ai_addr))
      throw MailboxRefusal(internal_host_refusal(host), "", kMailboxInternalHost, host);
}

ImapSettings read_imap_settings() {
  ImapSettings s;
  s.host = mail_settings_text("IMAP_HOST", kDefaultImapHost);
  // Covers a host stored as an empty string, for which mail_settings_text does not apply its
  // default.
  if (s.host.empty()) s.host = kDefaultImapHost;
  int port = mail_settings_int("IMAP_PORT", 993);
  // mail_settings_int lets through 0 and values up to 1000000, so the port range is checked here.
  s.port = port >= 1 && port <= 65535 ? port : 993;
  s.user = mail_settings_text("IMAP_USER");
  s.password = read_mail_secret("IMAP_PASSWORD");
  s.folder = mail_settings_text("IMAP_FOLDER", "INBOX");
  if (s.folder.empty()) s.folder = "INBOX";
  s.scan_limit = mail_settings_int("MAIL_SCAN_LIMIT", 800);
  s.max_attachments = mail_settings_int("MAIL_MAX_ATTACHMENTS", kDefaultMaxAttachments);
  // Clamped to 1-4096 MB and shifted to bytes: 64 becomes 67108864. The cast comes before the
  // shift because 4096 << 20 is 2^32, too large for a 32-bit int.
  s.fetch_budget_bytes =
      static_cast<long long>(std::clamp(mail_settings_int("MAIL_FETCH_BUDGET_MB", 64), 1, 4096))
      << 20;
  s.since_date = imap_since_date(mail_settings_text("RESUME_SINCE_DATE", "2026-04-01"));
  s.markers = parse_site_markers(mail_settings_text("BOSS_MAIL_FROM", kDefaultSiteMailDomain));
  s.authserv_id = mail_settings_text("IMAP_AUTHSERV_ID");
  return s;
}

// Account and password fall back to the IMAP ones separately, so an SMTP account of its own can
// still log in with the IMAP password. The save rules for a borrowed password exist because of
// this.
SmtpSettings read_smtp_settings() {
  SmtpSettings s;
  s.account = mail_settings_text("SMTP_USER");
  if (s.account.empty()) s.account = mail_settings_text("IMAP_USER");
  s.password = read_mail_secret("SMTP_PASSWORD");
  if (s.password.empty()) s.password = read_mail_secret("IMAP_PASSWORD");
  s.host = derived_smtp_host(mail_settings_text("SMTP_HOST"),
                             mail_settings_text("IMAP_HOST", kDefaultImapHost));
  auto port = core::parse_int(mail_settings_text("SMTP_PORT"));
  s.port = port && *port >= 1 && *port <= 65535 ? static_cast<int>(*port) : 465;
  return s;
}

ResumeFolder resume_save_folder() {
  std::string fixed(core::trim(env::get_or("RESUME_SAVE_DIR")));
  if (!fixed.empty()) {
    // Made absolute at once, so a later change of the working directory does not move it. A folder
    // that cannot be created throws here. The flag in the result tells a folder fixed by the
    // environment from the default one.
    std::filesystem::path p = std::filesystem::absolute(fixed);
    std::filesystem::create_directories(p);
    return {p, true};
  }
  return {paths::resume_dir(), false};
}

void set_mail_ca_file(std::string path) {
  std::lock_guard<std::mutex> lock(mail_ca_mutex());
  mail_ca_value() = std::move(path);
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later
// set_mail_ca_file.
std::string mail_ca_file() {
  std::lock_guard<std::mutex> lock(mail_ca_mutex());
  return mail_ca_value();
}

// The first hit wins: the path set in the program, then SSL_CERT_FILE, then SSL_CERT_DIR, then the
// system bundle. The result can be a file or a folder, so callers must handle both. The file tests
// use the error_code overloads, so a path that cannot be examined is passed over and does not
// throw.
std::string mail_trust_source() {
  if (std::string set = mail_ca_file(); !set.empty()) return set;
  std::error_code ec;
  const std::string file(core::trim(env::get_or("SSL_CERT_FILE")));
  if (!file.empty() && std::filesystem::is_regular_file(file, ec)) return file;
  const std::string dir(core::trim(env::get_or("SSL_CERT_DIR")));
  // SSL_CERT_DIR may list several folders; the first existing one is used.
  for (const std::string& entry : core::split(dir, ":")) {
    const std::string d(core::trim(entry));
    if (!d.empty() && std::filesystem::is_directory(d, ec)) return d;
  }
  return kSystemCaBundle;
}

}  // namespace korvana::domains::hr::mail
