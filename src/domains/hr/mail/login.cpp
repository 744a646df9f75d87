/*
 * Checks that a mail account can log in, by running one libcurl transfer against its IMAP or SMTP
 * server. mail_login checks the port, host and folder name first, so bad input throws before a
 * connection is opened. During the transfer libcurl calls back into two structs: the trace keeps
 * the last server reply and whether SMTP authentication succeeded, and the gate can refuse an
 * address before a socket exists. Afterwards mail_login reads both to choose between a plain
 * return and a MailLoginError of the matching kind.
 */
#include "src/domains/hr/mail/login.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include <sys/socket.h>

#include "src/core/curl_library.hpp"
#include "src/core/internal_address.hpp"
#include "src/core/text.hpp"

namespace korvana::domains::hr::mail {
namespace {

// libcurl is loaded (and initialised) on first use.
void mail_login_global_init() { core::curl_library(); }

// What the server said, as far as the probe needs it. Only replies are
// looked at (never the lines sent, which carry the credentials).
struct MailLoginTrace {
  MailProtocol protocol = MailProtocol::kImap;
  std::string last_reply;
  bool smtp_authenticated = false;
};

int mail_login_on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_IN) return 0;
  auto* trace = static_cast<MailLoginTrace*>(user);
  for (const std::string& raw : core::split(std::string_view(data, size), "\n")) {
    std::string_view line = core::trim(raw);
    if (line.empty()) continue;
    // Each non-empty line overwrites the one before, so the final line received remains. For IMAP,
    // "* OK ..." followed by "A002 NO ..." leaves the tagged line, the one that carries the
    // outcome.
    trace->last_reply = std::string(line);
    // Kept apart from last_reply because a later reply would overwrite the 235 line, which
    // mail_login still needs at the end.
    if (trace->protocol == MailProtocol::kSmtp && line.substr(0, 3) == "235")
      trace->smtp_authenticated = true;
  }
  return 0;
}

size_t mail_login_discard(char*, size_t size, size_t count, void*) { return size * count; }

// A reply worth quoting in an error: an SMTP 4xx/5xx, or an IMAP tagged
// NO/BAD.
bool mail_login_is_error_reply(MailProtocol protocol, std::string_view line) {
  if (line.empty()) return false;
  if (protocol == MailProtocol::kSmtp) return line[0] == '4' || line[0] == '5';
  // "*" starts an untagged line and "+" a continuation request; neither is the result of a
  // command, so "* NO ..." is not an error here while "A002 NO ..." is.
  if (line[0] == '*' || line[0] == '+') return false;
  return line.find(" NO ") != std::string_view::npos ||
         line.find(" BAD ") != std::string_view::npos;
}

// The host as it goes into the URL: a name or IPv4 address as is, an IPv6
// address in brackets. Anything else could change the URL and is refused.
std::string mail_login_url_host(const std::string& host) {
  if (host.empty()) throw MailLoginError("mail host is empty");
  bool colon = false;
  for (char c : host) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_';
    // One colon anywhere marks the host as IPv6: "::1" becomes "[::1]", so its colons are not read
    // as the port separator. Characters such as "/", "@" or "[" throw.
    if (c == ':')
      colon = true;
    else if (!plain)
      throw MailLoginError("invalid mail host: " + host);
  }
  return colon ? "[" + host + "]" : host;
}

// Opens the socket for one address curl is about to connect to; refuses
// (no socket) an internal address when the probe asks so.
struct MailLoginSocketGate {
  bool refuse_internal = false;
  bool refused = false;
};

curl_socket_t mail_login_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* gate = static_cast<MailLoginSocketGate*>(clientp);
  // After a refusal libcurl moves on to the host's next address, so a host with several can still
  // be reached through another one; the flag matters only if the whole transfer fails.
  if (gate->refuse_internal && core::is_internal_address(&address->addr)) {
    gate->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The kind of a failed transfer, for people.
MailLoginError::Kind mail_login_kind(CURLcode rc, MailProtocol protocol,
                                     const std::string& last_reply) {
  using Kind = MailLoginError::Kind;
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return Kind::kTls;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      return Kind::kLogin;
    default:
      break;
  }
  // Other codes are sorted by the server's last word: after "535 ..." on SMTP the kind is kLogin,
  // with no reply at all it is kConnect.
  return mail_login_is_error_reply(protocol, last_reply) ? Kind::kLogin : Kind::kConnect;
}

struct MailLoginCurlDeleter {
  void operator()(CURL* c) const { core::curl_library().easy_cleanup(c); }
};

}  // namespace

void mail_login(const MailLogin& probe) {
  if (probe.port < 1 || probe.port > 65535)
    throw MailLoginError("invalid port: " + std::to_string(probe.port));
  bool smtp = probe.protocol == MailProtocol::kSmtp;
  bool implicit = probe.tls == MailTls::kImplicit;
  std::string scheme = std::string(smtp ? "smtp" : "imap") + (implicit ? "s" : "");
  std::string url =
      scheme + "://" + mail_login_url_host(probe.host) + ":" + std::to_string(probe.port) + "/";
  std::string select;
  if (!smtp) {
    // The name goes inside a quoted IMAP string: a quote or backslash would end or alter it, and
    // CR or LF would start another command.
    if (probe.imap_folder.find_first_of("\"\\\r\n") != std::string::npos)
      throw MailLoginError("invalid folder name");
    select = "SELECT \"" + probe.imap_folder + "\"";
  }

  mail_login_global_init();
  std::unique_ptr<CURL, MailLoginCurlDeleter> curl(core::curl_library().easy_init());
  if (!curl) throw MailLoginError("curl_easy_init failed");
  CURL* c = curl.get();
  MailLoginSocketGate gate;
  gate.refuse_internal = probe.refuse_internal_hosts;
  MailLoginTrace trace;
  trace.protocol = probe.protocol;
  char errbuf[CURL_ERROR_SIZE] = {0};
  long timeout_ms = static_cast<long>(probe.timeout.count());

  core::curl_library().easy_setopt(c, CURLOPT_URL, url.c_str());
  core::curl_library().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "imap,imaps,smtp,smtps");
  core::curl_library().easy_setopt(c, CURLOPT_USERNAME, probe.user.c_str());
  core::curl_library().easy_setopt(c, CURLOPT_PASSWORD, probe.password.c_str());
  // With STARTTLS this makes the upgrade mandatory: a server that does not offer it ends the
  // transfer with CURLE_USE_SSL_FAILED (kTls) instead of getting the password in clear text.
  core::curl_library().easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  core::curl_library().easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  core::curl_library().easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!probe.ca_file.empty()) {
    std::error_code ec;
    // A folder of hashed certificates (SSL_CERT_DIR) or one PEM bundle.
    const bool folder = std::filesystem::is_directory(probe.ca_file, ec);
    core::curl_library().easy_setopt(c, folder ? CURLOPT_CAPATH : CURLOPT_CAINFO,
                               probe.ca_file.c_str());
  }
  core::curl_library().easy_setopt(c, CURLOPT_PROXY, "");
  core::curl_library().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  core::curl_library().easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  core::curl_library().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  core::curl_library().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  core::curl_library().easy_setopt(c, CURLOPT_WRITEFUNCTION, mail_login_discard);
  // libcurl calls the debug function only in verbose mode. Without this line the trace stays empty
  // and a successful SMTP login would be reported as missing AUTH.
  core::curl_library().easy_setopt(c, CURLOPT_VERBOSE, 1L);
  core::curl_library().easy_setopt(c, CURLOPT_DEBUGFUNCTION, mail_login_on_debug);
  core::curl_library().easy_setopt(c, CURLOPT_DEBUGDATA, &trace);
  core::curl_library().easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, mail_login_open_socket);
  core::curl_library().easy_setopt(c, CURLOPT_OPENSOCKETDATA, &gate);
  if (smtp) {
    // Greeting, EHLO, TLS and AUTH happen while connecting; stop there.
    core::curl_library().easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  } else {
    // Sent in place of the LIST command libcurl would issue for a URL with no mailbox.
    core::curl_library().easy_setopt(c, CURLOPT_CUSTOMREQUEST, select.c_str());
  }

  CURLcode rc = core::curl_library().easy_perform(c);
  if (rc != CURLE_OK) {
    std::string cause =
        errbuf[0] ? std::string(core::trim(errbuf)) : core::curl_library().easy_strerror(rc);
    if (mail_login_is_error_reply(probe.protocol, trace.last_reply))
      cause += ": " + trace.last_reply;
    // Checked before the general case because libcurl sees a refused socket as a mere connection
    // failure, which would come out as kConnect.
    if (gate.refused)
      throw MailLoginError("internal address refused for " + probe.host,
                           MailLoginError::Kind::kRefusedHost);
    throw MailLoginError(cause, mail_login_kind(rc, probe.protocol, trace.last_reply));
  }
  // libcurl can finish connecting without logging in when the server offers no AUTH, so CURLE_OK
  // alone proves no SMTP login; the 235 seen by the trace does.
  if (smtp && !trace.smtp_authenticated)
    throw MailLoginError("SMTP AUTH extension not supported by server",
                         MailLoginError::Kind::kLogin);
}

}  // namespace korvana::domains::hr::mail
