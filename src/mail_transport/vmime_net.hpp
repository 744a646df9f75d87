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

// What a connection may receive for the command in hand: the bytes are
// counted as they arrive on the socket (TLS records included), so a peer
// cannot make the session hold more than the bound whatever sizes it
// states. Past the bound the socket is closed and the read fails; over()
// tells that failure from any other. One budget per session; its sockets
// share it.
class ReceiveBudget {
 public:
  explicit ReceiveBudget(long long bytes) { arm(bytes); }
  // A new bound for what arrives from now on.
  void arm(long long bytes) {
    limit_ = bytes;
    used_ = 0;
  }
  // Counts `n` received bytes; true when they pass the bound (and from
  // then on).
  bool spend(size_t n) {
    used_ += static_cast<long long>(n);
    if (used_ > limit_) over_ = true;
    return over_;
  }
  bool over() const { return over_; }
  long long limit() const { return limit_; }
  long long used() const { return used_; }
  // What may still arrive before the bound.
  long long left() const { return used_ < limit_ ? limit_ - used_ : 0; }
  // Closes the connection under TLS at once (no farewell is read): an
  // answer left half read is never read on.
  void cut() {
    if (auto s = raw_.lock()) s->disconnect();
  }
  void set_raw(const vmime::shared_ptr<vmime::net::socket>& s) { raw_ = s; }

 private:
  vmime::weak_ptr<vmime::net::socket> raw_;
  long long limit_ = 0;
  long long used_ = 0;
  bool over_ = false;
};

// `refuse_internal_hosts`: connect only to an address that is not
// internal (core::is_internal_address), the one checked. `budget`, when
// given, counts every byte the service's sockets receive.
void secure_service(vmime::net::service& service, const std::string& ca_file, int seconds,
                    bool refuse_internal_hosts,
                    vmime::shared_ptr<ReceiveBudget> budget = nullptr);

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
