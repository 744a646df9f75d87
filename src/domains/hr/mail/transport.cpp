#include "src/domains/hr/mail/transport.hpp"

#include <dlfcn.h>

#include "src/core/reader_process.hpp"
#include "src/domains/hr/mail/settings.hpp"

namespace korvana::domains::hr::mail {
namespace {

const MailTransportTable& mail_transport_load() {
  std::string path = core::find_beside_program(kMailModuleName).string();
  if (path.empty()) throw std::runtime_error(std::string(kMailModuleName) + " not found beside the program");
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    throw std::runtime_error("cannot load " + path + ": " + (error ? error : "unknown error"));
  }
  // The handle stays open for the life of the process.
  using Entry = const MailTransportTable* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kMailModuleEntry));
  const MailTransportTable* table = entry ? entry() : nullptr;
  if (!table || table->version != kMailTransportVersion)
    throw std::runtime_error(path + ": no mail transport of version " +
                             std::to_string(kMailTransportVersion));
  return *table;
}

const MailTransportTable& mail_transport() {
  // A failed load is retried at the next call (a static initialiser that
  // throws is run again).
  static const MailTransportTable& table = mail_transport_load();
  return table;
}

// The endpoint with the server's rule on internal addresses applied.
MailEndpoint mail_transport_guarded(const MailEndpoint& endpoint) {
  MailEndpoint e = endpoint;
  if (mail_refuses_internal_hosts()) e.refuse_internal_hosts = true;
  return e;
}

}  // namespace

std::unique_ptr<ImapLink> open_imap(const MailEndpoint& endpoint, const std::string& folder) {
  return mail_transport().open_imap(mail_transport_guarded(endpoint), folder);
}

std::unique_ptr<SmtpLink> open_smtp(const MailEndpoint& endpoint) {
  return mail_transport().open_smtp(mail_transport_guarded(endpoint));
}

}  // namespace korvana::domains::hr::mail
