// Shared setup of vmime network services: the platform handler,
// certificate checks against the given CA file or the system store, the
// host name, per-operation time limits; and vmime's errors as
// MailTransportError.
#pragma once
#include <string>
#include <vmime/vmime.hpp>

#include "src/domains/hr/mail/transport.hpp"

namespace korvana::mail_transport {

// A vmime session; the platform handler is installed on first use.
vmime::shared_ptr<vmime::net::session> new_session();

// `refuse_internal_hosts`: connect only to an address that is not
// internal (core::is_internal_address), the one checked.
void secure_service(vmime::net::service& service, const std::string& ca_file, int seconds,
                    bool refuse_internal_hosts);

// Runs `fn`; a vmime error leaves as MailTransportError("<name>: <text>").
// What a vmime error chain says happened, outermost cause first.
domains::hr::mail::MailTransportError::Kind error_kind(const std::exception& e);

// Runs `fn`; a vmime error leaves as MailTransportError("<name>: <text>").
template <class Fn>
auto translating(Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const vmime::exception& ve) {
    std::string text = ve.what();
    if (ve.other()) text += " (" + std::string(ve.other()->what()) + ")";
    throw domains::hr::mail::MailTransportError(std::string(ve.name()) + ": " + text,
                                                error_kind(ve));
  }
}

}  // namespace korvana::mail_transport
