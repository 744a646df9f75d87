#include "src/domains/hr/mail/imap_client.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "src/context/tenant.hpp"
#include "src/core/document_bounds.hpp"
#include "src/core/log.hpp"
#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"
#include "src/domains/hr/mail/mime.hpp"
#include "src/domains/hr/mail/rules.hpp"
#include "src/domains/hr/mail/settings.hpp"
#include "src/domains/hr/mail/sync.hpp"
#include "src/domains/hr/mail/transport.hpp"
#include "src/paths/paths.hpp"
#include "src/paths/private_files.hpp"

namespace korvana::domains::hr::mail {
namespace fs = std::filesystem;
namespace {

constexpr size_t kImapHeaderChunk = 60;
constexpr size_t kImapMessageChunk = 30;
constexpr int kImapTimeoutSeconds = 60;
constexpr size_t kImapReplyScanLimit = 800;
// What a fetch's answer may bring beyond the mail bytes it asks for (the
// FETCH lines, UID, sizes, literal headers).
constexpr long long kImapAnswerOverheadBytes = 64 << 10;
// Characters of a self-application's body kept with the mail (and read for
// its greeting).
constexpr size_t kImapBodyKeptChars = 4000;

// What a candidate's reply keeps of its body, in characters, and the most
// bytes of its text part read for them: a character takes at most four
// bytes in the charsets mail uses, the rest is room for an HTML part's
// markup and a blank or quoted start; nothing past it is read or decoded.
constexpr size_t kImapReplyKeptChars = 8000;
constexpr size_t kImapReplyBodyBytes = 1 << 20;

// The most bytes of a self-application's text part that are read: the
// 4,000 characters kept with the mail (read for its greeting, stored with
// the submission, read for the intended position) take at most 16 KB; the
// rest is room for an HTML part's markup and a blank start. Its body
// document, which HR reads, is made of the same start: over 20,000 Chinese
// characters, more than a letter holds. Nothing past it is read or
// decoded, so a body near the mail's bound is never held whole.
constexpr size_t kImapSelfApplyBodyBytes = 64 << 10;

// For an HTML body the bytes above count its text, not its markup: the
// part is read a piece at a time, from where it lies, until its text fills
// them or the part ends, so markup of any size before the letter (a style
// block, an inline picture) is passed over without holding it.

std::shared_ptr<spdlog::logger> imap_log() { return core::logger("src.domains.hr.imap_client"); }

struct ImapFetched {
  long long uid = 0;
  std::string data;     // the header block or the whole message
  long long size = -1;  // the message's size, when asked for
  // The server sent more of it than one mail may hold (whatever size it
  // stated): nothing of it is kept, and the mail is refused.
  bool over_bound = false;
};

std::atomic<long long>& imap_max_message_bytes();

// One IMAP session (transport.hpp): logged in, the folder selected.
class ImapSession {
 public:
  explicit ImapSession(const ImapSettings& s) : settings_(s), link_(open(s)) {
    uid_validity_ = link_->uid_validity();
  }

  unsigned long uid_validity() const { return uid_validity_; }
  long long fetch_budget_bytes() const { return settings_.fetch_budget_bytes; }

  std::vector<long long> search_since(const std::string& imap_date) {
    return link_->search("SINCE " + imap_date);
  }

  // UID FETCH of `items`; the response order is kept. The answer may
  // bring at most `max_answer_bytes`; past it the link is closed and
  // MailTransportError (kOverBound) thrown: reopen() before going on.
  std::vector<ImapFetched> fetch(const std::vector<long long>& uids, const std::string& items,
                                 long long max_answer_bytes) {
    std::vector<ImapFetched> out;
    for (auto& f : link_->fetch(uids, items, max_answer_bytes))
      out.push_back({f.uid, std::move(f.data), f.size});
    return out;
  }

  bool connected() const { return link_->connected(); }

  // A new connection in place of one closed mid-answer; the same folder
  // of the same generation, or the scan cannot go on.
  void reopen() {
    auto fresh = open(settings_);
    link_ = std::move(fresh);
    if (link_->uid_validity() != uid_validity_)
      throw MailTransportError("connection_error: the folder changed while it was read",
                               MailTransportError::Kind::kConnection);
  }

  void add_seen(long long uid) { link_->add_seen(uid); }

  std::vector<ImapInternalDate> internal_dates(const std::vector<long long>& uids) {
    return link_->internal_dates(uids);
  }

 private:
  static std::unique_ptr<ImapLink> open(const ImapSettings& s) {
    return open_imap(
        {s.host, s.port, s.user, s.password, mail_trust_source(), kImapTimeoutSeconds, true},
        s.folder);
  }

  ImapSettings settings_;
  std::unique_ptr<ImapLink> link_;
  unsigned long uid_validity_ = 0;
};

void imap_write_file(const fs::path& p, const std::string& bytes);

// Where refused messages of one mailbox generation are remembered.
fs::path imap_refused_folder(const fs::path& message_folder) { return message_folder / ".refused"; }

// Remembers that the message `uid` is refused, with the reason.
void imap_remember_refusal(const fs::path& message_folder, long long uid, const std::string& why) {
  try {
    fs::path dir = imap_refused_folder(message_folder);
    fs::create_directories(dir);
    imap_write_file(dir / std::to_string(uid), why + "\n");
  } catch (const std::exception& w) {
    imap_log()->warn("[imap] refusal of UID {} not remembered: {}", uid, w.what());
  }
}

std::atomic<long long>& imap_max_message_bytes() {
  static std::atomic<long long> bytes{kMailMaxMessageBytes};
  return bytes;
}

// Why a mail the server sent more of than the bound is refused.
std::string imap_over_bound_reason(long long stated) {
  return "message over the bound of " + std::to_string(imap_max_message_bytes().load()) +
         " bytes (more arrived than the " +
         (stated >= 0 ? std::to_string(stated) + " bytes" : std::string("size")) +
         " the server stated)";
}

// Refuses a mail whose bytes passed the bound as they arrived: counted,
// logged and remembered, like a mail stated over it.
void imap_refuse_over_bound(const fs::path& message_folder, const ImapFetched& f, int& refused) {
  ++refused;
  const std::string why = imap_over_bound_reason(f.size);
  imap_log()->error("[imap] refusing mail UID {}: {}", f.uid, why);
  imap_remember_refusal(message_folder, f.uid, why);
}

bool imap_was_refused(const fs::path& message_folder, long long uid) {
  std::error_code ec;
  return fs::exists(imap_refused_folder(message_folder) / std::to_string(uid), ec);
}

// The UIDs not refused before; logs how many were left out.
std::vector<long long> imap_without_refused(std::vector<long long> uids,
                                            const fs::path& message_folder) {
  auto kept = std::remove_if(uids.begin(), uids.end(),
                             [&](long long uid) { return imap_was_refused(message_folder, uid); });
  if (kept != uids.end())
    imap_log()->info("[imap] {} mails refused by an earlier scan left out",
                     std::distance(kept, uids.end()));
  uids.erase(kept, uids.end());
  return uids;
}

// Reads of a mail that failed for reasons outside it (.unread/<UID> holds
// the count); at this many it is remembered as refused, so a mail that
// always draws the OOM killer does not cost every sync. A failure that
// measured the machine (no reader free, a wall clock passed while the
// reader used little CPU) is no such try: it never counts, and never
// refuses a mail.
constexpr int kImapUnreadTries = 3;

// The parsed whole message of a fetch; nothing when it came back empty or
// is malformed (a warning), past the parser's bounds (an error line, the
// UID remembered, `refused` counted) or not read this time (a warning,
// `unread` counted; a try counted beside the refusals unless the machine
// was busy, the third such try remembered as a refusal).
//
// Every mail read passes here: its bytes are handed to the reader and
// freed (`f.data` is left empty) before the reader's answer is read, and
// the answer's payloads stay in a file of the mailbox folder until they are
// copied to their own files, so one mail costs the program about its own
// size once.
std::optional<ParsedMail> imap_parse_fetched(ImapFetched& f, const fs::path& message_folder,
                                             int& refused, int& unread) {
  if (f.over_bound) {
    imap_refuse_over_bound(message_folder, f, refused);
    return std::nullopt;
  }
  if (f.data.empty()) return std::nullopt;
  const size_t bytes = f.data.size();
  auto remember = [&](const std::string& why) { imap_remember_refusal(message_folder, f.uid, why); };
  const fs::path unread_file = message_folder / ".unread" / std::to_string(f.uid);
  try {
    ParsedMail mail = parse_mail(std::move(f.data), message_folder);
    std::error_code ec;
    fs::remove(unread_file, ec);  // read at last: a later failure counts from 1
    return mail;
  } catch (const MailRefused& e) {
    ++refused;
    imap_log()->error("[imap] refusing mail UID {} ({} bytes): {}", f.uid, bytes, e.what());
    remember(e.what());
    return std::nullopt;
  } catch (const MailUnread& e) {
    ++unread;
    if (e.busy()) {
      imap_log()->warn("[imap] mail UID {} not read (machine busy, not counted as a try), "
                       "tried again at the next sync: {}",
                       f.uid, e.what());
      return std::nullopt;
    }
    int tries = 1;
    try {
      std::ifstream in(unread_file);
      int before = 0;
      if (in >> before && before > 0) tries = before + 1;
      fs::create_directories(unread_file.parent_path());
      std::ofstream(unread_file, std::ios::trunc) << tries << "\n";
    } catch (const std::exception& w) {
      imap_log()->warn("[imap] failed read of UID {} not counted: {}", f.uid, w.what());
    }
    if (tries >= kImapUnreadTries) {
      --unread;
      ++refused;
      imap_log()->error("[imap] refusing mail UID {} ({} bytes) after {} failed reads: {}", f.uid,
                        bytes, tries, e.what());
      remember(std::to_string(tries) + " failed reads, the last: " + e.what());
      return std::nullopt;
    }
    imap_log()->warn("[imap] mail UID {} not read ({} of {} tries), tried again at the next sync: {}",
                     f.uid, tries, kImapUnreadTries, e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    imap_log()->warn("[imap] skipping malformed mail UID {}: {}", f.uid, e.what());
    return std::nullopt;
  }
}

// A failure of the session itself (the connection closed, reset or timed
// out), not of one message: it ends the scan, and the caller reports it.
bool imap_session_lost(const std::exception& e) {
  const auto* t = dynamic_cast<const MailTransportError*>(&e);
  return t && (t->kind() == MailTransportError::Kind::kConnection ||
               t->kind() == MailTransportError::Kind::kConnectFailed ||
               t->kind() == MailTransportError::Kind::kTlsOrTimeout);
}

bool imap_over_bound(const std::exception& e) {
  const auto* t = dynamic_cast<const MailTransportError*>(&e);
  return t && t->kind() == MailTransportError::Kind::kOverBound;
}

// The mails of a scan, fetched a chunk at a time as they are taken: what
// the scan holds at once is one answer (and the mail in hand), however
// many mails it reads, since a taken mail's bytes are freed when the next
// is asked for. A failing chunk is fetched one UID at a time; a UID that
// fails alone is skipped as a malformed mail. A lost session is no bad
// message: it passes to the caller.
//
// The bound on one mail counts the bytes as they arrive, whatever size
// the server stated: one UID's answer may bring the mail bound (and the
// answer's own lines), a chunk's the smaller of the fetch budget and that
// bound. An answer past its bound is cut off there (the connection
// closed, a new one opened); a chunk is then fetched one UID at a time,
// and a UID past the bound alone comes back `over_bound`, as does one
// whose bytes, though in its chunk's bound, pass the mail bound. An
// answer that could not be read to its end (unreadable) closes its
// connection too: the rest is fetched on a new one.
//
//   ImapFetchStream fetched(session, uids, 30, "BODY.PEEK[]");
//   for (ImapFetched f; fetched.next(f);) use(f);
class ImapFetchStream {
 public:
  // `parts`: the UIDs of each chunk, fetched in this order.
  ImapFetchStream(ImapSession& session, std::vector<std::vector<long long>> parts,
                  std::string items)
      : session_(session), parts_(std::move(parts)), items_(std::move(items)) {
    max_message_ = imap_max_message_bytes().load();
    one_answer_ = max_message_ + kImapAnswerOverheadBytes;
    chunk_answer_ = std::min(session.fetch_budget_bytes(), max_message_) + kImapAnswerOverheadBytes;
  }
  // `uids` in chunks of `chunk`.
  ImapFetchStream(ImapSession& session, const std::vector<long long>& uids, size_t chunk,
                  std::string items)
      : ImapFetchStream(session, split(uids, chunk), std::move(items)) {}
  ImapFetchStream(const ImapFetchStream&) = delete;
  ImapFetchStream& operator=(const ImapFetchStream&) = delete;

  // The bytes of a cut answer were freed at the cut, but the allocator
  // may keep pages it grew to for them: they go back to the system here,
  // once per scan that cut one, so repeated syncs against a server that
  // lies about its sizes do not pile them up.
  ~ImapFetchStream() {
    if (cut_) ::malloc_trim(0);
  }

  // The next mail into `f` (what `f` held is freed first); false when
  // every UID was asked for.
  bool next(ImapFetched& f) {
    f = ImapFetched();
    while (ready_.empty()) {
      if (!one_by_one_.empty()) {
        const long long uid = one_by_one_.front();
        one_by_one_.pop_front();
        try {
          take(session_.fetch({uid}, items_, one_answer_));
        } catch (const std::exception& e) {
          if (imap_session_lost(e)) throw;
          if (!session_.connected()) session_.reopen();
          if (imap_over_bound(e)) {
            refused(uid);
            continue;
          }
          imap_log()->warn("[imap] skipping malformed mail UID {}: {}", uid, e.what());
        }
        continue;
      }
      if (next_part_ >= parts_.size()) return false;
      const std::vector<long long> part = std::move(parts_[next_part_++]);
      if (part.empty()) continue;
      try {
        take(session_.fetch(part, items_, part.size() == 1 ? one_answer_ : chunk_answer_));
        continue;
      } catch (const std::exception& e) {
        if (imap_session_lost(e)) throw;
        imap_log()->warn("[imap] fetch {} chunk of {} failed: {}; fetching one by one", items_,
                         part.size(), e.what());
        if (!session_.connected()) session_.reopen();
        if (imap_over_bound(e) && part.size() == 1) {
          refused(part[0]);
          continue;
        }
        if (imap_over_bound(e)) cut_ = true;
      }
      one_by_one_.assign(part.begin(), part.end());
    }
    f = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }

 private:
  static std::vector<std::vector<long long>> split(const std::vector<long long>& uids,
                                                   size_t chunk) {
    std::vector<std::vector<long long>> parts;
    for (size_t i = 0; i < uids.size(); i += chunk)
      parts.emplace_back(uids.begin() + static_cast<long>(i),
                         uids.begin() + static_cast<long>(std::min(uids.size(), i + chunk)));
    return parts;
  }

  void take(std::vector<ImapFetched> got) {
    for (auto& f : got) {
      if (static_cast<long long>(f.data.size()) > max_message_) {
        f.over_bound = true;
        std::string().swap(f.data);
      }
      ready_.push_back(std::move(f));
    }
  }

  void refused(long long uid) {
    cut_ = true;
    ImapFetched f;
    f.uid = uid;
    f.over_bound = true;
    ready_.push_back(std::move(f));
  }

  ImapSession& session_;
  std::vector<std::vector<long long>> parts_;
  std::string items_;
  long long max_message_ = 0, one_answer_ = 0, chunk_answer_ = 0;
  size_t next_part_ = 0;
  std::deque<long long> one_by_one_;
  std::deque<ImapFetched> ready_;
  bool cut_ = false;
};

std::vector<long long> imap_newest(std::vector<long long> uids, size_t limit) {
  if (uids.size() > limit) uids.erase(uids.begin(), uids.end() - static_cast<long>(limit));
  return uids;
}

// Writes through a temporary file, so a reader never sees half a file.
// Candidates' files: the owner's only.
void imap_write_file(const fs::path& p, const std::string& bytes) { paths::write_private_file(p, bytes); }

// Writes `bytes` at `p` unless a file of that name exists: that one is
// taken as already saved, neither rewritten nor read again.
void imap_store_bytes(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  if (fs::exists(p, ec)) return;
  imap_write_file(p, bytes);
}

// The same for a part's payload, copied from the reader's answer a piece
// at a time.
void imap_store_leaf(const fs::path& p, const MimeLeaf& leaf) {
  std::error_code ec;
  if (fs::exists(p, ec)) return;
  save_leaf_payload(leaf, p);
}

// The folder of one mailbox generation.
fs::path imap_message_folder(const ImapSettings& s, unsigned long uid_validity) {
  static const core::Regex unsafe("[^\\w.\\-]");
  ResumeFolder base = resume_save_folder();
  fs::path dir = base.path;
  const std::string tenant = context::current_tenant();
  if (base.shared) dir /= unsafe.replace_all(tenant, "_");
  dir /= mailbox_folder_name({s.host, s.user, s.folder, uid_validity}, tenant);
  fs::create_directories(dir);
  return dir;
}

// The mail's resume files written to `dir`, at most `max_files` of them;
// `skipped` counts those past it, which are not written.
std::vector<std::string> imap_save_attachments(const ParsedMail& mail, long long uid,
                                               const fs::path& dir, int max_files,
                                               int& skipped) {
  std::vector<std::string> saved;
  std::vector<std::string> names;  // safe names used so far in this mail
  int position = 0;                // among the mail's resume parts
  skipped = 0;
  for (const auto& leaf : mail.leaves) {
    if (leaf.filename.empty() || !is_resume_file_name(leaf.filename)) continue;
    if (leaf_payload_size(leaf) == 0) continue;
    ++position;
    if (static_cast<int>(saved.size()) >= max_files) {
      ++skipped;
      continue;
    }
    // The safe name cut to a file name's bounds; a second part of the same
    // name gets its position among the mail's resume parts, so every scan
    // of this mail names its files alike.
    std::string name = core::clean_file_name(safe_attachment_name(leaf.filename));
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      const size_t dot = name.rfind('.');
      const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
      const std::string stem = name.substr(0, name.size() - ext.size());
      const std::string suffix = "_" + std::to_string(position);
      name = core::utf8_prefix(stem, 50 - suffix.size()) + suffix + ext;
    }
    names.push_back(name);
    fs::path p = dir / (std::to_string(uid) + "_" + name);
    try {
      imap_store_leaf(p, leaf);
    } catch (const std::exception& e) {
      // The log keeps the path; the mail's other files and the other mails
      // go on.
      imap_log()->error("[imap] UID {}: resume file {} not written ({}): {}", uid, name,
                        p.string(), e.what());
      continue;
    }
    saved.push_back(p.string());
  }
  return saved;
}

std::optional<std::string> imap_save_body_document(const std::string& body, long long uid,
                                                   const std::optional<std::string>& name,
                                                   const fs::path& dir) {
  std::string text(core::trim(body));
  if (core::utf8_length(text) < 50) return std::nullopt;
  static const core::Regex digits("^\\d+$");
  bool real_name = name && !name->empty() && !digits.contains(*name);
  // The greeting and the post applied for open a letter: the pattern reads
  // as much of the body as is kept with the mail, not a body of any size.
  if (!real_name && !matches_body_apply(core::utf8_prefix(text, kImapBodyKeptChars)))
    return std::nullopt;
  fs::path p = dir / body_document_name(uid, name ? *name : std::string());
  try {
    imap_store_bytes(p, body_document_html(text));
  } catch (const std::exception& e) {
    imap_log()->warn("[imap] body document of UID {} not written: {}", uid, e.what());
    return std::nullopt;
  }
  return p.string();
}

std::string imap_trimmed(std::string_view s) {
  return std::string(core::trim_unicode(s));
}

}  // namespace

void set_mail_max_message_bytes_for_tests(long long bytes) {
  imap_max_message_bytes() = bytes > 0 ? bytes : kMailMaxMessageBytes;
}

Json ScanCounts::to_json() const {
  return Json{{"boss_forward", boss_forward},
              {"self_apply", self_apply},
              {"total", total},
              {"scanned", scanned},
              {"ignored", ignored},
              {"attachments_skipped", attachments_skipped}};
}

std::pair<std::vector<ResumeMail>, ScanCounts> fetch_resumes_classified(bool mark_seen) {
  ImapSettings s = read_imap_settings();
  if (!s.configured())
    throw MailConfigError(mailbox_per_company() ? kImapNotConfiguredCompany : kImapNotConfigured);
  ScanCounts counts;
  std::vector<ResumeMail> mails;

  if (const auto unusable = unusable_site_markers(s.markers); !unusable.empty())
    imap_log()->warn(
        "[imap] BOSS_MAIL_FROM markers without a dot match no sender and are not used: {}",
        core::join(unusable, ", "));
  ImapSession session(s);
  std::vector<long long> uids = session.search_since(s.since_date);
  counts.total = static_cast<int>(uids.size());
  if (uids.empty()) return {mails, counts};
  if (uids.size() > static_cast<size_t>(s.scan_limit)) {
    imap_log()->warn(
        "[imap] {} mails since the since-date, scanning only the newest {} (raise MAIL_SCAN_LIMIT "
        "or move RESUME_SINCE_DATE)",
        uids.size(), s.scan_limit);
    uids = imap_newest(std::move(uids), static_cast<size_t>(s.scan_limit));
  }
  counts.scanned = static_cast<int>(uids.size());

  // A mail refused before is not asked for again, not even its headers.
  fs::path dir = imap_message_folder(s, session.uid_validity());
  const size_t before_refused = uids.size();
  uids = imap_without_refused(std::move(uids), dir);
  counts.refused_before = static_cast<int>(before_refused - uids.size());

  // Pass 1: From and Subject only, and each message's size.
  std::vector<long long> candidates;
  std::map<long long, long long> sizes;
  ImapFetchStream headers(session, uids, kImapHeaderChunk,
                          "BODY.PEEK[HEADER.FIELDS (FROM SUBJECT)] RFC822.SIZE");
  for (ImapFetched f; headers.next(f);) {
    if (f.over_bound) {
      imap_refuse_over_bound(dir, f, counts.refused);
      continue;
    }
    sizes[f.uid] = f.size;
    HeaderFields h = parse_header_block(f.data);
    try {
      const auto sender = mail_sender(h);
      const std::string domain = sender ? sender->domain : std::string();
      std::string subject = decode_header_text(header_value(h, "Subject"));
      if (domain_has_site_marker(domain, s.markers) || header_prefilter_accepts(subject, domain))
        candidates.push_back(f.uid);
    } catch (const core::RegexLimitError& e) {
      // Undecided on its headers: the whole message decides (or is left
      // unread for the next sync).
      imap_log()->warn("[imap] UID {} headers undecided: {}", f.uid, e.log_text());
      candidates.push_back(f.uid);
    }
  }
  imap_log()->info("[imap] pass 1: {} of {} headers are resume candidates", candidates.size(),
                   uids.size());

  // Pass 2: whole messages of the candidates.
  // A mail larger than the reader can take is refused on its stated size,
  // before its bytes are fetched.
  const long long max_message = imap_max_message_bytes().load();
  std::erase_if(candidates, [&](long long uid) {
    const long long size = sizes[uid];
    if (size <= max_message) return false;
    ++counts.refused;
    const std::string why = "message of " + std::to_string(size) + " bytes is over the bound of " +
                            std::to_string(max_message) + " bytes";
    imap_log()->error("[imap] refusing mail UID {}: {}", uid, why);
    imap_remember_refusal(dir, uid, why);
    return true;
  });
  // When the server received each candidate (its INTERNALDATE): the order
  // of a person's mails follows it, never a Date the sender wrote. A server
  // that does not answer leaves the order to the UIDs.
  std::map<long long, core::Timestamp> received;
  for (size_t from = 0; from < candidates.size(); from += kImapHeaderChunk) {
    const std::vector<long long> chunk_uids(
        candidates.begin() + static_cast<long>(from),
        candidates.begin() + static_cast<long>(std::min(candidates.size(), from + kImapHeaderChunk)));
    try {
      for (const ImapInternalDate& d : session.internal_dates(chunk_uids))
        if (auto t = parse_internal_date(d.text)) received[d.uid] = *t;
    } catch (const std::exception& e) {
      if (imap_session_lost(e)) throw;
      imap_log()->warn("[imap] receiving times of {} mails not read: {}", chunk_uids.size(),
                       e.what());
    }
  }
  // Each mail is parsed and its files saved as it is taken, before the
  // next answer is asked for: memory follows one answer, not the whole
  // scan. A chunk holds at most 30 messages and, by the sizes of pass 1,
  // at most the fetch budget (a larger message goes alone); its answer may
  // bring no more than that budget, whatever the sizes said.
  std::vector<std::vector<long long>> parts;
  for (size_t from = 0; from < candidates.size();) {
    size_t end = from;
    long long bytes = 0;
    while (end < candidates.size() && end - from < kImapMessageChunk) {
      const long long size = std::max(0LL, sizes[candidates[end]]);
      if (end > from && bytes + size > s.fetch_budget_bytes) break;
      bytes += size;
      ++end;
    }
    parts.emplace_back(candidates.begin() + static_cast<long>(from),
                       candidates.begin() + static_cast<long>(end));
    from = end;
  }
  ImapFetchStream messages(session, std::move(parts), "BODY.PEEK[]");
  for (ImapFetched f; messages.next(f);) {
    auto parsed = imap_parse_fetched(f, dir, counts.refused, counts.unread);
    if (!parsed) continue;
    // A pattern that could not decide on this mail's text (PCRE2 gave up)
    // leaves the mail unread for the next sync, like a reader that failed.
    try {
      ParsedMail& mail = *parsed;
      ResumeMail rm;
      rm.uid = f.uid;
      rm.uid_validity = session.uid_validity();
      rm.mailbox = {s.host, s.user, s.folder, rm.uid_validity};
      if (auto r = received.find(f.uid); r != received.end()) rm.received_utc = r->second;
      rm.subject = decode_header_text(mail.header("Subject"));
      rm.from_addr = decode_header_text(mail.header("From"));
      rm.sender = mail_sender(mail.headers);
      const std::string domain = rm.sender ? rm.sender->domain : std::string();
      if (auto d = parse_mail_date(mail.header("Date"))) {
        rm.date_iso = d->iso;
        rm.date_utc = d->utc;
        rm.date_known = true;
      } else {
        rm.date_utc = core::now_utc();
        rm.date_iso = core::to_iso(rm.date_utc);
      }
      rm.attachments =
          imap_save_attachments(mail, f.uid, dir, s.max_attachments, rm.attachments_skipped);
      if (rm.attachments_skipped > 0)
        imap_log()->warn("[imap] UID {}: {} resume files past MAIL_MAX_ATTACHMENTS={} skipped",
                         f.uid, rm.attachments_skipped, s.max_attachments);
      std::vector<std::string> names;
      for (const auto& a : rm.attachments) names.push_back(fs::path(a).filename().string());
      MailClass cls = classify_mail(
          {domain, !rm.attachments.empty(), rm.subject, s.markers, core::join(names, " ")});
      std::optional<std::string> subject_name = extract_candidate_name(rm.subject);
      // The body's start, read once and only when the mail's class asks.
      std::optional<std::string> body;
      const auto body_start = [&]() -> const std::string& {
        if (!body) body = body_text_of(mail, kImapSelfApplyBodyBytes);
        return *body;
      };
      if (cls == MailClass::kIgnored && rm.attachments.empty() && is_personal_mail_domain(domain) &&
          matches_resume_subject(rm.subject)) {
        std::string doc_name = subject_name ? *subject_name : std::to_string(f.uid);
        if (auto doc = imap_save_body_document(body_start(), f.uid, doc_name, dir)) {
          rm.attachments = {*doc};
          cls = MailClass::kSelfApply;
        }
      }
      if (cls == MailClass::kIgnored) continue;
      counts.attachments_skipped += rm.attachments_skipped;
      if (cls == MailClass::kBossForward)
        ++counts.boss_forward;
      else
        ++counts.self_apply;
      if (mark_seen) {
        try {
          session.add_seen(f.uid);
        } catch (const std::exception& e) {
          imap_log()->warn("[imap] could not mark UID {} as seen: {}", f.uid, e.what());
        }
      }
      rm.subtype = mail_class_name(cls);
      if (cls == MailClass::kBossForward && !s.authserv_id.empty())
        rm.sender_check = authentication_results_pass(mail.header("Authentication-Results"),
                                                      domain, s.authserv_id)
                              ? ResumeMail::SenderCheck::kVouched
                              : ResumeMail::SenderCheck::kUnvouched;
      if (cls == MailClass::kSelfApply)
        rm.body_text = core::utf8_prefix(imap_trimmed(body_start()), kImapBodyKeptChars);
      rm.candidate_name = subject_name;
      mails.push_back(std::move(rm));
    } catch (const core::RegexLimitError& e) {
      imap_log()->warn("[imap] UID {} left unread: {}", f.uid, e.log_text());
      ++counts.unread;
    }
  }
  // A mail not read (refused now or before, or left for the next sync) is
  // no noise: it is counted apart.
  counts.ignored = counts.scanned - counts.boss_forward - counts.self_apply - counts.refused -
                   counts.refused_before - counts.unread;
  return {mails, counts};
}

std::string describe_mail_error(const std::exception& e) {
  // The mail library's errors already read "<name>: <text>"; the text of a
  // refused login says what to do about it.
  if (const auto* t = dynamic_cast<const MailTransportError*>(&e)) {
    using Kind = MailTransportError::Kind;
    const std::string what = e.what();
    const size_t colon = what.find(':');
    auto kind_or = [&](const char* fallback) {
      return colon == std::string::npos ? std::string(fallback) : what.substr(0, colon);
    };
    // The same words as the mailbox test; the library's own text stays in
    // the log.
    switch (t->kind()) {
      case Kind::kAuth:
        return kind_or("authentication_error") + ": " + kImapLoginRefused;
      case Kind::kConnectFailed:
        imap_log()->warn("[imap] {}", what);
        return kind_or("connection_error") + ": 无法连接邮件服务器";
      case Kind::kConnection:
        imap_log()->warn("[imap] {}", what);
        return kind_or("connection_error") + ": 连接中断";
      case Kind::kTlsOrTimeout: {
        imap_log()->warn("[imap] {}", what);
        const std::string low = core::lower(what);
        const bool timeout = low.find("timeout") != std::string::npos ||
                             low.find("timed out") != std::string::npos;
        return kind_or("connection_error") + (timeout ? ": 连接超时" : ": TLS 握手失败");
      }
      case Kind::kOverBound:
      case Kind::kOther:
        break;
    }
    return what;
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
  if (!s.configured()) throw MailConfigError(kImapNotConfiguredReplies);
  std::vector<CandidateReply> out;
  if (known_emails.empty()) return out;

  ImapSession session(s);
  std::vector<long long> uids =
      imap_newest(session.search_since(s.since_date), kImapReplyScanLimit);
  if (uids.empty()) return out;
  std::vector<long long> matching;
  ImapFetchStream headers(session, uids, kImapHeaderChunk,
                          "BODY.PEEK[HEADER.FIELDS (FROM SUBJECT MESSAGE-ID IN-REPLY-TO DATE "
                          "REFERENCES AUTHENTICATION-RESULTS)]");
  for (ImapFetched f; headers.next(f);) {
    if (f.over_bound) {
      int refused = 0;
      imap_refuse_over_bound(imap_message_folder(s, session.uid_validity()), f, refused);
      continue;
    }
    HeaderFields h = parse_header_block(f.data);
    // A mail without one sender is nobody's reply.
    const auto sender = mail_sender(h);
    if (sender && known_emails.count(sender->address)) matching.push_back(f.uid);
  }
  fs::path dir = imap_message_folder(s, session.uid_validity());
  matching = imap_without_refused(std::move(matching), dir);
  if (matching.empty()) return out;

  // When the server received each reply: whether it came after an
  // invitation is the server's word, never a Date its sender wrote.
  std::map<long long, core::Timestamp> received;
  for (size_t from = 0; from < matching.size(); from += kImapHeaderChunk) {
    const std::vector<long long> chunk_uids(
        matching.begin() + static_cast<long>(from),
        matching.begin() + static_cast<long>(std::min(matching.size(), from + kImapHeaderChunk)));
    try {
      for (const ImapInternalDate& d : session.internal_dates(chunk_uids))
        if (auto t = parse_internal_date(d.text)) received[d.uid] = *t;
    } catch (const std::exception& e) {
      if (imap_session_lost(e)) throw;
      imap_log()->warn("[imap] receiving times of {} replies not read: {}", chunk_uids.size(),
                       e.what());
    }
  }
  const core::Timestamp scanned_at = core::now_utc();
  int refused = 0, unread = 0;
  ImapFetchStream replies(session, matching, kImapMessageChunk, "BODY.PEEK[]");
  for (ImapFetched f; replies.next(f);) {
    auto parsed = imap_parse_fetched(f, dir, refused, unread);
    if (!parsed) continue;
    ParsedMail& mail = *parsed;
    CandidateReply r;
    const auto sender = mail_sender(mail.headers);
    if (!sender) continue;
    r.from_email = sender->address;
    auto known = known_emails.find(r.from_email);
    if (known == known_emails.end()) continue;
    r.data_id = known->second;
    r.subject = decode_header_text(mail.header("Subject"));
    r.body = core::utf8_prefix(
        strip_quoted_reply(imap_trimmed(body_text_of(mail, kImapReplyBodyBytes))),
        kImapReplyKeptChars);
    if (auto d = parse_mail_date(mail.header("Date"))) r.header_date = d->utc;
    if (auto t = received.find(f.uid); t != received.end())
      r.date = std::min(t->second, scanned_at);
    else
      r.date = std::min(r.header_date.value_or(scanned_at), scanned_at);
    r.message_id = std::string(core::trim(mail.header("Message-ID")));
    r.in_reply_to = std::string(core::trim(mail.header("In-Reply-To")));
    r.references = std::string(core::trim(mail.header("References")));
    // header() gives the topmost one: the receiving server's, when it is
    // the one the mailbox setting names.
    r.sender_authenticated = authentication_results_pass(mail.header("Authentication-Results"),
                                                         sender->domain, s.authserv_id);
    r.uid = f.uid;
    r.mailbox = {s.host, s.user, s.folder, session.uid_validity()};
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvana::domains::hr::mail
