// The recruiting mailbox's settings, read per call through the tenant
// settings: the tenant's value, else the process environment, else the
// default. The two passwords (IMAP_PASSWORD, SMTP_PASSWORD) are tenant
// secrets, with the environment as fallback; they are never logged.
//
//   ImapSettings s = read_imap_settings();
//   if (!s.configured()) throw MailConfigError(kImapNotConfigured);
#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace korvana::domains::hr::mail {

inline constexpr const char* kDefaultImapHost = "imap.qq.com";
inline constexpr const char* kDefaultSiteMailDomain = "zhipin.com";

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

// A password setting: the current tenant's secret, else the environment.
std::string read_mail_secret(const std::string& key);

// The folder resume files are saved in: RESUME_SAVE_DIR (made absolute,
// created) when set and non-empty, else the current tenant's resume
// directory. `shared` tells whether the folder serves every tenant.
struct ResumeFolder {
  std::filesystem::path path;
  bool shared = false;
};
ResumeFolder resume_save_folder();

// PEM file of the CAs that mail servers' certificates must chain to; empty
// (the default) means the system store. Tests point it at their own CA.
void set_mail_ca_file(std::string path);
std::string mail_ca_file();

}  // namespace korvana::domains::hr::mail
