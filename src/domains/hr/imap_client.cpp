/*
 * Reads a mailbox over IMAP and turns the mails worth keeping into structured records. ImapSession
 * holds one connection and selects the folder in its constructor, so its other methods can rely on
 * a selected mailbox. Both scans work in two passes: the headers of many mails pick the
 * candidates, then only those are fetched whole, parsed and examined again. The resume scan also
 * saves attachments or a body document in a folder tied to the mailbox's UIDVALIDITY. A mail that
 * cannot be fetched or parsed is skipped, while a missing configuration or a failed connect,
 * SELECT or SEARCH throws.
 */
#include "src/domains/hr/imap_client.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vmime/net/imap/IMAPCommand.hpp>
#include <vmime/net/imap/IMAPConnection.hpp>
#include <vmime/net/imap/IMAPFolder.hpp>
#include <vmime/net/imap/IMAPParser.hpp>
#include <vmime/net/imap/IMAPStore.hpp>
#include <vmime/net/imap/IMAPUtils.hpp>

#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/mail_mime.hpp"
#include "src/domains/hr/mail_net.hpp"
#include "src/domains/hr/mail_rules.hpp"
#include "src/domains/hr/mail_settings.hpp"
#include "src/paths/paths.hpp"
#include "src/paths/private_files.hpp"

namespace korvana::domains::hr::mail {
namespace fs = std::filesystem;
namespace {

// UIDs per FETCH command when only header fields are asked for: 250 mails take five commands, four
// of 60 and one of 10.
constexpr size_t kImapHeaderChunk = 60;
constexpr size_t kImapMessageChunk = 30;
constexpr int kImapTimeoutSeconds = 60;
// The reply scan looks at the headers of at most this many of the newest mails; the resume scan
// takes its limit from the settings instead.
constexpr size_t kImapReplyScanLimit = 800;

std::shared_ptr<spdlog::logger> imap_log() { return core::logger("src.domains.hr.imap_client"); }

struct ImapFetched {
  // 0 means that the reply named no UID; fetch drops such entries.
  long long uid = 0;
  std::string data;  // the header block or the whole message
};

// One IMAP session: TLS on connect, LOGIN, SELECT; raw UID commands for what
// vmime's folder API does not offer (SEARCH SINCE, peek fetches by UID).
class ImapSession {
 public:
  explicit ImapSession(const ImapSettings& s) {
    session_ = detail::new_mail_session();
    store_ = session_->getStore(vmime::utility::url("imaps", s.host, s.port));
    // Credentials, the SASL choice and the TLS and timeout setup must be in place before connect,
    // which uses them to open the connection and log in.
    store_->setProperty("auth.username", s.user);
    store_->setProperty("auth.password", s.password);
    store_->setProperty("options.sasl", false);
    detail::secure_mail_service(*store_, kImapTimeoutSeconds);
    store_->connect();
    connection_ = vmime::dynamicCast<vmime::net::imap::IMAPStore>(store_)->getConnection();
    // SELECT on the store's own connection (vmime's folders open another).
    namespace imap = vmime::net::imap;
    // IMAP mailbox names travel in modified UTF-7. Quoting then keeps a name with spaces together
    // as one argument of SELECT.
    auto mailbox = imap::IMAPUtils::quoteString(imap::IMAPUtils::toModifiedUTF7(
        '/',
        vmime::net::folder::path::component(s.folder, vmime::charset(vmime::charsets::UTF_8))));
    auto resp = run("SELECT " + mailbox);
    // UIDVALIDITY comes as a response code inside one of several untagged replies to SELECT. The
    // others, such as FLAGS or EXISTS, lack some of these parts, hence the null test at each step.
    // If the server sends no such code, the value stays 0.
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

  // Destructors are noexcept by default, so an exception escaping from disconnect would terminate
  // the process.
  ~ImapSession() {
    try {
      if (store_ && store_->isConnected()) store_->disconnect();
    } catch (const std::exception&) {
      // Leaving a session that already failed: nothing left to release.
    }
  }

  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  unsigned long uid_validity() const { return uid_validity_; }

  // The date goes into the command unchanged and must already have IMAP's day-month-year form with
  // an English month abbreviation. SINCE compares the server's internal date of a mail, not its
  // Date header.
  std::vector<long long> search_since(const std::string& imap_date) {
    std::vector<long long> uids;
    auto resp = run("UID SEARCH SINCE " + imap_date);
    for (const auto* item : resp->continue_req_or_response_data()) {
      const auto* data = item->response_data();
      if (!data || !data->mailbox_data()) continue;
      if (data->mailbox_data()->type() != vmime::net::imap::IMAPParser::mailbox_data::SEARCH)
        continue;
      for (const auto* n : data->mailbox_data()->search_nz_number_list())
        uids.push_back(static_cast<long long>(n->value()));
    }
    // Ascending order is a promise to imap_newest, which keeps the tail of the list. The results
    // of several SEARCH replies are merged and duplicates removed.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
  }

  // UID FETCH of `items`; the response order is kept.
  std::vector<ImapFetched> fetch(const std::vector<long long>& uids, const std::string& items) {
    // The list must not be empty, since UID FETCH needs at least one id. imap_fetch_chunked keeps
    // to this: its loop does not run for an empty list.
    std::vector<std::string> ids;
    for (long long u : uids) ids.push_back(std::to_string(u));
    auto resp = run("UID FETCH " + core::join(ids, ",") + " (UID " + items + ")");
    std::vector<ImapFetched> out;
    for (const auto* item : resp->continue_req_or_response_data()) {
      const auto* data = item->response_data();
      // A server may slip other untagged data, such as a new message count, between the FETCH
      // replies; those are passed over.
      if (!data || !data->message_data() || !data->message_data()->msg_att()) continue;
      ImapFetched f;
      // The attributes may come in any order, so the UID can follow the body. Only the first
      // body-like attribute is taken.
      bool has_body = false;
      for (const auto* att : data->message_data()->msg_att()->items()) {
        using Att = vmime::net::imap::IMAPParser::msg_att_item;
        if (att->type() == Att::UID && att->unique_id()) {
          f.uid = static_cast<long long>(att->unique_id()->value());
        } else if (!has_body && att->nstring() &&
                   (att->type() == Att::BODY_SECTION || att->type() == Att::RFC822 ||
                    att->type() == Att::RFC822_HEADER)) {
          f.data = att->nstring()->value();
          has_body = true;
        }
      }
      // An unrequested FETCH reply, for instance one that reports changed flags, may carry no UID
      // and cannot be matched to a mail.
      if (f.uid > 0) out.push_back(std::move(f));
    }
    return out;
  }

  // +FLAGS adds \Seen and leaves the other flags as they are. The fetches in both scans use
  // BODY.PEEK, which does not set it, so a mail is marked only through this call.
  void add_seen(long long uid) { run("UID STORE " + std::to_string(uid) + " +FLAGS (\\Seen)"); }

 private:
  // Sends one command and reads its complete response before returning. Anything but a tagged OK
  // becomes an exception, so callers can use the returned data without checking the status. The
  // caller owns the response, and the item pointers it hands out are valid only as long as it
  // lives.
  std::unique_ptr<vmime::net::imap::IMAPParser::response> run(const std::string& command) {
    connection_->sendCommand(vmime::net::imap::IMAPCommand::createCommand(command));
    std::unique_ptr<vmime::net::imap::IMAPParser::response> resp(connection_->readResponse());
    const auto* done = resp ? resp->response_done() : nullptr;
    const auto* tagged = done ? done->response_tagged() : nullptr;
    if (!tagged || !tagged->resp_cond_state() ||
        tagged->resp_cond_state()->status() != vmime::net::imap::IMAPParser::resp_cond_state::OK) {
      std::string why =
          tagged && tagged->resp_cond_state() && tagged->resp_cond_state()->resp_text()
              ? tagged->resp_cond_state()->resp_text()->text()
              : "no answer";
      // The search for a space starts at index 4, past the one after "UID", so the message names
      // the command without its arguments: "UID FETCH 4,5 (...)" gives "UID FETCH", and "SELECT
      // ..." gives "SELECT".
      throw std::runtime_error(command.substr(0, command.find(' ', 4)) + " failed: " + why);
    }
    return resp;
  }

  vmime::shared_ptr<vmime::net::session> session_;
  vmime::shared_ptr<vmime::net::store> store_;
  vmime::shared_ptr<vmime::net::imap::IMAPConnection> connection_;
  unsigned long uid_validity_ = 0;
};

// The parsed whole message of a fetch; nothing when it came back empty, and
// a warning too when it is malformed.
std::optional<ParsedMail> imap_parse_fetched(const ImapFetched& f) {
  if (f.data.empty()) return std::nullopt;
  try {
    return parse_mail(f.data);
  } catch (const std::exception& e) {
    imap_log()->warn("[imap] skipping malformed mail UID {}: {}", f.uid, e.what());
    return std::nullopt;
  }
}

// Chunked fetch: a failing chunk is fetched one UID at a time; a UID that
// fails alone is skipped as a malformed mail.
std::vector<ImapFetched> imap_fetch_chunked(ImapSession& session,
                                            const std::vector<long long>& uids, size_t chunk,
                                            const std::string& items) {
  std::vector<ImapFetched> out;
  // With a chunk of 30, 70 UIDs are taken as 0-29, 30-59 and 60-69; std::min keeps the last range
  // inside the list.
  for (size_t i = 0; i < uids.size(); i += chunk) {
    std::vector<long long> part(uids.begin() + i, uids.begin() + std::min(uids.size(), i + chunk));
    try {
      // Results move to the output only once the whole chunk has succeeded. A failed chunk has
      // therefore added nothing, and the retries one by one cannot produce duplicates.
      auto got = session.fetch(part, items);
      std::move(got.begin(), got.end(), std::back_inserter(out));
      continue;
    } catch (const std::exception& e) {
      imap_log()->warn("[imap] fetch {} chunk of {} failed: {}; fetching one by one", items,
                       part.size(), e.what());
    }
    for (long long uid : part) {
      try {
        auto got = session.fetch({uid}, items);
        std::move(got.begin(), got.end(), std::back_inserter(out));
      } catch (const std::exception& e) {
        imap_log()->warn("[imap] skipping malformed mail UID {}: {}", uid, e.what());
      }
    }
  }
  return out;
}

// Expects ascending UIDs, where a higher UID is a later arrival in the mailbox: {3, 5, 8, 9} with
// a limit of 2 leaves {8, 9}. A list within the limit comes back unchanged.
std::vector<long long> imap_newest(std::vector<long long> uids, size_t limit) {
  if (uids.size() > limit) uids.erase(uids.begin(), uids.end() - static_cast<long>(limit));
  return uids;
}

std::string imap_read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes through a temporary file, so a reader never sees half a file.
// Candidates' files: the owner's only.
void imap_write_file(const fs::path& p, const std::string& bytes) { paths::write_private_file(p, bytes); }

// The file at `p` holds `bytes`: an identical file is reused, anything else
// is (re)written.
void imap_store_bytes(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  // The size is compared first, so the content is read only when the lengths agree. With the
  // error_code overloads a file that does not exist yet is no error and simply leads to the write.
  if (fs::is_regular_file(p, ec) && fs::file_size(p, ec) == bytes.size() &&
      imap_read_file(p) == bytes)
    return;
  imap_write_file(p, bytes);
}

// The folder of one mailbox generation.
fs::path imap_message_folder(const ImapSettings& s, unsigned long uid_validity) {
  // Everything except word characters, dots and hyphens becomes an underscore, so a slash in a
  // folder name cannot open another directory level: "HR/In box" becomes "HR_In_box".
  static const core::Regex unsafe("[^\\w.\\-]");
  ResumeFolder base = resume_save_folder();
  fs::path dir = base.path;
  // A base folder shared between tenants gets a subfolder for the current tenant, which keeps
  // their files apart.
  if (base.shared) dir /= unsafe.replace_all(context::current_tenant(), "_");
  // A UID identifies a mail only together with the mailbox's UIDVALIDITY. When the server changes
  // that value, the same UID may stand for another mail, and the new folder keeps its files from
  // mixing with the old ones.
  dir /= unsafe.replace_all(s.user + "_" + s.folder, "_") + "_" + std::to_string(uid_validity);
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> imap_save_attachments(const ParsedMail& mail, long long uid,
                                               const fs::path& dir) {
  std::vector<std::string> saved;
  for (const auto& leaf : mail.leaves) {
    // Only named parts whose name passes the resume test are kept; an empty payload leaves no file
    // behind.
    if (leaf.filename.empty() || !is_resume_file_name(leaf.filename)) continue;
    if (leaf.payload.empty()) continue;
    // The UID prefix keeps equal file names from different mails apart.
    fs::path p = dir / (std::to_string(uid) + "_" + safe_attachment_name(leaf.filename));
    imap_store_bytes(p, leaf.payload);
    saved.push_back(p.string());
  }
  return saved;
}

std::optional<std::string> imap_save_body_document(const std::string& body, long long uid,
                                                   const std::optional<std::string>& name,
                                                   const fs::path& dir) {
  std::string text(core::trim(body));
  // Counted in characters, not bytes: 20 Chinese characters take 60 bytes in UTF-8 but are still
  // too short.
  if (core::utf8_length(text) < 50) return std::nullopt;
  static const core::Regex digits("^\\d+$");
  // The caller passes the UID as the name when the subject yields none, so a name made only of
  // digits does not count as a real one. In that case the body itself must read like an
  // application.
  bool real_name = name && !name->empty() && !digits.contains(*name);
  if (!real_name && !matches_body_apply(text)) return std::nullopt;
  fs::path p = dir / body_document_name(uid, name ? *name : std::string());
  try {
    imap_store_bytes(p, body_document_html(text));
  } catch (const std::exception& e) {
    imap_log()->warn("[imap] body document of UID {} not written: {}", uid, e.what());
    // A failed write means no document, so the caller leaves the mail ignored and the scan goes
    // on.
    return std::nullopt;
  }
  return p.string();
}

std::string imap_trimmed(std::string_view s) {
  static const core::Regex edges("^\\s+|\\s+$");
  return edges.replace_all(s, "");
}

}  // namespace

Json ScanCounts::to_json() const {
  return Json{{"boss_forward", boss_forward},
              {"self_apply", self_apply},
              {"total", total},
              {"scanned", scanned},
              {"ignored", ignored}};
}

// Returns the accepted mails together with the counts. Configuration is checked before connecting;
// an empty search result ends the scan with all counts at their starting values.
std::pair<std::vector<ResumeMail>, ScanCounts> fetch_resumes_classified(bool mark_seen) {
  ImapSettings s = read_imap_settings();
  if (!s.configured()) throw MailConfigError(kImapNotConfigured);
  ScanCounts counts;
  std::vector<ResumeMail> mails;

  ImapSession session(s);
  std::vector<long long> uids = session.search_since(s.since_date);
  counts.total = static_cast<int>(uids.size());
  if (uids.empty()) return {mails, counts};
  // total keeps the full number of hits, while scanned is set after the cut: 500 hits with a limit
  // of 200 give total 500 and scanned 200.
  if (uids.size() > static_cast<size_t>(s.scan_limit)) {
    imap_log()->warn(
        "[imap] {} mails since the since-date, scanning only the newest {} (raise MAIL_SCAN_LIMIT "
        "or move RESUME_SINCE_DATE)",
        uids.size(), s.scan_limit);
    uids = imap_newest(std::move(uids), static_cast<size_t>(s.scan_limit));
  }
  counts.scanned = static_cast<int>(uids.size());

  // Pass 1: From and Subject only.
  std::vector<long long> candidates;
  for (const auto& f : imap_fetch_chunked(session, uids, kImapHeaderChunk,
                                          "BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)]")) {
    HeaderFields h = parse_header_block(f.data);
    std::string domain = sender_domain(decode_header_text(header_value(h, "From")));
    std::string subject = decode_header_text(header_value(h, "Subject"));
    // Either test is enough to get a mail fetched whole. This is only a preselection;
    // classify_mail decides in pass 2, when the attachments are known.
    if (domain_has_site_marker(domain, s.markers) || header_prefilter_accepts(subject, domain))
      candidates.push_back(f.uid);
  }
  imap_log()->info("[imap] pass 1: {} of {} headers are resume candidates", candidates.size(),
                   uids.size());

  // Pass 2: whole messages of the candidates.
  fs::path dir = imap_message_folder(s, session.uid_validity());
  for (const auto& f : imap_fetch_chunked(session, candidates, kImapMessageChunk, "BODY.PEEK[]")) {
    auto parsed = imap_parse_fetched(f);
    if (!parsed) continue;
    ParsedMail& mail = *parsed;
    ResumeMail rm;
    rm.uid = f.uid;
    rm.subject = decode_header_text(mail.header("Subject"));
    rm.from_addr = decode_header_text(mail.header("From"));
    std::string domain = sender_domain(mail.header("From"));
    if (auto d = parse_mail_date(mail.header("Date"))) {
      rm.date_iso = d->iso;
      rm.date_utc = d->utc;
      rm.date_known = true;
    } else {
      // Without a parsable Date the time of the scan stands in, and date_known is not set here,
      // which lets a reader tell the two cases apart.
      rm.date_utc = core::now_utc();
      rm.date_iso = core::to_iso(rm.date_utc);
    }
    rm.attachments = imap_save_attachments(mail, f.uid, dir);
    std::vector<std::string> names;
    for (const auto& a : rm.attachments) names.push_back(fs::path(a).filename().string());
    MailClass cls = classify_mail(
        {domain, !rm.attachments.empty(), rm.subject, s.markers, core::join(names, " ")});
    std::optional<std::string> subject_name = extract_candidate_name(rm.subject);
    // Second chance for an application written straight into the mail: still ignored, no saved
    // attachment, personal mail domain and a resume-like subject. If its body can be stored as a
    // document, that file becomes the only attachment and the mail counts as a self application.
    if (cls == MailClass::kIgnored && rm.attachments.empty() && is_personal_mail_domain(domain) &&
        matches_resume_subject(rm.subject)) {
      std::string doc_name = subject_name ? *subject_name : std::to_string(f.uid);
      if (auto doc = imap_save_body_document(body_text_of(mail), f.uid, doc_name, dir)) {
        rm.attachments = {*doc};
        cls = MailClass::kSelfApply;
      }
    }
    // Leaving here, before the counters and the marking, means that ignored mails keep their
    // unread state.
    if (cls == MailClass::kIgnored) continue;
    if (cls == MailClass::kBossForward)
      ++counts.boss_forward;
    else
      ++counts.self_apply;
    if (mark_seen) {
      // A mail that cannot be marked is still returned; only a warning is logged.
      try {
        session.add_seen(f.uid);
      } catch (const std::exception& e) {
        imap_log()->warn("[imap] could not mark UID {} as seen: {}", f.uid, e.what());
      }
    }
    rm.subtype = mail_class_name(cls);
    if (cls == MailClass::kSelfApply)
      rm.body_text = core::utf8_prefix(imap_trimmed(body_text_of(mail)), 4000);
    rm.candidate_name = subject_name;
    mails.push_back(std::move(rm));
  }
  // Everything scanned but not accepted, including mails dropped in pass 1 and those that could
  // not be fetched or parsed: 100 scanned with 7 forwards and 12 self applications give 81.
  counts.ignored = counts.scanned - counts.boss_forward - counts.self_apply;
  return {mails, counts};
}

std::string describe_mail_error(const std::exception& e) {
  if (const auto* ve = dynamic_cast<const vmime::exception*>(&e)) {
    std::string text = ve->what();
    // A vmime exception can wrap the one that caused it; the text of the first such level is
    // added.
    if (ve->other()) text += " (" + std::string(ve->other()->what()) + ")";
    return std::string(ve->name()) + ": " + text;
  }
  if (dynamic_cast<const std::filesystem::filesystem_error*>(&e))
    return std::string("OSError: ") + e.what();
  return std::string("Error: ") + e.what();
}

std::vector<ResumeMail> fetch_new_resumes(bool mark_seen) {
  return fetch_resumes_classified(mark_seen).first;
}

std::vector<CandidateReply> fetch_candidate_replies(
    const std::map<std::string, std::string>& known_emails) {
  ImapSettings s = read_imap_settings();
  // Checked before the empty map, so a missing configuration throws even when there are no known
  // addresses. With a configuration but no addresses, no connection is made.
  if (!s.configured()) throw MailConfigError(kImapNotConfiguredReplies);
  std::vector<CandidateReply> out;
  if (known_emails.empty()) return out;

  ImapSession session(s);
  std::vector<long long> uids =
      imap_newest(session.search_since(s.since_date), kImapReplyScanLimit);
  if (uids.empty()) return out;
  std::vector<long long> matching;
  for (const auto& f : imap_fetch_chunked(
           session, uids, kImapHeaderChunk,
           "BODY.PEEK[HEADER.FIELDS (FROM SUBJECT MESSAGE-ID IN-REPLY-TO DATE REFERENCES "
           "AUTHENTICATION-RESULTS)]")) {
    HeaderFields h = parse_header_block(f.data);
    // The address is lowercased before the lookup, so the keys of known_emails must be lowercase
    // to match.
    std::string addr = core::lower(address_of(decode_header_text(header_value(h, "From"))));
    if (known_emails.count(addr)) matching.push_back(f.uid);
  }
  if (matching.empty()) return out;

  for (const auto& f : imap_fetch_chunked(session, matching, kImapMessageChunk, "BODY.PEEK[]")) {
    auto parsed = imap_parse_fetched(f);
    if (!parsed) continue;
    ParsedMail& mail = *parsed;
    CandidateReply r;
    r.from_email = core::lower(address_of(decode_header_text(mail.header("From"))));
    // The sender is looked up again from the whole message, because data_id is taken from this
    // entry; a message without a known sender is dropped.
    auto known = known_emails.find(r.from_email);
    if (known == known_emails.end()) continue;
    r.data_id = known->second;
    r.subject = decode_header_text(mail.header("Subject"));
    // The quoted mail is removed before the cut, so that it does not use up the 8000 characters
    // meant for the reply itself.
    r.body = core::utf8_prefix(strip_quoted_reply(imap_trimmed(body_text_of(mail))), 8000);
    auto d = parse_mail_date(mail.header("Date"));
    r.date = d ? d->utc : core::now_utc();
    r.message_id = std::string(core::trim(mail.header("Message-ID")));
    r.in_reply_to = std::string(core::trim(mail.header("In-Reply-To")));
    r.references = std::string(core::trim(mail.header("References")));
    // The result is judged against the domain in From and passed on as a flag; a mail that does
    // not pass is still returned.
    r.sender_authenticated = authentication_results_pass(mail.header("Authentication-Results"),
                                                         sender_domain(mail.header("From")));
    r.uid = f.uid;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvana::domains::hr::mail
