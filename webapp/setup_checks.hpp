// Connection checks of the settings page: the DeepSeek key, the mailbox
// (IMAP), the mail sender (SMTP), Feishu and the local Chrome with its
// cookie file. Each reads the saved configuration (config::config_io::load), makes
// its calls under a time limit (10 s; 3 s for the DevTools endpoint) and
// folds every failure into its result: a check never throws.
//
// Each call blocks on the network: run it on a slow route, never on a
// fast one.
//
//   CheckResult r = test_imap();   // {false, "IMAP 账号/授权码未配置"}
//   Json all = test_all();         // {"deepseek": {"ok", "msg"}, ...}
#pragma once
#include <chrono>
#include <string>

#include "src/core/json.hpp"

namespace korvana::webapp::setup_checks {

struct CheckResult {
  bool ok = false;
  std::string msg;
  Json to_json() const { return Json{{"ok", ok}, {"msg", msg}}; }
};

// Where the checks go. The defaults are the real services; tests point
// them at loopback peers.
struct CheckTargets {
  // DeepSeek's API root ("<root>/chat/completions"); empty: the
  // configured DEEPSEEK_BASE_URL.
  std::string deepseek_base_url;
  // The Feishu open platform's API address; empty: FEISHU_OPEN_BASE_URL,
  // the address every other Feishu call uses.
  std::string feishu_base_url;
  // PEM file of CAs trusted for the mail servers; empty: SSL_CERT_FILE,
  // else SSL_CERT_DIR, else the system store.
  std::string mail_ca_file;
  // The SMTP port that speaks TLS from the start (others use STARTTLS).
  int smtp_implicit_tls_port = 465;
  std::chrono::milliseconds timeout{10000};
  std::chrono::milliseconds cdp_timeout{3000};
};

CheckResult test_deepseek(const CheckTargets& targets = {});
// The mail values a check uses. The SMTP side falls back to the smtp_imap_*
// values (the IMAP account) for an empty user, password or host.
struct MailAccount {
  std::string imap_host, imap_port, imap_user, imap_password;
  std::string smtp_host, smtp_port, smtp_user, smtp_password;
  std::string smtp_imap_host, smtp_imap_user, smtp_imap_password;
  // A company's mailbox on the server: no internal addresses.
  bool refuse_internal_hosts = false;
};
// A failed mail login reads "邮箱登录失败: <kind>（…）" / "发件登录失败:
// <kind>（…）", the kind one of "无法连接邮件服务器", "TLS 握手失败",
// "账号或授权码被拒绝", "连接超时" or the internal-host rule; the library's
// message goes to the log.
// The configuration files' values (SMTP also the process environment's).
MailAccount local_mail_account();

CheckResult test_imap(const CheckTargets& targets = {});  // local_mail_account()
CheckResult test_smtp(const CheckTargets& targets = {});  // local_mail_account()
CheckResult test_imap_account(const MailAccount& account, const CheckTargets& targets = {});
CheckResult test_smtp_account(const MailAccount& account, const CheckTargets& targets = {});
CheckResult test_feishu(const CheckTargets& targets = {});
CheckResult test_cookie(const CheckTargets& targets = {});
// {"deepseek", "imap", "smtp", "feishu", "cookie"}, run one after another.
Json test_all(const CheckTargets& targets = {});

}  // namespace korvana::webapp::setup_checks
