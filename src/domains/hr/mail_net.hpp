// Shared setup of vmime network services for the mail modules (the IMAP
// reader and the SMTP mailer only; vmime stays out of every other header):
// the platform handler, certificate checks against the system store or the
// configured CA file, and per-operation time limits.
#pragma once
#include <vmime/vmime.hpp>

namespace korvana::domains::hr::mail::detail {

// A vmime session; the platform handler is installed on first use.
vmime::shared_ptr<vmime::net::session> new_mail_session();

// Certificates checked against the trusted CAs (mail_trust_source():
// the hook's file, SSL_CERT_FILE, SSL_CERT_DIR, the system bundle) and the
// host name; each network wait limited to `seconds`.
void secure_mail_service(vmime::net::service& service, int seconds);

}  // namespace korvana::domains::hr::mail::detail
