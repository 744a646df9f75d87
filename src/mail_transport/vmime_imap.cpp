// IMAP sessions: TLS on connect, LOGIN, SELECT; raw UID commands for what
// vmime's folder API does not offer (SEARCH, peek fetches by UID, the
// receiving time).
#include <algorithm>
#include <cctype>
#include <chrono>
#include <list>
#include <optional>
#include <vmime/net/imap/IMAPCommand.hpp>
#include <vmime/net/imap/IMAPConnection.hpp>
#include <vmime/net/imap/IMAPFolder.hpp>
#include <vmime/net/imap/IMAPParser.hpp>
#include <vmime/net/imap/IMAPStore.hpp>
#include <vmime/net/imap/IMAPUtils.hpp>

#include "src/mail_transport/imap_lines.hpp"
#include "src/mail_transport/vmime_net.hpp"

namespace korvana::mail_transport {
namespace {

namespace imap = vmime::net::imap;
using domains::hr::mail::ImapFetchedItem;
using domains::hr::mail::MailEndpoint;
using domains::hr::mail::MailTransportError;

using domains::hr::mail::ImapInternalDate;

// Most bytes of the answer to one INTERNALDATE fetch (each UID's line,
// `* 3 FETCH (UID 7 INTERNALDATE "16-Dec-2026 06:00:00 +0800")`, is some
// sixty bytes; a fetch asks for 60 UIDs).
constexpr size_t kImapInternalDateAnswerBytes = 1 << 20;

// Most bytes the answer to any other command may bring (the greeting and
// login, SELECT, SEARCH of many UIDs, STORE); a fetch states its own.
constexpr long long kImapCommandAnswerBytes = 16LL << 20;

// The socket counts what arrives under TLS: each record adds its header,
// nonce and tag (some 22 to 29 bytes per record of up to 16 KiB, more for
// smaller records) to what the answer says. A fetch's socket budget adds
// 1/64 of its answer bound for them, so every answer within its bound is
// read whole; the answer's own strings are still held to the bound itself
// (LiteralSink), byte for byte.
constexpr long long tls_allowance(long long answer_bytes) { return answer_bytes / 64 + (4 << 10); }

// Where the strings of one answer go as they are read (vmime's literal
// handler), instead of into the parser's own objects.
//
// Two reasons. vmime leaks the objects of an answer whose reading fails
// part way (a cut at the bound): a string read into them would stay with
// the process for good, while here it is freed with the sink. And a
// string grown by appending doubles its capacity and is copied once more
// into the fetched item; here a string that passes 1 MiB takes, once,
// room for all the answer may still bring (address space only: pages
// count when written), so a mail costs about its own size, moved out
// without a copy.
class LiteralSink : public imap::IMAPParser::literalHandler {
 public:
  // `most`: the bytes one string may bring; past it the answer is cut
  // off as over its bound.
  LiteralSink(const ReceiveBudget& budget, long long most) : budget_(budget), most_(most) {}

  // `comp` is the message attribute the string belongs to (a BODY[...]
  // section), or none (vmime binds a null one): the address is only a key.
  target* targetFor(const imap::IMAPParser::component& comp, const int) override {
    const void* key = &comp;
    for (auto& [k, bytes] : strings_)
      if (k == key) {
        // The parser gave up on an item and reads its string again.
        std::string().swap(bytes);
        return new Target(*this, bytes);
      }
    strings_.emplace_back(key, std::string());
    return new Target(*this, strings_.back().second);
  }

  // A string passed `most`.
  bool over() const { return over_; }

  // The string read for `item`, moved out; none when it had none.
  std::optional<std::string> take(const void* item) {
    for (auto& [k, bytes] : strings_)
      if (k == item) return std::move(bytes);
    return std::nullopt;
  }

 private:
  static constexpr size_t kGrowOnce = 1 << 20;
  // Bytes that may be read before the budget counts them (the TLS
  // record and the parser's buffer already taken from the socket).
  static constexpr size_t kBuffered = 256 << 10;

  class Target : public target {
   public:
    Target(LiteralSink& sink, std::string& bytes) : target(nullptr), sink_(sink), bytes_(bytes) {}
    void putData(const vmime::string& chunk) override {
      const size_t need = bytes_.size() + chunk.size();
      const auto most = static_cast<size_t>(std::max(0LL, sink_.most_));
      if (need > most) {
        sink_.over_ = true;
        std::string().swap(bytes_);
        throw vmime::exceptions::invalid_response("", "string over " + std::to_string(most) +
                                                          " bytes");
      }
      if (need > bytes_.capacity() && need > kGrowOnce)
        bytes_.reserve(std::min(most, need + static_cast<size_t>(sink_.budget_.left()) + kBuffered));
      bytes_ += chunk;
    }

   private:
    LiteralSink& sink_;
    std::string& bytes_;
  };

  const ReceiveBudget& budget_;
  long long most_;
  bool over_ = false;
  // A list, so the strings stay where their targets write while more are
  // added.
  std::list<std::pair<const void*, std::string>> strings_;
};

class VmimeImap : public domains::hr::mail::ImapLink {
 public:
  VmimeImap(const MailEndpoint& e, const std::string& folder)
      : timeout_seconds_(e.timeout_seconds),
        budget_(vmime::make_shared<ReceiveBudget>(kImapCommandAnswerBytes)) {
    session_ = new_session();
    store_ = session_->getStore(vmime::utility::url("imaps", e.host, e.port));
    store_->setProperty("auth.username", e.user);
    store_->setProperty("auth.password", e.password);
    store_->setProperty("options.sasl", false);
    secure_service(*store_, e.ca_file, e.timeout_seconds, e.refuse_internal_hosts, budget_);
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
  bool connected() const override { return store_ && store_->isConnected(); }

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

  std::vector<ImapFetchedItem> fetch(const std::vector<long long>& uids, const std::string& items,
                                     long long max_answer_bytes) override {
    return translating([&] {
      std::string ids;
      for (long long u : uids) ids += (ids.empty() ? "" : ",") + std::to_string(u);
      LiteralSink sink(*budget_, max_answer_bytes);
      auto resp = run("UID FETCH " + ids + " (UID " + items + ")", max_answer_bytes, &sink);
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
          } else if (!has_body && att->type() == Att::BODY_SECTION) {
            // The section asked for (BODY.PEEK[...] is answered as BODY[...]);
            // NIL has no string.
            if (auto bytes = sink.take(static_cast<const imap::IMAPParser::component*>(att))) {
              f.data = std::move(*bytes);
              has_body = true;
            }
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

  // vmime reads an INTERNALDATE as far as its month and then refuses the
  // whole answer (its atom takes the "-" that follows), so this one command
  // is sent and read here, on the session's socket, under a tag of our own:
  // its answer never reaches vmime's parser, which has read nothing past
  // the previous command's completion.
  std::vector<ImapInternalDate> internal_dates(const std::vector<long long>& uids) override {
    return translating([&] {
      std::string ids;
      for (long long u : uids) ids += (ids.empty() ? "" : ",") + std::to_string(u);
      const std::string tag = "kd" + std::to_string(++own_tags_);
      const std::string command = tag + " UID FETCH " + ids + " (UID INTERNALDATE)\r\n";
      auto socket = vmime::constCast<vmime::net::socket>(connection_->getSocket());
      if (!socket) throw std::runtime_error("UID FETCH failed: not connected");
      socket->sendRaw(reinterpret_cast<const vmime::byte_t*>(command.data()), command.size());
      budget_->arm(kImapCommandAnswerBytes);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds_);
      std::vector<ImapInternalDate> out;
      std::string buffer;
      size_t scanned = 0;
      while (true) {
        size_t end;
        while ((end = buffer.find('\n', scanned)) != std::string::npos) {
          std::string line = buffer.substr(scanned, end - scanned);
          scanned = end + 1;
          if (!line.empty() && line.back() == '\r') line.pop_back();
          if (line.rfind(tag + " ", 0) == 0) {
            const std::string state = line.substr(tag.size() + 1);
            if (state.rfind("OK", 0) != 0)
              throw std::runtime_error("UID FETCH failed: " + state.substr(0, 200));
            return out;
          }
          if (auto d = imap_internal_date_of(line)) out.push_back(std::move(*d));
        }
        // Past this the session cannot go on: part of an answer is unread.
        if (buffer.size() > kImapInternalDateAnswerBytes)
          throw MailTransportError("connection_error: INTERNALDATE answer over " +
                                       std::to_string(kImapInternalDateAnswerBytes) + " bytes",
                                   MailTransportError::Kind::kConnection);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0)
          throw MailTransportError("operation_timed_out: Operation timed out.",
                                   MailTransportError::Kind::kTlsOrTimeout);
        if (!socket->waitForRead(static_cast<int>(std::min<long long>(left.count(), 1000))))
          continue;
        std::string chunk;
        socket->receive(chunk);
        if (chunk.empty() && !socket->isConnected())
          throw MailTransportError("connection_error: connection closed",
                                   MailTransportError::Kind::kConnection);
        buffer += chunk;
      }
    });
  }

 private:
  // Sends `command` and reads its whole answer, which may bring at most
  // `max_answer_bytes` (counted on the socket as they arrive, whatever
  // sizes the server states in it; with `sink`, the TLS records' own
  // bytes are allowed on top, and each string is held to the bound as it
  // is read). The strings of the answer go to
  // `sink` when one is given.
  std::unique_ptr<imap::IMAPParser::response> run(const std::string& command,
                                                  long long max_answer_bytes = kImapCommandAnswerBytes,
                                                  LiteralSink* sink = nullptr) {
    budget_->arm(sink ? max_answer_bytes + tls_allowance(max_answer_bytes) : max_answer_bytes);
    std::unique_ptr<imap::IMAPParser::response> resp;
    try {
      connection_->sendCommand(imap::IMAPCommand::createCommand(command));
      resp.reset(connection_->readResponse(sink));
      if (sink && sink->over())
        throw std::runtime_error("a string passed its bound");
    } catch (...) {
      // An answer not read to its end (past its bound, unreadable, cut
      // off) leaves the session unusable: it is closed here, never read
      // on. However the failure surfaced (the TLS layer passes the
      // socket's error on as its own), an answer past its bound is told
      // apart.
      budget_->cut();
      if (budget_->over() || (sink && sink->over()))
        throw MailTransportError("answer_over_bound: " + command.substr(0, command.find(' ', 4)) +
                                     " answer passed " + std::to_string(max_answer_bytes) +
                                     " bytes; connection closed",
                                 MailTransportError::Kind::kOverBound);
      throw;
    }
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

  int timeout_seconds_ = 60;
  vmime::shared_ptr<ReceiveBudget> budget_;
  long long own_tags_ = 0;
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
