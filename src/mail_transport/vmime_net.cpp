#include "src/mail_transport/vmime_net.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vmime/platforms/posix/posixHandler.hpp>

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

Certificates roots(const std::string& ca_file) {
  static std::mutex m;
  static Certificates system;
  static bool loaded = false;
  if (!ca_file.empty()) return load_pem(ca_file);
  std::lock_guard<std::mutex> lock(m);
  if (!loaded) {
    system = load_pem(kSystemBundle);
    loaded = true;
  }
  return system;
}

}  // namespace

vmime::shared_ptr<vmime::net::session> new_session() {
  static std::once_flag once;
  std::call_once(once,
                 [] { vmime::platform::setHandler<vmime::platforms::posix::posixHandler>(); });
  return vmime::net::session::create();
}

void secure_service(vmime::net::service& service, const std::string& ca_file, int seconds) {
  auto verifier = vmime::make_shared<vmime::security::cert::defaultCertificateVerifier>();
  verifier->setX509RootCAs(roots(ca_file));
  service.setCertificateVerifier(verifier);
  service.setTimeoutHandlerFactory(vmime::make_shared<NetTimeoutFactory>(seconds));
}

}  // namespace korvana::mail_transport
