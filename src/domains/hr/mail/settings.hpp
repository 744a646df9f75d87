// The recruiting mailbox's settings, read per call through the tenant
// settings: the tenant's value, else the process environment, else the
// default. The two passwords (IMAP_PASSWORD, SMTP_PASSWORD) are tenant
// secrets, with the environment as fallback; they are never logged.
//
// On the cloud server (DEPLOY_MODE remote) every company has its own
// mailbox: the mailbox keys (MAILBOX_KEYS) are read from the current
// tenant's own settings and secrets only, never from the process
// environment, so a company that set none is "not configured" and never
// reads another company's (or the process-wide) mailbox. The desktop
// client keeps the environment fallback.
//
//   ImapSettings s = read_imap_settings();
//   if (!s.configured()) throw MailConfigError(kImapNotConfigured);
#pragma once
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::hr::mail {

inline constexpr const char* kDefaultImapHost = "imap.qq.com";
inline constexpr const char* kDefaultSiteMailDomain = "zhipin.com";
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Resume files one mail may leave on disk (MAIL_MAX_ATTACHMENTS); those
// past it are skipped and counted.
inline constexpr int kDefaultMaxAttachments = 20;

struct ImapSettings {
  std::string host;
  int port = 993;
  std::string user;
  std::string password;
  std::string folder = "INBOX";
  int scan_limit = 800;
  int max_attachments = kDefaultMaxAttachments;  // resume files written per mail
  // Bytes of whole messages one fetch of the intake holds (MAIL_FETCH_BUDGET_MB,
  // by the sizes the server states); a larger message is fetched alone.
  long long fetch_budget_bytes = 64LL << 20;
  std::string since_date;            // IMAP form, "01-Apr-2026"
  std::vector<std::string> markers;  // recruiting-site sender-domain markers
  // User and password set, and the password is no "<...>" placeholder.
  bool configured() const;
};
ImapSettings read_imap_settings();

struct SmtpSettings {
  std::string account;
  std::string password;
  std::string host;
  int port = 465;
  bool configured() const { return !account.empty() && !password.empty(); }
};
SmtpSettings read_smtp_settings();

// A password setting: the current tenant's secret, else (not on the
// server) the environment.
std::string read_mail_secret(const std::string& key);

// The keys of a company's own mailbox: IMAP_HOST, IMAP_PORT, IMAP_USER,
// IMAP_PASSWORD, IMAP_FOLDER, SMTP_HOST, SMTP_PORT, SMTP_USER,
// SMTP_PASSWORD.
extern const std::vector<std::string> MAILBOX_KEYS;
bool is_mailbox_key(const std::string& key);
// IMAP_PASSWORD and SMTP_PASSWORD: kept as tenant secrets.
bool is_mailbox_secret(const std::string& key);
// Whether the mailbox keys are per company (the server) rather than
// falling back to the process environment (the client).
bool mailbox_per_company();

// The tenant's own mailbox values, each key of MAILBOX_KEYS (empty when the
// tenant set none); a set password shows as `masked` (the password itself
// when `masked` is empty: for the connection tests only).
std::map<std::string, std::string> company_mailbox(const std::string& tenant,
                                                   const std::string& masked);
// Bad input to save_company_mailbox; what() is the user-facing text.
struct MailboxInputError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// Saves the mailbox keys of `updates` (key -> text) for the tenant: texts
// into the tenant settings, passwords into the tenant secrets (a value equal
// to `masked` is an untouched password and skipped); an empty value removes
// the key. Other keys are ignored. Returns the keys saved. Throws
// MailboxInputError (before writing anything) for a port that is not
// 1..65535, a value with a line break, or a password without a master key.
std::vector<std::string> save_company_mailbox(const std::string& tenant, const Json& updates,
                                              const std::string& masked,
                                              const std::string& updated_by = "");

// The folder resume files are saved in: RESUME_SAVE_DIR (made absolute,
// created) when set and non-empty, else the current tenant's resume
// directory. `shared` tells whether the folder serves every tenant.
struct ResumeFolder {
  std::filesystem::path path;
  bool shared = false;
};
ResumeFolder resume_save_folder();

// PEM file (or folder of PEM files) of the CAs that mail servers'
// certificates must chain to; empty (the default) means the system's
// trusted CAs (mail_trust_source). Tests point it at their own CA.
void set_mail_ca_file(std::string path);
std::string mail_ca_file();
// Where the trusted CAs come from: mail_ca_file() when set; else the
// standard SSL_CERT_FILE when it names a file, then SSL_CERT_DIR when it
// names a folder; else the system bundle
// (/etc/ssl/certs/ca-certificates.crt).
std::string mail_trust_source();

}  // namespace korvana::domains::hr::mail
