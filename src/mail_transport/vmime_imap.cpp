// IMAP sessions: TLS on connect, LOGIN, SELECT; raw UID commands for what
// vmime's folder API does not offer (SEARCH, peek fetches by UID).
#include <algorithm>
#include <vmime/net/imap/IMAPCommand.hpp>
#include <vmime/net/imap/IMAPConnection.hpp>
#include <vmime/net/imap/IMAPFolder.hpp>
#include <vmime/net/imap/IMAPParser.hpp>
#include <vmime/net/imap/IMAPStore.hpp>
#include <vmime/net/imap/IMAPUtils.hpp>

#include "src/mail_transport/vmime_net.hpp"

namespace korvana::mail_transport {
namespace {

namespace imap = vmime::net::imap;
using domains::hr::mail::ImapFetchedItem;
using domains::hr::mail::MailEndpoint;

class VmimeImap : public domains::hr::mail::ImapLink {
 public:
  VmimeImap(const MailEndpoint& e, const std::string& folder) {
    session_ = new_session();
    store_ = session_->getStore(vmime::utility::url("imaps", e.host, e.port));
    store_->setProperty("auth.username", e.user);
    store_->setProperty("auth.password", e.password);
    store_->setProperty("options.sasl", false);
    secure_service(*store_, e.ca_file, e.timeout_seconds, e.refuse_internal_hosts);
    store_->connect();
    connection_ = vmime::dynamicCast<imap::IMAPStore>(store_)->getConnection();
    // SELECT on the store's own connection (vmime's folders open another).
    auto mailbox = imap::IMAPUtils::quoteString(imap::IMAPUtils::toModifiedUTF7(
        '/', vmime::net::folder::path::component(folder, vmime::charset(vmime::charsets::UTF_8))));
    auto resp = run("SELECT " + mailbox);
    for (const auto* item : resp->continue_req_or_response_data()) {
      const auto* data = item->response_data();
      const auto* state = data ? data->resp_cond_state() : nullptr;
      const auto* text = state ? state->resp_text() : nullptr;
      const auto* code = text ? text->resp_text_code() : nullptr;
      if (code && code->type() == imap::IMAPParser::resp_text_code::UIDVALIDITY &&
          code->nz_number())
        uid_validity_ = code->nz_number()->value();
    }
  }

  ~VmimeImap() override {
    try {
      if (store_ && store_->isConnected()) store_->disconnect();
    } catch (const std::exception&) {
      // Leaving a session that already failed: nothing left to release.
    }
  }

  unsigned long uid_validity() const override { return uid_validity_; }

  std::vector<long long> search(const std::string& criteria) override {
    return translating([&] {
      std::vector<long long> uids;
      auto resp = run("UID SEARCH " + criteria);
      for (const auto* item : resp->continue_req_or_response_data()) {
        const auto* data = item->response_data();
        if (!data || !data->mailbox_data()) continue;
        if (data->mailbox_data()->type() != imap::IMAPParser::mailbox_data::SEARCH) continue;
        for (const auto* n : data->mailbox_data()->search_nz_number_list())
          uids.push_back(static_cast<long long>(n->value()));
      }
      std::sort(uids.begin(), uids.end());
      uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
      return uids;
    });
  }

  std::vector<ImapFetchedItem> fetch(const std::vector<long long>& uids,
                                     const std::string& items) override {
    return translating([&] {
      std::string ids;
      for (long long u : uids) ids += (ids.empty() ? "" : ",") + std::to_string(u);
      auto resp = run("UID FETCH " + ids + " (UID " + items + ")");
      std::vector<ImapFetchedItem> out;
      for (const auto* item : resp->continue_req_or_response_data()) {
        const auto* data = item->response_data();
        if (!data || !data->message_data() || !data->message_data()->msg_att()) continue;
        ImapFetchedItem f;
        bool has_body = false;
        for (const auto* att : data->message_data()->msg_att()->items()) {
          using Att = imap::IMAPParser::msg_att_item;
          if (att->type() == Att::UID && att->unique_id()) {
            f.uid = static_cast<long long>(att->unique_id()->value());
          } else if (att->type() == Att::RFC822_SIZE && att->number()) {
            f.size = static_cast<long long>(att->number()->value());
          } else if (!has_body && att->nstring() &&
                     (att->type() == Att::BODY_SECTION || att->type() == Att::RFC822 ||
                      att->type() == Att::RFC822_HEADER)) {
            f.data = att->nstring()->value();
            has_body = true;
          }
        }
        if (f.uid > 0) out.push_back(std::move(f));
      }
      return out;
    });
  }

  void add_seen(long long uid) override {
    translating([&] { run("UID STORE " + std::to_string(uid) + " +FLAGS (\\Seen)"); });
  }

 private:
  std::unique_ptr<imap::IMAPParser::response> run(const std::string& command) {
    connection_->sendCommand(imap::IMAPCommand::createCommand(command));
    std::unique_ptr<imap::IMAPParser::response> resp(connection_->readResponse());
    const auto* done = resp ? resp->response_done() : nullptr;
    const auto* tagged = done ? done->response_tagged() : nullptr;
    if (!tagged || !tagged->resp_cond_state() ||
        tagged->resp_cond_state()->status() != imap::IMAPParser::resp_cond_state::OK) {
      std::string why =
          tagged && tagged->resp_cond_state() && tagged->resp_cond_state()->resp_text()
              ? tagged->resp_cond_state()->resp_text()->text()
              : "no answer";
      throw std::runtime_error(command.substr(0, command.find(' ', 4)) + " failed: " + why);
    }
    return resp;
  }

  vmime::shared_ptr<vmime::net::session> session_;
  vmime::shared_ptr<vmime::net::store> store_;
  vmime::shared_ptr<imap::IMAPConnection> connection_;
  unsigned long uid_validity_ = 0;
};

}  // namespace

std::unique_ptr<domains::hr::mail::ImapLink> open_vmime_imap(const MailEndpoint& e,
                                                              const std::string& folder) {
  return translating(
      [&]() -> std::unique_ptr<domains::hr::mail::ImapLink> { return std::make_unique<VmimeImap>(e, folder); });
}

}  // namespace korvana::mail_transport
