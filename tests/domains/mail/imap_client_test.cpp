#include "src/domains/hr/mail/imap_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>

#include "src/context/tenant.hpp"
#include "src/core/json.hpp"
#include "src/paths/paths.hpp"
#include "tests/domains/mail/mail_fixture.hpp"
#include "tests/support/peak_memory.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
namespace mr = domains::hr::mail;

const std::string kLongApplication =
    "您好，我是李雷，今年刚毕业于南京大学市场营销专业。我在校期间负责过学生会的新媒体运营，"
    "熟悉小红书和抖音的内容策划，也在跨境电商公司实习过三个月。看到贵司正在招聘运营岗位，"
    "非常希望能加入，期待您的回复。作品集链接：https://example.cn/works 谢谢！";

class ImapIntakeTest : public MailboxTest {};

TEST_F(ImapIntakeTest, ClassifiesSavesAndCounts) {
  // 1: site forward with a PDF whose name is RFC 2047 GBK.
  deliver(raw_mail("BOSS直聘 <notice@mail.zhipin.com>", "张三|3年|应聘运营|南京|8-12K", "见附件",
                   {{"=?gb2312?B?1cXI/bzywPo=?=.pdf", "%PDF-zs"}}));
  // 2: site sender without a resume attachment.
  deliver(raw_mail("BOSS直聘 <notice@mail.zhipin.com>", "每周报告", "x", {{"a.png", "png"}}));
  // 3: company billing mail, dropped in pass 1.
  deliver(raw_mail("billing@vendor.cn", "Your invoice 简历", "x", {{"i.pdf", "%PDF-inv"}}));
  // 4: personal webmail, name and full-width comma, PDF.
  deliver(raw_mail("王五 <wangwu@qq.com>", "王五，想来贵司", "你好", {{"cv.pdf", "%PDF-ww"}}));
  // 5: personal webmail, resume keyword, long application body, no attachment.
  deliver(raw_mail("李雷 <lilei@163.com>", "求职简历", kLongApplication));
  // 6: personal webmail, resume keyword, short body.
  deliver(raw_mail("x <short@163.com>", "简历", "您好，我想应聘运营岗位，谢谢。"));
  // 7: personal webmail, ideographs without keyword or separator, PDF.
  deliver(raw_mail("y <y@qq.com>", "周末见面聊聊", "x", {{"plan.pdf", "%PDF-plan"}}));
  // Before the since-date: never found.
  deliver(raw_mail("old <old@qq.com>", "简历", "x", {{"o.pdf", "%PDF-old"}}),
          "Mon, 6 Apr 2026 10:00:00 +0800");

  auto [mails, counts] = mr::fetch_resumes_classified();
  EXPECT_EQ(counts.to_json().dump(),
            R"({"boss_forward":1,"self_apply":2,"total":7,"scanned":7,"ignored":4,)"
            R"("attachments_skipped":0})");
  ASSERT_EQ(mails.size(), 3u);

  EXPECT_EQ(mails[0].subtype, "boss_forward");
  EXPECT_EQ(mails[0].candidate_name, "张三");
  EXPECT_EQ(mails[0].date_iso, "2026-06-01T10:00:00+08:00");
  EXPECT_EQ(mails[0].body_text, "");
  ASSERT_EQ(mails[0].attachments.size(), 1u);
  fs::path zs = mails[0].attachments[0];
  EXPECT_EQ(zs.filename().string(), std::to_string(mails[0].uid) + "_张三简历.pdf");
  EXPECT_EQ(read_file(zs), "%PDF-zs");
  // Mailbox and UIDVALIDITY name the folder; the tenant's resume folder holds it.
  EXPECT_EQ(zs.parent_path().filename().string().rfind("hr_corp.cn_INBOX_", 0), 0u);
  EXPECT_EQ(zs.parent_path().parent_path(), paths::resume_dir());

  EXPECT_EQ(mails[1].subtype, "self_apply");
  EXPECT_EQ(mails[1].candidate_name, "王五");
  EXPECT_EQ(mails[1].from_addr, "王五 <wangwu@qq.com>");
  EXPECT_EQ(mails[1].body_text, "你好");

  EXPECT_EQ(mails[2].subtype, "self_apply");
  EXPECT_EQ(mails[2].candidate_name, std::nullopt);
  ASSERT_EQ(mails[2].attachments.size(), 1u);
  fs::path doc = mails[2].attachments[0];
  EXPECT_EQ(doc.filename().string(),
            std::to_string(mails[2].uid) + "_" + std::to_string(mails[2].uid) + "_自投正文.html");
  EXPECT_NE(read_file(doc).find("<a href=\"https://example.cn/works\" target=\"_blank\" "
                                "rel=\"noopener\">"),
            std::string::npos);

  // The ignored mail's PDF stays saved.
  bool plan_saved = false;
  for (const auto& e : fs::directory_iterator(zs.parent_path()))
    plan_saved |= e.path().filename().string().find("_plan.pdf") != std::string::npos;
  EXPECT_TRUE(plan_saved);

  // A second scan gives the same mails and paths and rewrites nothing.
  auto before = fs::last_write_time(zs);
  auto again = mr::fetch_new_resumes();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].attachments, mails[0].attachments);
  EXPECT_EQ(again[2].attachments, mails[2].attachments);
  EXPECT_EQ(fs::last_write_time(zs), before);

  // Read flags untouched.
  for (const auto& name : imap_->seen_flags_of_inbox(kUser))
    EXPECT_EQ(name.find(":2,S"), std::string::npos) << name;
}

// Each mail carries the time the mail server received it (its
// INTERNALDATE), whatever Date its sender wrote.
TEST_F(ImapIntakeTest, EachMailCarriesTheServersReceivingTimeNotItsDate) {
  deliver(raw_mail("申请人 <a1@qq.com>", "应聘运营", "x", {{"a.pdf", "%PDF-a"}},
                   "Mon, 1 Jan 2035 09:00:00 +0800"),
          "Mon, 1 Jun 2026 10:00:00 +0800");
  deliver(raw_mail("申请人 <a1@qq.com>", "应聘运营", "x", {{"b.pdf", "%PDF-b"}},
                   "Mon, 1 Jun 2026 11:00:00 +0800"),
          "Mon, 1 Jun 2026 03:30:00 +0000");
  auto [mails, counts] = mr::fetch_resumes_classified();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(core::to_stored_text(mails[0].date_utc), "2035-01-01 01:00:00.000000");
  ASSERT_TRUE(mails[0].received_utc);
  EXPECT_EQ(core::to_stored_text(*mails[0].received_utc), "2026-06-01 02:00:00.000000");
  ASSERT_TRUE(mails[1].received_utc);
  EXPECT_EQ(core::to_stored_text(*mails[1].received_utc), "2026-06-01 03:30:00.000000");
}

// A file of that name already there is taken as saved: neither rewritten
// nor read again (it is the only de-duplication of the intake).
TEST_F(ImapIntakeTest, ExistingFileOfTheSameNameIsKeptAndSharedFolderKeepsTenants) {
  TempDir shared;
  env().set("RESUME_SAVE_DIR", shared.path().string());
  deliver(raw_mail("BOSS直聘 <n@mail.zhipin.com>", "张三|应聘运营", "x", {{"r.pdf", "%PDF-new"}}));
  auto first = mr::fetch_new_resumes();
  ASSERT_EQ(first.size(), 1u);
  fs::path p = first[0].attachments[0];
  EXPECT_EQ(p.parent_path().parent_path(), shared.path() / context::current_tenant());
  write_file(p, "other bytes");
  auto second = mr::fetch_new_resumes();
  EXPECT_EQ(second[0].attachments[0], p.string());
  EXPECT_EQ(read_file(p), "other bytes");
}

// Resume files past MAIL_MAX_ATTACHMENTS are not written, and are counted.
TEST_F(ImapIntakeTest, AttachmentsPastTheBoundAreSkippedAndCounted) {
  env().set("MAIL_MAX_ATTACHMENTS", "2");
  std::vector<RawAttachment> files;
  for (int i = 1; i <= 5; ++i)
    files.push_back({"r" + std::to_string(i) + ".pdf", "%PDF-" + std::to_string(i)});
  files.push_back({"photo.png", "png"});  // no resume file: neither written nor counted
  deliver(raw_mail("BOSS直聘 <n@mail.zhipin.com>", "张三|应聘运营", "x", files));
  auto [mails, counts] = mr::fetch_resumes_classified();
  ASSERT_EQ(mails.size(), 1u);
  ASSERT_EQ(mails[0].attachments.size(), 2u);
  EXPECT_EQ(fs::path(mails[0].attachments[1]).filename().string(),
            std::to_string(mails[0].uid) + "_r2.pdf");
  EXPECT_EQ(mails[0].attachments_skipped, 3);
  EXPECT_EQ(counts.attachments_skipped, 3);
  size_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(fs::path(mails[0].attachments[0]).parent_path()))
    on_disk += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(on_disk, 2u);
}

TEST_F(ImapIntakeTest, ScanLimitKeepsTheNewestAndMarkSeenFlags) {
  env().set("MAIL_SCAN_LIMIT", "2");
  for (const char* n : {"甲一", "乙二", "丙三"})
    deliver(
        raw_mail("b <n@mail.zhipin.com>", std::string(n) + "|应聘运营", "x", {{"r.pdf", "%PDF"}}));
  auto [mails, counts] = mr::fetch_resumes_classified(/*mark_seen=*/true);
  EXPECT_EQ(counts.total, 3);
  EXPECT_EQ(counts.scanned, 2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].candidate_name, "乙二");
  EXPECT_EQ(mails[1].candidate_name, "丙三");
  int seen = 0;
  for (const auto& name : imap_->seen_flags_of_inbox(kUser))
    seen += name.find(":2,S") != std::string::npos ? 1 : 0;
  EXPECT_EQ(seen, 2);
}

TEST_F(ImapIntakeTest, NotConfiguredIsItsOwnError) {
  struct Case {
    const char* user;
    const char* password;
  };
  for (const Case& c : {Case{"", "x"}, Case{"hr@corp.cn", ""}, Case{"hr@corp.cn", "<授权码>"}}) {
    env().set("IMAP_USER", c.user);
    env().set("IMAP_PASSWORD", c.password);
    try {
      mr::fetch_resumes_classified();
      ADD_FAILURE() << "no error for " << c.user << "/" << c.password;
    } catch (const mr::MailConfigError& e) {
      EXPECT_STREQ(e.what(), "IMAP_USER / IMAP_PASSWORD 未配置（.env）");
    }
    try {
      mr::fetch_candidate_replies({});
      ADD_FAILURE() << "no error";
    } catch (const mr::MailConfigError& e) {
      EXPECT_STREQ(e.what(), "IMAP_USER / IMAP_PASSWORD 未配置");
    }
  }
}

TEST_F(ImapIntakeTest, OnTheServerTheMissingMailboxPointsAtTheCompanysSettings) {
  env().set("DEPLOY_MODE", "remote");  // the environment's mailbox is no company's
  try {
    mr::fetch_resumes_classified();
    ADD_FAILURE() << "no error";
  } catch (const mr::MailConfigError& e) {
    EXPECT_STREQ(e.what(), mr::kImapNotConfiguredCompany);
    EXPECT_EQ(std::string(e.what()).find(".env"), std::string::npos);
  }
}

TEST_F(ImapIntakeTest, WrongPasswordIsNotAConfigError) {
  env().set("IMAP_PASSWORD", "wrong");
  EXPECT_THROW(
      {
        try {
          mr::fetch_resumes_classified();
        } catch (const mr::MailConfigError&) {
          FAIL() << "login failure reported as configuration";
        } catch (const std::exception& e) {
          // What the sync shows: the error's kind and what to do about it.
          EXPECT_EQ(mr::describe_mail_error(e),
                    std::string("authentication_error: ") + mr::kImapLoginRefused);
          throw;
        }
      },
      std::exception);
  // An empty map never connects.
  EXPECT_TRUE(mr::fetch_candidate_replies({}).empty());
}

TEST_F(ImapIntakeTest, RepliesOfKnownSenders) {
  deliver(raw_mail("张三 <ZhangSan@qq.com>", "回复：面试邀请",
                   "好的，我准时到\n\n------------------ 原始邮件 ------------------\n发件人: HR\n"
                   "7月1日(周三) 09:00",
                   {}, "Mon, 1 Jun 2026 10:00:00 +0800",
                   "Message-ID: <r1@qq.com>\r\nIn-Reply-To: <inv1@corp.cn>\r\n"
                   "References: <inv0@corp.cn> <inv1@corp.cn>\r\n"
                   "Authentication-Results: mx.corp.cn; dkim=pass header.d=qq.com\r\n"));
  deliver(raw_mail("stranger <s@qq.com>", "hi", "x"));
  auto replies = mr::fetch_candidate_replies({{"zhangsan@qq.com", "mail:sa:zhangsan@qq.com"}});
  ASSERT_EQ(replies.size(), 1u);
  const auto& r = replies[0];
  EXPECT_EQ(r.data_id, "mail:sa:zhangsan@qq.com");
  EXPECT_EQ(r.from_email, "zhangsan@qq.com");
  EXPECT_EQ(r.subject, "回复：面试邀请");
  EXPECT_EQ(r.body, "好的，我准时到");
  EXPECT_EQ(core::to_stored_text(r.date), "2026-06-01 02:00:00.000000");
  EXPECT_EQ(r.message_id, "<r1@qq.com>");
  EXPECT_EQ(r.in_reply_to, "<inv1@corp.cn>");
  EXPECT_EQ(r.references, "<inv0@corp.cn> <inv1@corp.cn>");
  EXPECT_FALSE(r.sender_authenticated);  // no receiving server named yet
  EXPECT_GT(r.uid, 0);
  env().set("IMAP_AUTHSERV_ID", "mx.corp.cn");
  EXPECT_TRUE(mr::fetch_candidate_replies({{"zhangsan@qq.com", "x"}}).at(0).sender_authenticated);
}

TEST_F(ImapIntakeTest, ASendersOwnAuthenticationHeaderVouchesForNothing) {
  env().set("IMAP_AUTHSERV_ID", "mx.corp.cn");
  struct Case {
    const char* name;
    std::string headers;
    bool authenticated;
  };
  const Case cases[] = {
      {"the sender's own header",
       "Authentication-Results: mx.qq.com; dmarc=pass header.from=qq.com\r\n", false},
      // The receiving server's header is on top; one written below it by the
      // sender does not count.
      {"a pass below the receiving server's fail",
       "Authentication-Results: mx.corp.cn; dmarc=fail header.from=qq.com\r\n"
       "Authentication-Results: mx.corp.cn; dmarc=pass header.from=qq.com\r\n",
       false},
      {"the receiving server's pass for another domain",
       "Authentication-Results: mx.corp.cn; dmarc=pass header.from=evil.example\r\n", false},
      {"the receiving server's pass naming no domain",
       "Authentication-Results: mx.corp.cn; dmarc=pass\r\n", false},
      {"the receiving server's pass",
       "Authentication-Results: mx.corp.cn; dmarc=pass header.from=qq.com\r\n", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "cand" + std::to_string(n++) + "@qq.com";
    deliver(raw_mail("候选人 <" + from + ">", "回复：面试邀请", "可以", {},
                     "Mon, 1 Jun 2026 10:00:00 +0800", c.headers));
    auto replies = mr::fetch_candidate_replies({{from, "d"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sender_authenticated, c.authenticated);
  }
}


// A mail server that states what it likes and sends what it likes: an
// IMAPS server on loopback (Python's ssl), serving a fixed folder whose
// mails state a size, announce a literal and send bytes of their own
// choosing. Every answer to a fetch records how many bytes the server got
// out before the client stopped reading.
constexpr const char* kLyingImap = R"PY(
import json, socket, ssl, sys, threading, time
port, cert, key, spec_file, log_file = sys.argv[1:6]
spec = json.load(open(spec_file))
mails = {m["uid"]: m for m in spec["mails"]}
order = [m["uid"] for m in spec["mails"]]
lock = threading.Lock()

def note(what, uid, sent):
    with lock:
        with open(log_file, "a") as f:
            f.write(json.dumps({"what": what, "uid": uid, "sent": sent}) + "\n")

class Cut(Exception):
    pass

def send_flood(conn, head, size, piece, line, pause):
    # `head`, then `size` bytes of filler, in pieces; the bytes sent.
    conn.sendall(head)
    sent = len(head)
    unit = (b"X" * 76 + b"\r\n") if line else b"X" * 78
    block = (unit * (piece // len(unit) + 1))[:piece]
    left = size
    try:
        while left > 0:
            n = min(left, piece)
            conn.sendall(block[:n])
            sent += n
            left -= n
            if pause:
                time.sleep(pause)
    except OSError:
        raise Cut(sent)
    return sent

def header_block(raw):
    head = raw.split("\r\n\r\n", 1)[0]
    keep = [l for l in head.split("\r\n") if l.lower().startswith(("from:", "subject:"))]
    return ("\r\n".join(keep) + "\r\n\r\n").encode()

def answer_fetch(conn, tag, uids, items):
    for uid in uids:
        m = mails.get(uid)
        if m is None:
            continue
        seq = order.index(uid) + 1
        size = "" if m.get("stated") is None else " RFC822.SIZE %d" % m["stated"]
        flood = m.get("flood")
        try:
            if "HEADER.FIELDS" in items:
                if flood and flood["where"] == "header":
                    head = ("* %d FETCH (UID %d RFC822.SIZE 1 BODY[HEADER.FIELDS (FROM SUBJECT)] {%d}\r\n"
                            % (seq, uid, flood["bytes"])).encode()
                    sent = send_flood(conn, head, flood["bytes"], flood["piece"], False, 0)
                    conn.sendall(b")\r\n")
                    note("header", uid, sent)
                    continue
                h = header_block(m["raw"])
                conn.sendall(("* %d FETCH (UID %d%s BODY[HEADER.FIELDS (FROM SUBJECT)] {%d}\r\n"
                              % (seq, uid, size, len(h))).encode() + h + b")\r\n")
            elif "BODY.PEEK[]" in items:
                raw = m["raw"].encode()
                if flood and flood["where"] == "untagged":
                    head = ("* 99 FETCH (UID 999 BODY[] {%d}\r\n" % flood["bytes"]).encode()
                    sent = send_flood(conn, head, flood["bytes"], flood["piece"], True, 0)
                    conn.sendall(b")\r\n")
                    note("body", uid, sent)
                elif flood and flood["where"] == "body":
                    stated = flood["bytes"] + len(raw) if flood.get("literal") is None else flood["literal"]
                    head = ("* %d FETCH (UID %d BODY[] {%d}\r\n" % (seq, uid, stated)).encode()
                    if flood.get("raw", True):
                        head += raw
                    sent = send_flood(conn, head, flood["bytes"], flood["piece"],
                                      flood.get("lines", True), flood.get("pause", 0))
                    conn.sendall(b")\r\n")
                    note("body", uid, sent)
                    continue
                conn.sendall(("* %d FETCH (UID %d BODY[] {%d}\r\n" % (seq, uid, len(raw))).encode()
                             + raw + b")\r\n")
                note("body", uid, len(raw))
            elif "INTERNALDATE" in items:
                conn.sendall(('* %d FETCH (UID %d INTERNALDATE "01-Jun-2026 10:00:00 +0800")\r\n'
                              % (seq, uid)).encode())
        except Cut as c:
            note("header" if "HEADER.FIELDS" in items else "body", uid, c.args[0])
            return False
    conn.sendall(("%s OK FETCH done\r\n" % tag).encode())
    return True

def serve(conn):
    try:
        conn.sendall(b"* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n")
        buf = b""
        while True:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
            while b"\r\n" in buf:
                line, buf = buf.split(b"\r\n", 1)
                parts = line.decode(errors="replace").split(" ")
                tag, cmd = parts[0], " ".join(parts[1:3]).upper()
                if cmd.startswith("CAPABILITY"):
                    conn.sendall(("* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n%s OK done\r\n" % tag).encode())
                elif cmd.startswith("SELECT") or cmd.startswith("EXAMINE"):
                    conn.sendall(("* %d EXISTS\r\n* OK [UIDVALIDITY %d] ok\r\n%s OK [READ-WRITE] done\r\n"
                                  % (len(order), spec["uidvalidity"], tag)).encode())
                elif cmd == "UID SEARCH":
                    conn.sendall(("* SEARCH %s\r\n%s OK done\r\n"
                                  % (" ".join(map(str, order)), tag)).encode())
                elif cmd == "UID FETCH":
                    uids = [int(u) for u in parts[3].split(",")]
                    if not answer_fetch(conn, tag, uids, " ".join(parts[4:])):
                        return
                elif cmd.startswith("LIST"):
                    conn.sendall(('* LIST (\\Noselect) "/" ""\r\n%s OK done\r\n' % tag).encode())
                elif cmd.startswith("LOGOUT"):
                    conn.sendall(("* BYE\r\n%s OK done\r\n" % tag).encode())
                    return
                else:
                    conn.sendall(("%s OK done\r\n" % tag).encode())
    except OSError:
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass

ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", int(port)))
listener.listen(8)
while True:
    c, _ = listener.accept()
    def run(c=c):
        try:
            s = ctx.wrap_socket(c, server_side=True)
        except (OSError, ssl.SSLError):
            c.close()
            return
        serve(s)
    threading.Thread(target=run, daemon=True).start()
)PY";

struct LyingMail {
  long long uid;
  std::string raw;
  std::optional<long long> stated;  // RFC822.SIZE; none: not sent
  Json flood;                       // null: the raw mail as it is
};

// The lying server above, with its folder; stopped with the object.
class LyingImap {
 public:
  // `generation`: the folder's UIDVALIDITY.
  LyingImap(const std::vector<LyingMail>& mails, long long generation) : tls_(dir_.path()) {
    Json spec{{"mails", Json::array()}, {"uidvalidity", generation}};
    for (const auto& m : mails) {
      Json j{{"uid", m.uid}, {"raw", m.raw}, {"flood", m.flood}};
      j["stated"] = m.stated ? Json(*m.stated) : Json();
      spec["mails"].push_back(j);
    }
    write_file(dir_ / "spec.json", spec.dump());
    write_file(dir_ / "server.py", kLyingImap);
    port_ = free_loopback_port();
    child_.start({"/usr/bin/python3", (dir_ / "server.py").string(), std::to_string(port_),
                  tls_.cert_file(), tls_.key_file(), (dir_ / "spec.json").string(),
                  (dir_ / "sent.log").string()},
                 dir_ / "server.out");
    wait_for_port(port_, kStartGuardSeconds, dir_ / "server.out", child_);
  }
  int port() const { return port_; }
  std::string ca_file() const { return tls_.ca_file(); }
  // Bytes the server got out for `uid`'s answers of kind `what` ("header",
  // "body"), summed over the scan, and how many such answers it began.
  std::pair<long long, int> sent(long long uid, const std::string& what) const {
    std::pair<long long, int> total{0, 0};
    std::error_code ec;
    if (!fs::exists(dir_ / "sent.log", ec)) return total;
    std::istringstream in(read_file(dir_ / "sent.log"));
    std::string line;
    while (std::getline(in, line)) {
      const Json j = Json::parse(line);
      if (j["uid"] != uid || j["what"] != what) continue;
      total.first += j["sent"].get<long long>();
      ++total.second;
    }
    return total;
  }

 private:
  TempDir dir_;
  TestTls tls_;
  ChildProcess child_;
  int port_ = 0;
};

// The server never holds more of one mail than the bound, whatever size
// the mail server states: the bytes are counted as they arrive, the
// answer is cut off at the bound, the mail refused and remembered, and
// the mails around it are read on a new connection.
TEST_F(ImapIntakeTest, AMailLargerThanItsBoundIsRefusedWhateverItsStatedSize) {
  constexpr long long kBound = 1 << 20;
  constexpr long long kFlood = 48LL << 20;
  struct Reset {
    ~Reset() { mr::set_mail_max_message_bytes_for_tests(0); }
  } reset;
  mr::set_mail_max_message_bytes_for_tests(kBound);
  const std::string before = raw_mail("王五 <wangwu@qq.com>", "王五，想来贵司", "你好",
                                      {{"cv.pdf", "%PDF-ww"}});
  const std::string after = raw_mail("赵六 <zhaoliu@qq.com>", "赵六，应聘运营", "你好",
                                     {{"cv.pdf", "%PDF-zl"}});
  const std::string hostile = raw_mail("x <x@qq.com>", "简历", "见附件");
  auto flood = [&](const char* where, long long piece = 64 << 10) {
    return Json{{"where", where}, {"bytes", kFlood}, {"piece", piece}};
  };
  enum Outcome { kRefused, kRead, kSkipped };
  struct Case {
    const char* name;
    std::optional<long long> stated;
    Json flood;
    bool fetched;  // its bytes were asked for (not refused on its stated size)
    const char* what;  // the answer cut off
    Outcome outcome = kRefused;
  };
  // The literal says 10 bytes; the rest runs on as one line.
  Json short_literal = flood("body");
  short_literal["literal"] = 10;
  short_literal["lines"] = false;
  short_literal["raw"] = false;
  // The literal says 10 bytes; the rest comes as lines, which cannot be
  // read as an answer: the mail is skipped as unreadable (tried again
  // next time), its connection closed with what was taken.
  Json short_then_lines = flood("body");
  short_then_lines["literal"] = 10;
  Json in_pieces = flood("body", 4 << 10);
  in_pieces["pause"] = 0.0005;
  const std::vector<Case> cases = {
      {"stated size 1", 1, flood("body"), true, "body"},
      {"stated size 0", 0, flood("body"), true, "body"},
      {"no stated size", std::nullopt, flood("body"), true, "body"},
      {"a short literal, then more on one line", 1, short_literal, true, "body"},
      {"a short literal, then more lines", 1, short_then_lines, true, "body", kSkipped},
      {"sent in small pieces", 1, in_pieces, true, "body"},
      {"a huge literal in the headers' pass", 1, flood("header"), true, "header"},
      {"untagged data ahead of its answer", 1, flood("untagged"), true, "body"},
      {"stated over the bound", kBound + 1, Json(), false, "body"},
      {"stated larger than sent, under the bound", kBound - 1, Json(), true, "body", kRead},
  };
  long long generation = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder generation of its own: no refusal of another row is seen.
    LyingImap server({{1, before, 400, Json()},
                      {2, hostile, c.stated, c.flood},
                      {3, after, 400, Json()}},
                     ++generation);
    env().set("IMAP_PORT", std::to_string(server.port()));
    mr::set_mail_ca_file(server.ca_file());
    PeakMemory peak;
    auto [mails, counts] = mr::fetch_resumes_classified();
    const size_t growth = peak.growth();

    // The mails around it are read whole.
    std::vector<long long> uids;
    for (const auto& m : mails) uids.push_back(m.uid);
    if (c.outcome == kRead) {
      EXPECT_EQ(counts.refused, 0);
      EXPECT_EQ(server.sent(2, "body").second, 1);
      continue;
    }
    EXPECT_EQ(uids, (std::vector<long long>{1, 3}));
    EXPECT_EQ(counts.unread, 0);
    if (c.outcome == kSkipped) {
      EXPECT_EQ(counts.refused, 0);
      const auto [sent, answers] = server.sent(2, c.what);
      EXPECT_GE(answers, 1);
      EXPECT_LT(sent, kFlood / 2) << "bytes the server got out";
      continue;
    }
    EXPECT_EQ(counts.refused, 1);
    // It is remembered with its reason.
    const fs::path folder = fs::path(mails.at(0).attachments.at(0)).parent_path();
    const std::string why = read_file(folder / ".refused" / "2");
    EXPECT_NE(why.find("over the bound of " + std::to_string(kBound) + " bytes"), std::string::npos)
        << why;
    // What was fetched stopped near the bound: the rest of the flood was
    // never taken (what the sockets' buffers hold aside), and the process
    // never held it.
    const auto [sent, answers] = server.sent(2, c.what);
    std::printf("[mail bound] %-45s %d answers, %lld bytes sent, peak +%zu MB\n", c.name, answers,
                sent, growth >> 20);
    if (c.fetched && !c.flood.is_null()) {
      EXPECT_GE(answers, 1);
      EXPECT_LT(sent, kFlood / 2) << "bytes the server got out";
      EXPECT_LT(growth, 16u << 20) << "peak growth of the process";
    } else {
      EXPECT_EQ(answers, 0);
    }

    // A second sync does not ask for it again.
    auto [again, again_counts] = mr::fetch_resumes_classified();
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(again_counts.refused_before, 1);
    EXPECT_EQ(server.sent(2, c.what).second, answers);
  }

  // A whole sync: six lying mails, each cut and refused, and three honest
  // ones just under the bound. At any bound the process holds about one
  // answer at a time (one mail's bytes, read once, never copied whole), and
  // gives back what it held: no refused mail and no mail read adds up.
  // It may peak at twice the bound and 16 MB, and keep half the bound and
  // 8 MB; measured on a busy machine: +5 MB peak and +1 MB kept at 1 MiB,
  // +58 MB peak and nothing kept at 24 MiB.
  struct Sync {
    long long bound;
  };
  for (const Sync row : {Sync{1 << 20}, Sync{24LL << 20}}) {
    SCOPED_TRACE(row.bound);
    mr::set_mail_max_message_bytes_for_tests(row.bound);
    std::vector<LyingMail> several{{1, before, 400, Json()}};
    for (long long uid = 2; uid <= 7; ++uid)
      several.push_back({uid, hostile, 1, Json{{"where", "body"}, {"bytes", 4 * row.bound},
                                               {"piece", 64 << 10}}});
    // An application whose attachment takes it near the bound.
    const std::string application = raw_mail(
        "x <x@qq.com>", "简历", "见附件",
        {{"cv.pdf", "%PDF-" + std::string(static_cast<size_t>(row.bound * 9 / 10 * 3 / 4), 'x')}});
    for (long long uid = 8; uid <= 10; ++uid)
      several.push_back({uid, application, static_cast<long long>(application.size()), Json()});
    several.push_back({11, after, 400, Json()});
    LyingImap server(several, ++generation);
    env().set("IMAP_PORT", std::to_string(server.port()));
    mr::set_mail_ca_file(server.ca_file());
    PeakMemory peak;
    const size_t start = proc_status_bytes("VmRSS:");
    auto [mails, counts] = mr::fetch_resumes_classified();
    const size_t growth = peak.growth();
    const size_t end = proc_status_bytes("VmRSS:");
    const size_t kept = end > start ? end - start : 0;
    std::printf("[mail bound] bound %lld MB, six lying and three honest mails: peak +%zu MB, "
                "kept +%zu MB\n",
                row.bound >> 20, growth >> 20, kept >> 20);
    EXPECT_EQ(counts.refused, 6);
    EXPECT_EQ(counts.unread, 0);
    std::vector<long long> uids;
    for (const auto& m : mails) uids.push_back(m.uid);
    EXPECT_NE(std::find(uids.begin(), uids.end(), 1), uids.end());
    EXPECT_NE(std::find(uids.begin(), uids.end(), 11), uids.end());
    for (long long uid = 2; uid <= 7; ++uid) {
      const auto [sent, answers] = server.sent(uid, "body");
      EXPECT_LT(sent, answers * (row.bound + (8LL << 20))) << uid << ": bytes the server got out";
    }
    for (long long uid = 8; uid <= 10; ++uid)
      EXPECT_EQ(server.sent(uid, "body").first, static_cast<long long>(application.size())) << uid;
    EXPECT_LT(growth, static_cast<size_t>(2 * row.bound) + (16u << 20)) << "peak growth";
    EXPECT_LT(kept, static_cast<size_t>(row.bound / 2) + (8u << 20)) << "kept after the sync";
  }

  // Every mail the stated size lets through is fetched whole: an honest
  // mail (stated size = real size) up to the bound itself, though the
  // socket also brings the answer's own lines and the TLS records' bytes,
  // which grow with the mail (past 64 KiB at a 64 MiB bound).
  struct Honest {
    long long bound;
    long long size;
  };
  for (const Honest row : {Honest{1 << 20, 1 << 20}, Honest{64LL << 20, (64LL << 20) - 60000},
                           Honest{64LL << 20, 64LL << 20}}) {
    SCOPED_TRACE(row.size);
    mr::set_mail_max_message_bytes_for_tests(row.bound);
    // The padding goes after the last part, where a reader skips it.
    std::string honest = raw_mail("x <x@qq.com>", "简历", "见附件", {{"cv.pdf", "%PDF-hn"}});
    while (static_cast<long long>(honest.size()) < row.size) {
      const auto left = static_cast<size_t>(row.size) - honest.size();
      honest += left > 2 ? std::string(std::min<size_t>(76, left - 2), 'x') + "\r\n"
                         : std::string(left, 'x');
    }
    const auto size = static_cast<long long>(honest.size());
    LyingImap server({{1, before, 400, Json()}, {2, honest, size, Json()}}, ++generation);
    env().set("IMAP_PORT", std::to_string(server.port()));
    mr::set_mail_ca_file(server.ca_file());
    PeakMemory peak;
    auto [mails, counts] = mr::fetch_resumes_classified();
    const size_t growth = peak.growth();
    std::printf("[mail bound] bound %lld B, honest mail of %lld B: peak +%zu MB\n", row.bound,
                size, growth >> 20);
    EXPECT_EQ(counts.refused, 0);
    EXPECT_EQ(counts.unread, 0);
    EXPECT_EQ(server.sent(2, "body"), std::make_pair(size, 1));
  }
}

}  // namespace
}  // namespace korvana::testing
