// SMTP connections: TLS from the first byte or STARTTLS required, login,
// plain-text UTF-8 mail generated with every header MIME-encoded.
#include <sstream>

#include "src/mail_transport/vmime_net.hpp"

namespace korvana::mail_transport {
namespace {

using domains::hr::mail::MailEndpoint;

// An object of this class stands for one logged-in connection: the constructor sets the
// properties, connects last and throws if that fails, so send() can count on a finished login.
class VmimeSmtp : public domains::hr::mail::SmtpLink {
 public:
  explicit VmimeSmtp(const MailEndpoint& e) {
    session_ = new_session();
    transport_ =
        session_->getTransport(vmime::utility::url(e.implicit_tls ? "smtps" : "smtp", e.host, e.port));
    if (!e.implicit_tls) {
      // The first property asks for STARTTLS on the plain port, the second makes it a condition.
      // Without the second, vmime would carry on unencrypted with a server that does not offer it,
      // and the password would cross in the clear.
      transport_->setProperty("connection.tls", true);
      transport_->setProperty("connection.tls.required", true);
    }
    transport_->setProperty("options.need-authentication", true);
    transport_->setProperty("auth.username", e.user);
    transport_->setProperty("auth.password", e.password);
    // Has to come before connect(), which uses the certificate checks, address rule and time
    // limits installed here. No budget is passed, so received bytes are not counted on this link.
    secure_service(*transport_, e.ca_file, e.timeout_seconds, e.refuse_internal_hosts);
    transport_->connect();
  }
  ~VmimeSmtp() override { close(); }

  // The message is generated here with every header MIME-encoded, whatever
  // the server offers (vmime would write raw UTF-8 to an SMTPUTF8 server).
  void send(const std::string& from_name, const std::string& from_addr, const std::string& to,
            const std::string& subject, const std::string& body,
            const std::string& message_id) override {
    translating([&] {
      vmime::messageBuilder mb;
      mb.setExpeditor(
          vmime::mailbox(vmime::text(from_name, vmime::charset(vmime::charsets::UTF_8)),
                         vmime::emailAddress(from_addr)));
      mb.getRecipients().appendAddress(
          vmime::make_shared<vmime::mailbox>(vmime::emailAddress(to)));
      mb.setSubject(vmime::text(subject, vmime::charset(vmime::charsets::UTF_8)));
      mb.getTextPart()->setCharset(vmime::charset(vmime::charsets::UTF_8));
      mb.getTextPart()->setText(vmime::make_shared<vmime::stringContentHandler>(body));
      auto msg = mb.construct();
      auto at = message_id.rfind('@');
      msg->getHeader()->MessageId()->setValue(vmime::messageId(
          message_id.substr(0, at), at == std::string::npos ? "" : message_id.substr(at + 1)));
      vmime::generationContext ctx;
      ctx.setInternationalizedEmailSupport(false);
      std::ostringstream os;
      vmime::utility::outputStreamAdapter out(os);
      msg->generate(ctx, out);
      const std::string raw = os.str();
      vmime::mailboxList recipients;
      recipients.appendMailbox(vmime::make_shared<vmime::mailbox>(vmime::emailAddress(to)));
      vmime::utility::inputStreamStringAdapter in(raw);
      // The envelope is given apart from the headers: bare addresses without display names. The
      // message is fully generated before this, so a failure while building it leaves the server
      // untouched.
      transport_->send(vmime::mailbox(vmime::emailAddress(from_addr)), recipients, in, raw.size());
    });
  }

  void close() noexcept override {
    try {
      // The isConnected() check makes a second close harmless, as when a caller closes and the
      // destructor closes again.
      if (transport_ && transport_->isConnected()) transport_->disconnect();
    } catch (const std::exception&) {
      // Closing a connection the server may already have dropped.
    }
  }

 private:
  vmime::shared_ptr<vmime::net::session> session_;
  vmime::shared_ptr<vmime::net::transport> transport_;
};

}  // namespace

std::unique_ptr<domains::hr::mail::SmtpLink> open_vmime_smtp(const MailEndpoint& e) {
  // The constructor runs inside translating(), so a failed connect or login reaches the caller as
  // MailTransportError.
  return translating(
      [&]() -> std::unique_ptr<domains::hr::mail::SmtpLink> { return std::make_unique<VmimeSmtp>(e); });
}

}  // namespace korvana::mail_transport
