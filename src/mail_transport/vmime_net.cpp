/*
 * Equips a vmime service for use by a mail session: the trusted root certificates, a timeout, and
 * a socket that checks addresses and counts received bytes, and it sorts the exceptions that come
 * back into transport error kinds. A session has to be created first, because that installs the
 * platform handler from which the socket factory takes its inner factory. The service is then
 * configured before it connects, and each socket it opens comes wrapped. One receive budget may be
 * shared between the caller, who arms it per answer, and the wrapped socket, which spends it.
 * System certificates are cached for the whole process under a mutex.
 */
#include "src/mail_transport/vmime_net.hpp"

#include <netdb.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vmime/platforms/posix/posixHandler.hpp>

#include "src/core/internal_address.hpp"

namespace korvana::mail_transport {
namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Measures the time since the last reset, so a long transfer may outlast the limit as long as
// vmime keeps resetting the handler. With 60 seconds, it reports a timeout once more than 60 have
// passed without a reset. The steady clock keeps changes of the system time out of this.
class NetTimeout : public vmime::net::timeoutHandler {
 public:
  explicit NetTimeout(int seconds) : seconds_(seconds) { resetTimeOut(); }
  bool isTimeOut() override { return std::chrono::steady_clock::now() - start_ > seconds_; }
  void resetTimeOut() override { start_ = std::chrono::steady_clock::now(); }
  bool handleTimeOut() override { return false; }  // give up

 private:
  std::chrono::seconds seconds_;
  std::chrono::steady_clock::time_point start_;
};

class NetTimeoutFactory : public vmime::net::timeoutHandlerFactory {
 public:
  explicit NetTimeoutFactory(int seconds) : seconds_(seconds) {}
  vmime::shared_ptr<vmime::net::timeoutHandler> create() override {
    return vmime::make_shared<NetTimeout>(seconds_);
  }

 private:
  int seconds_;
};

using Certificates = std::vector<vmime::shared_ptr<vmime::security::cert::X509Certificate>>;

// Every certificate of a PEM bundle.
Certificates load_pem(const std::string& file) {
  // A file that cannot be opened reads as empty text and so gives an empty list, not an exception.
  Certificates out;
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  size_t pos = 0;
  // Each block is cut out from its BEGIN through its END marker and imported alone, and text
  // between blocks is skipped. A last block without an END marker stops the scan, while the
  // certificates found before it are kept.
  while ((pos = all.find(begin, pos)) != std::string::npos) {
    size_t stop = all.find(end, pos);
    if (stop == std::string::npos) break;
    stop += end.size();
    std::string pem = all.substr(pos, stop - pos) + "\n";
    auto cert = vmime::security::cert::X509Certificate::import(
        reinterpret_cast<const vmime::byte_t*>(pem.data()), pem.size());
    if (cert) out.push_back(cert);
    pos = stop;
  }
  return out;
}

// Every certificate of a PEM file, or of the PEM files of a folder.
Certificates load_source(const std::string& source) {
  std::error_code ec;
  // With an error code passed, a missing path counts as no folder instead of throwing, and goes on
  // to load_pem, which returns nothing for it.
  if (!std::filesystem::is_directory(source, ec)) return load_pem(source);
  Certificates out;
  for (const auto& entry : std::filesystem::directory_iterator(source, ec)) {
    // Subfolders are not entered. A link to a file does count, since the check follows links.
    if (!entry.is_regular_file(ec)) continue;
    for (auto& cert : load_pem(entry.path().string())) out.push_back(std::move(cert));
  }
  return out;
}

// The caller names the trusted CAs (a file or a folder); the system bundle
// when it names none. The system's bundle is read once; other sources
// afresh, since tests swap their own CA file.
Certificates roots(const std::string& source) {
  static std::mutex m;
  static Certificates system;
  static bool loaded = false;
  // Naming the system bundle by its own path gives the cached copy too, so a change to that file
  // is not seen until the process restarts.
  if (!source.empty() && source != kSystemBundle) return load_source(source);
  // Held until the returned copy is made, so no caller reads the list while another fills it.
  std::lock_guard<std::mutex> lock(m);
  if (!loaded) {
    system = load_pem(kSystemBundle);
    loaded = true;
  }
  return system;
}

// A socket that connects only to an address that is not internal
// (when `guarded`) and counts what it receives against the session's
// budget (when there is one).
// A guarded socket resolves the host here, checks its addresses
// (core::is_internal_address) and connects to the first allowed one, so
// the address connected to is the one checked. The host name stays the
// peer name that TLS verifies the certificate against.
class GuardedSocket : public vmime::net::socket {
 public:
  GuardedSocket(vmime::shared_ptr<vmime::net::socket> inner, bool guarded,
                vmime::shared_ptr<ReceiveBudget> budget)
      : inner_(std::move(inner)), guarded_(guarded), budget_(std::move(budget)) {}

  void connect(const vmime::string& address, const vmime::port_t port) override {
    host_ = address;
    // Unguarded, the name goes to the inner socket as it is, and this class only counts bytes.
    if (!guarded_) {
      inner_->connect(address, port);
      return;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
      throw vmime::exceptions::connection_error("cannot resolve host " + address);
    // Frees the list on each way out: the return, a throwing connect and the refusal below.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (core::is_internal_address(a->ai_addr)) continue;
      // The inner socket gets the numeric text, not the name: a second lookup of the name could
      // give another address than the one just checked.
      const std::string numeric = core::address_text(a->ai_addr);
      if (numeric.empty()) continue;
      inner_->connect(numeric, port);
      return;
    }
    // Reached when no address was left to try: each was internal or had no text form.
    throw vmime::exceptions::connection_error("internal address refused for " + address);
  }
  void disconnect() override { inner_->disconnect(); }
  bool isConnected() const override { return inner_->isConnected(); }
  bool waitForRead(const int msecs) override { return inner_->waitForRead(msecs); }
  bool waitForWrite(const int msecs) override { return inner_->waitForWrite(msecs); }
  void receive(vmime::string& buffer) override {
    inner_->receive(buffer);
    count(buffer.size());
  }
  size_t receiveRaw(vmime::byte_t* buffer, const size_t count) override {
    const size_t n = inner_->receiveRaw(buffer, count);
    // The parameter hides the method of the same name, hence the explicit this.
    this->count(n);
    return n;
  }
  void send(const vmime::string& buffer) override { inner_->send(buffer); }
  void send(const char* str) override { inner_->send(str); }
  void sendRaw(const vmime::byte_t* buffer, const size_t count) override {
    inner_->sendRaw(buffer, count);
  }
  size_t sendRawNonBlocking(const vmime::byte_t* buffer, const size_t count) override {
    return inner_->sendRawNonBlocking(buffer, count);
  }
  size_t getBlockSize() const override { return inner_->getBlockSize(); }
  unsigned int getStatus() const override { return inner_->getStatus(); }
  const vmime::string getPeerName() const override { return guarded_ ? host_ : inner_->getPeerName(); }
  const vmime::string getPeerAddress() const override { return inner_->getPeerAddress(); }
  vmime::shared_ptr<vmime::net::timeoutHandler> getTimeoutHandler() override {
    return inner_->getTimeoutHandler();
  }
  void setTracer(vmime::shared_ptr<vmime::net::tracer> tracer) override {
    inner_->setTracer(tracer);
  }
  vmime::shared_ptr<vmime::net::tracer> getTracer() override { return inner_->getTracer(); }

 private:
  // Past the budget the connection is closed at once: nothing more of the
  // answer is read, and the session cannot go on.
  void count(size_t n) {
    // Bytes are counted after they were read, so the chunk that passes the limit has already
    // arrived; the exception stops the caller from going on with it. An empty read costs nothing.
    if (!budget_ || n == 0 || !budget_->spend(n)) return;
    inner_->disconnect();
    throw vmime::exceptions::socket_exception("answer over " + std::to_string(budget_->limit()) +
                                              " bytes");
  }

  vmime::shared_ptr<vmime::net::socket> inner_;
  bool guarded_;
  vmime::shared_ptr<ReceiveBudget> budget_;
  // The name given to connect, kept because a guarded inner socket is told only the number.
  vmime::string host_;
};

class GuardedSocketFactory : public vmime::net::socketFactory {
 public:
  GuardedSocketFactory(bool guarded, vmime::shared_ptr<ReceiveBudget> budget)
      : inner_(vmime::platform::getHandler()->getSocketFactory()),
        guarded_(guarded),
        budget_(std::move(budget)) {}
  vmime::shared_ptr<vmime::net::socket> create() override { return wrap(inner_->create()); }
  vmime::shared_ptr<vmime::net::socket> create(
      const vmime::shared_ptr<vmime::net::timeoutHandler> th) override {
    return wrap(inner_->create(th));
  }

 private:
  // Both create overloads go through here, so no socket leaves the factory unwrapped or unknown to
  // the budget.
  vmime::shared_ptr<vmime::net::socket> wrap(vmime::shared_ptr<vmime::net::socket> inner) {
    auto s = vmime::make_shared<GuardedSocket>(std::move(inner), guarded_, budget_);
    if (budget_) budget_->set_raw(s);
    return s;
  }

  vmime::shared_ptr<vmime::net::socketFactory> inner_;
  bool guarded_;
  vmime::shared_ptr<ReceiveBudget> budget_;
};

}  // namespace

vmime::shared_ptr<vmime::net::session> new_session() {
  static std::once_flag once;
  // The handler is global to vmime; concurrent first callers wait here until it is set.
  std::call_once(once,
                 [] { vmime::platform::setHandler<vmime::platforms::posix::posixHandler>(); });
  return vmime::net::session::create();
}

void secure_service(vmime::net::service& service, const std::string& ca_file, int seconds,
                    bool refuse_internal_hosts, vmime::shared_ptr<ReceiveBudget> budget) {
  auto verifier = vmime::make_shared<vmime::security::cert::defaultCertificateVerifier>();
  verifier->setX509RootCAs(roots(ca_file));
  service.setCertificateVerifier(verifier);
  service.setTimeoutHandlerFactory(vmime::make_shared<NetTimeoutFactory>(seconds));
  // With neither a guard nor a budget, the service keeps vmime's own socket factory.
  if (refuse_internal_hosts || budget)
    service.setSocketFactory(
        vmime::make_shared<GuardedSocketFactory>(refuse_internal_hosts, std::move(budget)));
}

domains::hr::mail::MailTransportError::Kind error_kind(const std::exception& e) {
  namespace vx = vmime::exceptions;
  namespace vc = vmime::security::cert;
  using Kind = domains::hr::mail::MailTransportError::Kind;
  // Goes from the outermost exception inwards through the causes vmime attaches, and the first
  // listed type decides. An unlisted exception that carries a socket_exception thus gives
  // kConnection, but a connection_error gives kConnectFailed whatever caused it.
  for (const std::exception* cur = &e; cur != nullptr;) {
    if (dynamic_cast<const vx::authentication_error*>(cur) ||
        dynamic_cast<const vx::authentication_exception*>(cur))
      return Kind::kAuth;
    if (dynamic_cast<const vx::operation_timed_out*>(cur) ||
        dynamic_cast<const vx::tls_exception*>(cur) ||
        dynamic_cast<const vc::certificateException*>(cur))
      return Kind::kTlsOrTimeout;
    if (dynamic_cast<const vx::connection_error*>(cur)) return Kind::kConnectFailed;
    if (dynamic_cast<const vx::socket_exception*>(cur) ||
        dynamic_cast<const vx::not_connected*>(cur) ||
        dynamic_cast<const vx::connection_greeting_error*>(cur))
      return Kind::kConnection;
    // Only vmime's exceptions carry a cause, so a plain std::runtime_error ends the walk after one
    // round.
    const auto* ve = dynamic_cast<const vmime::exception*>(cur);
    cur = ve ? ve->other() : nullptr;
  }
  // The TLS layer hands a socket error on as a copy of the base type; its
  // errno name still tells a lost connection.
  const std::string what = e.what();
  for (const char* lost : {"ENOTCONN", "EPIPE", "ECONNRESET", "ECONNABORTED"})
    if (what.find(lost) != std::string::npos) return Kind::kConnection;
  return Kind::kOther;
}

}  // namespace korvana::mail_transport
