/*
 * Prepares vmime sessions and services with trusted root certificates and time limits.
 * new_mail_session installs the platform handler before it creates a session; secure_mail_service
 * then gives a service its certificate verifier and a factory for timeout handlers. The roots come
 * from a PEM file or a folder of them. Those of the configured trust source are kept in a map that
 * all threads share under a mutex, while a custom CA file bypasses that map.
 */
#include "src/domains/hr/mail_net.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vmime/platforms/posix/posixHandler.hpp>

#include "src/domains/hr/mail_settings.hpp"

namespace korvana::domains::hr::mail::detail {
namespace {

// Counts from construction or the last resetTimeOut, so the limit applies to a stretch of waiting,
// not to the whole connection.
class MailNetTimeout : public vmime::net::timeoutHandler {
 public:
  explicit MailNetTimeout(int seconds) : seconds_(seconds) { resetTimeOut(); }
  bool isTimeOut() override { return std::chrono::steady_clock::now() - start_ > seconds_; }
  void resetTimeOut() override { start_ = std::chrono::steady_clock::now(); }
  // False tells vmime to abandon the operation instead of waiting for another period.
  bool handleTimeOut() override { return false; }  // give up

 private:
  std::chrono::seconds seconds_;
  std::chrono::steady_clock::time_point start_;
};

class MailNetTimeoutFactory : public vmime::net::timeoutHandlerFactory {
 public:
  explicit MailNetTimeoutFactory(int seconds) : seconds_(seconds) {}
  vmime::shared_ptr<vmime::net::timeoutHandler> create() override {
    return vmime::make_shared<MailNetTimeout>(seconds_);
  }

 private:
  int seconds_;
};

// Every certificate of a PEM bundle.
std::vector<vmime::shared_ptr<vmime::security::cert::X509Certificate>> mail_net_load_pem(
    const std::string& file) {
  std::vector<vmime::shared_ptr<vmime::security::cert::X509Certificate>> out;
  // A file that cannot be opened leaves the text empty, and the result is then an empty list, not
  // an exception.
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  size_t pos = 0;
  while ((pos = all.find(begin, pos)) != std::string::npos) {
    size_t stop = all.find(end, pos);
    // A block without its end marker stops the scan; certificates found before it are kept.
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
std::vector<vmime::shared_ptr<vmime::security::cert::X509Certificate>> mail_net_load_source(
    const std::string& source) {
  std::error_code ec;
  // With the error code, a missing path counts as no folder and goes to the PEM reader, which
  // returns an empty list for it.
  if (!std::filesystem::is_directory(source, ec)) return mail_net_load_pem(source);
  std::vector<vmime::shared_ptr<vmime::security::cert::X509Certificate>> out;
  for (const auto& entry : std::filesystem::directory_iterator(source, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    for (auto& cert : mail_net_load_pem(entry.path().string())) out.push_back(std::move(cert));
  }
  return out;
}

std::vector<vmime::shared_ptr<vmime::security::cert::X509Certificate>> mail_net_roots() {
  static std::mutex m;
  static std::map<std::string,
                  std::vector<vmime::shared_ptr<vmime::security::cert::X509Certificate>>>
      loaded;
  // A file set through the hook is read afresh (tests swap it); the
  // system's sources are read once each.
  if (std::string custom = mail_ca_file(); !custom.empty()) return mail_net_load_source(custom);
  const std::string source = mail_trust_source();
  // Held during the load too, so threads asking for the same source at once read it a single time.
  // The returned copy is made before the lock is released.
  std::lock_guard<std::mutex> lock(m);
  auto it = loaded.find(source);
  if (it == loaded.end()) it = loaded.emplace(source, mail_net_load_source(source)).first;
  return it->second;
}

}  // namespace

vmime::shared_ptr<vmime::net::session> new_mail_session() {
  static std::once_flag once;
  // The handler is global to the process; concurrent first callers wait here until it is set.
  std::call_once(once,
                 [] { vmime::platform::setHandler<vmime::platforms::posix::posixHandler>(); });
  return vmime::net::session::create();
}

// Call it before the service connects, since the verifier and the timeout factory are used while
// connecting.
void secure_mail_service(vmime::net::service& service, int seconds) {
  auto verifier = vmime::make_shared<vmime::security::cert::defaultCertificateVerifier>();
  verifier->setX509RootCAs(mail_net_roots());
  service.setCertificateVerifier(verifier);
  service.setTimeoutHandlerFactory(vmime::make_shared<MailNetTimeoutFactory>(seconds));
}

}  // namespace korvana::domains::hr::mail::detail
