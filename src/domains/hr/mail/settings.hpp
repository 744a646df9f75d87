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
#include <functional>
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
  // IMAP_AUTHSERV_ID: the authserv-id the receiving mail server writes in
  // its Authentication-Results header; empty: no such header is trusted.
  std::string authserv_id;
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

// The keys of a company's own mailbox: IMAP_HOST, IMAP_AUTHSERV_ID,
// IMAP_PORT, IMAP_USER, IMAP_PASSWORD, IMAP_FOLDER, SMTP_HOST, SMTP_PORT,
// SMTP_USER, SMTP_PASSWORD.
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
// Where a refused save went wrong, so a form can show it at its field:
// `key` is the mailbox key refused (one of MAILBOX_KEYS; empty when no
// single key is), `type` a fixed word for the rule ("value_error.mailbox.*",
// "type_error.str"), `host` the server host a host rule refused.
struct MailboxFieldRefused {
  std::string key;
  std::string type;
  std::string host;
};
// The rule words of MailboxFieldRefused::type.
inline constexpr const char* kMailboxNotText = "type_error.str";
inline constexpr const char* kMailboxLineBreak = "value_error.mailbox.line_break";
inline constexpr const char* kMailboxNoMasterKey = "value_error.mailbox.no_master_key";
inline constexpr const char* kMailboxBadPort = "value_error.mailbox.port";
inline constexpr const char* kMailboxBadHost = "value_error.mailbox.host";
inline constexpr const char* kMailboxReenterPassword = "value_error.mailbox.reenter_password";
inline constexpr const char* kMailboxInternalHost = "value_error.mailbox.internal_host";

// Bad input to save_company_mailbox; what() is the user-facing text.
struct MailboxInputError : std::invalid_argument, MailboxFieldRefused {
  explicit MailboxInputError(const std::string& text, std::string key = "", std::string type = "",
                             std::string host = "")
      : std::invalid_argument(text),
        MailboxFieldRefused{std::move(key), std::move(type), std::move(host)} {}
};
// A save refused by a rule rather than by the form of a value (a stored
// password that would follow a changed server, a host the server may not
// reach); what() is the user-facing text.
struct MailboxRefusal : std::runtime_error, MailboxFieldRefused {
  explicit MailboxRefusal(const std::string& text, std::string key = "", std::string type = "",
                          std::string host = "")
      : std::runtime_error(text),
        MailboxFieldRefused{std::move(key), std::move(type), std::move(host)} {}
};
// Checks a mail server host a save would make the tenant use; throws
// MailboxRefusal to refuse it.
using MailHostCheck = std::function<void(const std::string& host)>;

// Saves the mailbox keys of `updates` (key -> text) for the tenant: texts
// into the tenant settings, passwords into the tenant secrets (a value equal
// to `masked` is an untouched password and skipped); an empty value removes
// the key. Other keys are ignored. Returns the keys saved.
//
// A stored password belongs to the server and account it was entered for:
// a save that changes the IMAP host, port or user drops IMAP_PASSWORD, and
// one that changes the SMTP side's (SMTP_HOST/PORT/USER, or the IMAP host
// or user an empty SMTP_HOST/SMTP_USER falls back to) drops SMTP_PASSWORD,
// unless the save enters that password anew. Sending the masked value with
// such a change is refused (MailboxRefusal: the password must be entered
// again), and so is changing the SMTP side's own keys while SMTP would
// borrow the stored IMAP password.
//
// Every refusal names the key it refuses (MailboxFieldRefused): the
// password to enter again, the port or host given, and for a host
// `check_host` refuses, the host field the user set (SMTP_HOST, or
// IMAP_HOST when the SMTP server follows the IMAP host).
//
// `check_host` sees every server host the save changes (the IMAP host and
// the SMTP host in use after it). Throws MailboxInputError (before writing
// anything) for a port that is not 1..65535, a host longer than 253
// characters or not a plain name or address, a value with a line break, or
// a password without a master key.
std::vector<std::string> save_company_mailbox(const std::string& tenant, const Json& updates,
                                              const std::string& masked,
                                              const std::string& updated_by = "",
                                              const MailHostCheck& check_host = {});

// On the cloud server a company's mailbox may not name a host that
// resolves to a loopback, private, link-local or unspecified address
// (core::is_internal_address), unless the installation setting
// MAIL_ALLOW_PRIVATE_HOSTS is true. The desktop client is not restricted.
inline constexpr const char* kMailAllowPrivateHostsKey = "MAIL_ALLOW_PRIVATE_HOSTS";
bool mail_refuses_internal_hosts();
// The rule's text, naming the host: the 400 detail of a refused save and
// the failure of a refused connection.
std::string internal_host_refusal(const std::string& host);
// Resolves `host` and throws MailboxRefusal (type kMailboxInternalHost,
// naming the host) when any of its addresses is internal. A host that does
// not resolve passes (the connection checks again). Blocks on the resolver:
// slow routes only.
void refuse_internal_host(const std::string& host);

// The mail server of the SMTP side: SMTP_HOST, else the IMAP host (the
// default when empty) with a leading "imap." made "smtp.".
std::string derived_smtp_host(const std::string& smtp_host, const std::string& imap_host);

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
