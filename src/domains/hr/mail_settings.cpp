/*
 * Reads the mailbox settings afresh at each call and turns them into checked values. Text and
 * number settings go through mail_settings_text and mail_settings_int, passwords through
 * read_mail_secret, and unusable values are replaced by defaults. The SMTP settings borrow what
 * they lack from the IMAP ones. The CA file path is the one piece of state kept here, guarded by
 * its own mutex.
 */
#include "src/domains/hr/mail_settings.hpp"

#include <mutex>

#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/mail_rules.hpp"
#include "src/paths/paths.hpp"
#include "src/storage/secrets.hpp"
#include "src/storage/tenant_config.hpp"

namespace korvana::domains::hr::mail {
namespace {

// Accepts a value stored as another JSON type: the number 993 becomes "993". Null gives the
// default, but an empty string stays empty, so callers that need a value check for that
// themselves.
std::string mail_settings_text(const std::string& key, const std::string& def = "") {
  Json v = storage::get_config(key, def, "str");
  if (v.is_string()) return std::string(core::trim(v.get<std::string>()));
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_null()) return def;
  return std::string(core::trim(v.dump()));
}

// Text that is no integer, a negative number or one above 1000000 gives the default; 0 is
// accepted.
int mail_settings_int(const std::string& key, int def) {
  auto n = core::parse_int(mail_settings_text(key));
  if (!n || *n < 0 || *n > 1000000) return def;
  return static_cast<int>(*n);
}

std::mutex& mail_ca_mutex() {
  static std::mutex m;
  return m;
}
std::string& mail_ca_value() {
  static std::string v;
  return v;
}

}  // namespace

// The '<' test rejects a placeholder left in place of a real password.
bool ImapSettings::configured() const {
  return !user.empty() && !password.empty() && password.front() != '<';
}

std::string read_mail_secret(const std::string& key) {
  // Without a master key the secret store is not asked. A missing or empty secret also falls
  // through to the environment.
  if (storage::is_master_key_configured()) {
    if (auto s = storage::read_secret(key, context::current_tenant()); s && !s->empty())
      return std::string(core::trim(*s));
  }
  return std::string(core::trim(env::get_or(key)));
}

ImapSettings read_imap_settings() {
  ImapSettings s;
  s.host = mail_settings_text("IMAP_HOST", kDefaultImapHost);
  if (s.host.empty()) s.host = kDefaultImapHost;
  int port = mail_settings_int("IMAP_PORT", 993);
  // mail_settings_int lets through 0 and 70000, which are no ports, so the range is checked again.
  s.port = port >= 1 && port <= 65535 ? port : 993;
  s.user = mail_settings_text("IMAP_USER");
  s.password = read_mail_secret("IMAP_PASSWORD");
  s.folder = mail_settings_text("IMAP_FOLDER", "INBOX");
  if (s.folder.empty()) s.folder = "INBOX";
  s.scan_limit = mail_settings_int("MAIL_SCAN_LIMIT", 800);
  s.max_attachments = mail_settings_int("MAIL_MAX_ATTACHMENTS", kDefaultMaxAttachments);
  s.since_date = imap_since_date(mail_settings_text("RESUME_SINCE_DATE", "2026-04-01"));
  s.markers = parse_site_markers(mail_settings_text("BOSS_MAIL_FROM", kDefaultSiteMailDomain));
  return s;
}

SmtpSettings read_smtp_settings() {
  SmtpSettings s;
  s.account = mail_settings_text("SMTP_USER");
  if (s.account.empty()) s.account = mail_settings_text("IMAP_USER");
  s.password = read_mail_secret("SMTP_PASSWORD");
  // Account and password fall back separately: an SMTP account of its own can still use the IMAP
  // password.
  if (s.password.empty()) s.password = read_mail_secret("IMAP_PASSWORD");
  s.host = mail_settings_text("SMTP_HOST");
  if (s.host.empty()) {
    std::string imap = mail_settings_text("IMAP_HOST", kDefaultImapHost);
    if (imap.empty()) imap = kDefaultImapHost;
    // "imap.qq.com" becomes "smtp.qq.com"; a host without the "imap." prefix is used unchanged.
    s.host = imap.rfind("imap.", 0) == 0 ? "smtp." + imap.substr(5) : imap;
  }
  auto port = core::parse_int(mail_settings_text("SMTP_PORT"));
  s.port = port && *port >= 1 && *port <= 65535 ? static_cast<int>(*port) : 465;
  return s;
}

ResumeFolder resume_save_folder() {
  std::string fixed(core::trim(env::get_or("RESUME_SAVE_DIR")));
  if (!fixed.empty()) {
    // Absolute, so a later change of working directory does not move the folder. A folder that
    // cannot be created raises an exception.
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

// Returns a copy made under the lock, so a later set_mail_ca_file cannot change the string a
// caller holds.
std::string mail_ca_file() {
  std::lock_guard<std::mutex> lock(mail_ca_mutex());
  return mail_ca_value();
}

}  // namespace korvana::domains::hr::mail
