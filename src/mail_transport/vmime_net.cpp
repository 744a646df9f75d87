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
  Certificates out;
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  size_t pos = 0;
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
  if (!std::filesystem::is_directory(source, ec)) return load_pem(source);
  Certificates out;
  for (const auto& entry : std::filesystem::directory_iterator(source, ec)) {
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
  if (!source.empty() && source != kSystemBundle) return load_source(source);
  std::lock_guard<std::mutex> lock(m);
  if (!loaded) {
    system = load_pem(kSystemBundle);
    loaded = true;
  }
  return system;
}

// A socket that connects only to an address that is not internal
// (core::is_internal_address): the host is resolved here, its addresses
// checked, and the first allowed one connected to, so the address
// connected to is the one checked. The host name stays the peer name
// that TLS verifies the certificate against.
class GuardedSocket : public vmime::net::socket {
 public:
  explicit GuardedSocket(vmime::shared_ptr<vmime::net::socket> inner) : inner_(std::move(inner)) {}

  void connect(const vmime::string& address, const vmime::port_t port) override {
    host_ = address;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
      throw vmime::exceptions::connection_error("cannot resolve host " + address);
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (core::is_internal_address(a->ai_addr)) continue;
      const std::string numeric = core::address_text(a->ai_addr);
      if (numeric.empty()) continue;
      inner_->connect(numeric, port);
      return;
    }
    throw vmime::exceptions::connection_error("internal address refused for " + address);
  }
  void disconnect() override { inner_->disconnect(); }
  bool isConnected() const override { return inner_->isConnected(); }
  bool waitForRead(const int msecs) override { return inner_->waitForRead(msecs); }
  bool waitForWrite(const int msecs) override { return inner_->waitForWrite(msecs); }
  void receive(vmime::string& buffer) override { inner_->receive(buffer); }
  size_t receiveRaw(vmime::byte_t* buffer, const size_t count) override {
    return inner_->receiveRaw(buffer, count);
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
  const vmime::string getPeerName() const override { return host_; }
  const vmime::string getPeerAddress() const override { return inner_->getPeerAddress(); }
  vmime::shared_ptr<vmime::net::timeoutHandler> getTimeoutHandler() override {
    return inner_->getTimeoutHandler();
  }
  void setTracer(vmime::shared_ptr<vmime::net::tracer> tracer) override {
    inner_->setTracer(tracer);
  }
  vmime::shared_ptr<vmime::net::tracer> getTracer() override { return inner_->getTracer(); }

 private:
  vmime::shared_ptr<vmime::net::socket> inner_;
  vmime::string host_;
};

class GuardedSocketFactory : public vmime::net::socketFactory {
 public:
  GuardedSocketFactory() : inner_(vmime::platform::getHandler()->getSocketFactory()) {}
  vmime::shared_ptr<vmime::net::socket> create() override {
    return vmime::make_shared<GuardedSocket>(inner_->create());
  }
  vmime::shared_ptr<vmime::net::socket> create(
      const vmime::shared_ptr<vmime::net::timeoutHandler> th) override {
    return vmime::make_shared<GuardedSocket>(inner_->create(th));
  }

 private:
  vmime::shared_ptr<vmime::net::socketFactory> inner_;
};

}  // namespace

vmime::shared_ptr<vmime::net::session> new_session() {
  static std::once_flag once;
  std::call_once(once,
                 [] { vmime::platform::setHandler<vmime::platforms::posix::posixHandler>(); });
  return vmime::net::session::create();
}

void secure_service(vmime::net::service& service, const std::string& ca_file, int seconds,
                    bool refuse_internal_hosts) {
  auto verifier = vmime::make_shared<vmime::security::cert::defaultCertificateVerifier>();
  verifier->setX509RootCAs(roots(ca_file));
  service.setCertificateVerifier(verifier);
  service.setTimeoutHandlerFactory(vmime::make_shared<NetTimeoutFactory>(seconds));
  if (refuse_internal_hosts) service.setSocketFactory(vmime::make_shared<GuardedSocketFactory>());
}

domains::hr::mail::MailTransportError::Kind error_kind(const std::exception& e) {
  namespace vx = vmime::exceptions;
  namespace vc = vmime::security::cert;
  using Kind = domains::hr::mail::MailTransportError::Kind;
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
