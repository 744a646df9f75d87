// The module's one exported symbol: the table of its openers.
#include "src/domains/hr/mail/transport.hpp"

namespace korvana::mail_transport {
// Declared here so that the table below can take the openers' addresses.
std::unique_ptr<domains::hr::mail::ImapLink> open_vmime_imap(
    const domains::hr::mail::MailEndpoint& e, const std::string& folder);
std::unique_ptr<domains::hr::mail::SmtpLink> open_vmime_smtp(
    const domains::hr::mail::MailEndpoint& e);
}  // namespace korvana::mail_transport

// C linkage keeps the symbol's name unmangled for lookup by name, and default visibility exports
// it even under hidden-visibility builds.
extern "C" __attribute__((visibility("default"))) const korvana::domains::hr::mail::
    MailTransportTable*
    korvana_mail_transport() {
  // Static, so the returned pointer stays valid after the call.
  static const korvana::domains::hr::mail::MailTransportTable table{
      korvana::domains::hr::mail::kMailTransportVersion, korvana::mail_transport::open_vmime_imap,
      korvana::mail_transport::open_vmime_smtp};
  return &table;
}
