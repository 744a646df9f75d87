// The server's mail sync against a real mailbox whose connection is cut in
// the middle of a fetch: the sync reports the failure, and the next sync
// files every mail once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "src/context/tenant.hpp"
#include "src/domains/hr/mail/sync.hpp"
#include "src/core/digest.hpp"
#include "src/domains/hr/repository/repo.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/domains/mail/mail_fixture.hpp"

namespace korvana::testing {
namespace {

namespace mr = domains::hr::mail;

// A TCP relay on loopback in front of the mail server that passes TLS
// through untouched and, while `cut_after` is above 0, closes both sides
// once the server has sent that many bytes on one connection (the TLS
// setup, the login and the header pass are a few kilobytes; a whole-message
// fetch of large attachments runs past it).
class CuttingRelay {
 public:
  explicit CuttingRelay(int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 8) != 0)
      throw std::runtime_error("relay: bind/listen failed");
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~CuttingRelay() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  void cut_after(size_t bytes) { cut_after_ = bytes; }
  int cuts() const { return cuts_; }

 private:
  void serve() {
    while (!stop_) {
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_port_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) relay(client, server);
      ::close(server);
      ::close(client);
    }
  }
  // One connection, until either side closes or the cut.
  void relay(int client, int server) {
    const size_t limit = cut_after_;
    size_t from_server = 0;
    char buf[16384];
    while (!stop_) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 200) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        if (i == 1) {
          from_server += static_cast<size_t>(n);
          if (limit > 0 && from_server > limit) {
            ++cuts_;
            return;  // both sides are closed by the caller, mid-response
          }
        }
        const int to = i == 0 ? server : client;
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
          if (w <= 0) return;
          sent += w;
        }
      }
    }
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> cut_after_{0};
  std::atomic<int> cuts_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class MailSyncImapTest : public MailboxTest {};

TEST_F(MailSyncImapTest, AConnectionLostInAFetchFailsTheSyncAndTheNextOneFilesEveryMail) {
  // Three forwarded resumes of about 300 KB each.
  for (int i = 1; i <= 3; ++i) {
    std::string pdf = "%PDF-1.4\n";
    for (int k = 0; pdf.size() < 300000; ++k)
      pdf += "resume " + std::to_string(i * 1000000 + k) + "\n";
    const std::string name = i == 1 ? "张三" : i == 2 ? "李四" : "王五";
    deliver(raw_mail("BOSS直聘 <notice@mail.zhipin.com>", name + "|3年|应聘运营|南京|8-12K",
                     "见附件", {{name + ".pdf", pdf}}));
  }
  CuttingRelay relay(imap_->port());
  env().set("IMAP_PORT", std::to_string(relay.port()));
  relay.cut_after(64 * 1024);

  std::vector<std::string> stored;
  mr::MailSyncDeps deps = mr::default_mail_sync_deps();
  deps.store_file = [&](const std::string& path, const std::string& data_id) {
    stored.push_back(data_id);
    return "store://" + data_id + "/" + std::filesystem::path(path).filename().string();
  };
  deps.queue_profile = [](const std::string&) {};
  deps.fetch_replies = [](const std::map<std::string, std::string>&) {
    return std::vector<mr::CandidateReply>{};
  };
  const std::string tenant = context::current_tenant();

  const Json failed = mr::run_mail_sync(tenant, "cut000000001", std::nullopt, deps)["data"];
  EXPECT_EQ(relay.cuts(), 1);
  EXPECT_EQ(failed["level"], "error");
  EXPECT_EQ(failed["title"], "邮箱同步失败");
  const std::string why = json_str(failed, "message");
  EXPECT_NE(why.find(": "), std::string::npos) << why;    // "<kind>: <text>"
  EXPECT_NE(why.find("连接中断"), std::string::npos) << why;  // the words of the mailbox test
  EXPECT_EQ(why.find("忽略"), std::string::npos) << why;  // no mail counted as noise
  EXPECT_TRUE(stored.empty());

  relay.cut_after(0);
  const Json done = mr::run_mail_sync(tenant, "cut000000002", std::nullopt, deps)["data"];
  EXPECT_EQ(done["title"], "邮箱同步完成");
  EXPECT_EQ(json_str(done, "message").rfind("新增 3 份简历，", 0), 0u) << done;
  EXPECT_NE(json_str(done, "message").find("BOSS转发 3 / 自投 0，忽略 0 封"), std::string::npos);
  const Json again = mr::run_mail_sync(tenant, "cut000000003", std::nullopt, deps)["data"];
  EXPECT_EQ(json_str(again, "message").rfind("没有新简历（3 封已存在）", 0), 0u) << again;
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"mail:张三", "mail:李四", "mail:王五"}));
}

// Whether a reply came after the invitation, and the time stored for it,
// are the mail server's receiving time (never later than the sync); the
// Date its sender wrote is only shown. A reply that names the invitation
// in In-Reply-To or References came after it.
TEST_F(MailSyncImapTest, AReplyIsOrderedByItsArrival) {
  struct Case {
    const char* why;
    std::string date;     // the Date header; "" unreadable
    std::string arrival;  // the server's receiving time
    std::string headers;
    std::string stored;   // boss_ts; "" when not captured
  };
  const std::vector<Case> cases = {
      {"3 s after, UTC wall time labelled +0800, In-Reply-To", "Mon, 1 Jun 2026 02:00:03 +0800",
       "Mon, 1 Jun 2026 10:00:03 +0800", "In-Reply-To: <inv@corp.cn>\r\n",
       "2026-06-01 02:00:03.000000"},
      {"an early Date, no reference", "Sun, 31 May 2026 10:00:00 +0800",
       "Mon, 1 Jun 2026 11:00:00 +0800", "", "2026-06-01 03:00:00.000000"},
      {"a Date in the future", "Mon, 1 Jan 2035 10:00:00 +0800", "Mon, 1 Jun 2026 12:00:00 +0800",
       "", "2026-06-01 04:00:00.000000"},
      {"no readable Date", "", "Mon, 1 Jun 2026 13:00:00 +0800", "", "2026-06-01 05:00:00.000000"},
      {"a late Date on the application received before", "Mon, 1 Jun 2026 14:00:00 +0800",
       "Mon, 1 Jun 2026 09:00:00 +0800", "", ""},
      {"received before, References names the invitation", "Mon, 1 Jun 2026 09:30:00 +0800",
       "Mon, 1 Jun 2026 09:30:00 +0800", "References: <x@corp.cn> <inv@corp.cn>\r\n",
       "2026-06-01 01:30:00.000000"},
      {"an arrival in the future", "Mon, 1 Jun 2026 10:00:00 +0800",
       "Fri, 1 Jan 2100 10:00:00 +0800", "", core::to_stored_text(now())},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "c" + std::to_string(i);
    Json cand{{"data_id", id}, {"name", "候选人" + id}, {"email", id + "@qq.com"}, {"source", "mail"}};
    domains::hr::repo::upsert_candidate(cand);
    domains::hr::repo::update_interaction(id, {{"invite_sent_at", "2026-06-01 02:00:00.000000"}});
    domains::hr::repo::write_event({.event_type = "interview_invite_email",
                                    .data_id = id,
                                    .payload = {{"time_text", "7月1日(周三) 09:00"},
                                                {"message_id", "<inv@corp.cn>"}}});
    deliver(raw_mail("候选人 <" + id + "@qq.com>", "回复：面试", "好的，没问题，我会准时到。", {},
                     cases[i].date, "Message-ID: <r" + id + "@qq.com>\r\n" + cases[i].headers),
            cases[i].arrival);
  }
  mr::MailSyncDeps deps = mr::default_mail_sync_deps();
  deps.chat = [](const Json&, double, int, bool) { return std::string(R"({"intent": "other"})"); };
  mr::capture_mail_replies(context::current_tenant(), "order0000001", deps);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.why);
    const std::string id = "c" + std::to_string(i);
    const auto messages = domains::hr::repo::list_candidate_messages(id);
    ASSERT_EQ(messages.size(), c.stored.empty() ? 0u : 1u);
    const Json inter = *domains::hr::repo::get_interaction(id);
    if (c.stored.empty()) {
      EXPECT_TRUE(inter["last_reply_at"].is_null());
      continue;
    }
    EXPECT_EQ(storage::stored_from_text(messages[0]["boss_ts"]), c.stored);
    EXPECT_EQ(inter["last_reply_at"], c.stored);
  }
}

// A UID names a mail only within its mailbox generation (server, account,
// folder, UIDVALIDITY). Keys stored before generations were named stay
// with the first generation synced, so nothing of it is filed twice; a
// mailbox switch or a mailbox made again files its mails, each once.
TEST_F(MailSyncImapTest, AMailboxSwitchOrNewUidValidityFilesTheNewMail) {
  namespace repo = domains::hr::repo;
  env().set("IMAP_AUTHSERV_ID", "mx.example.test");
  // Each folder holds, as UIDs 1..3: a site mail the receiving server did
  // not vouch for (filed as "mail:u<UID>"), a self-application of one
  // address, and a reply without Message-ID of an invited candidate.
  auto fill = [&](const std::string& folder, const std::string& name) {
    deliver(raw_mail("BOSS直聘 <notice@mail.zhipin.com>", name + "|3年|应聘运营|南京|8-12K",
                     "见附件", {{name + ".pdf", "%PDF-1.4 " + name}}),
            "Mon, 1 Jun 2026 10:00:00 +0800", folder);
    deliver(raw_mail("李雷 <lilei@163.com>", "求职简历", "您好，附件是我的简历。",
                     {{"李雷简历-" + folder + ".pdf", "%PDF-1.4 lilei " + name}}),
            "Mon, 1 Jun 2026 10:01:00 +0800", folder);
    deliver(raw_mail("候选人 <c1@qq.com>", "回复：面试", "好的，我会准时到。" + name),
            "Mon, 1 Jun 2026 10:02:00 +0800", folder);
  };
  fill("hra", "赵甲");
  fill("hrb", "钱乙");

  // What the company held before keys named their generation: hra's three
  // mails, under the plain keys.
  const std::string tenant = context::current_tenant();
  Json old_forward{{"data_id", "mail:u1"}, {"name", "赵甲"}, {"source", "mail"}};
  repo::upsert_candidate(old_forward);
  repo::update_interaction("mail:u1", {{"resume_pdf_path", "store://old/u1.pdf"}});
  Json old_application{{"data_id", "mail:sa:lilei@163.com"}, {"name", "李雷"}, {"source", "mail"}};
  repo::upsert_candidate(old_application);
  repo::update_interaction(
      "mail:sa:lilei@163.com",
      {{"status", "resume_received"},
       {"resume_pdf_path", "store://old/sa2.pdf"},
       {"mail_submissions",
        Json::array({Json{{"uid", 2},
                                  {"subject", "求职简历"},
                                  {"pdf_uri", "store://old/sa2.pdf"},
                                  {"body_text", "您好，附件是我的简历。"}}})}});
  Json invited{{"data_id", "c1"}, {"name", "候选人"}, {"email", "c1@qq.com"}, {"source", "mail"}};
  repo::upsert_candidate(invited);
  repo::update_interaction("c1", {{"invite_sent_at", "2026-05-20 00:00:00.000000"}});
  repo::append_candidate_message(
      {.data_id = "c1", .role = "candidate", .text = "好的，我会准时到。赵甲",
       .msg_hash = core::md5_hex("c1:3")});

  std::vector<std::string> stored;
  mr::MailSyncDeps deps = mr::default_mail_sync_deps();
  deps.store_file = [&](const std::string& path, const std::string& data_id) {
    stored.push_back(data_id);
    return "store://" + data_id + "/" + std::filesystem::path(path).filename().string();
  };
  deps.queue_profile = [](const std::string&) {};
  deps.infer_position = [](std::string_view) { return std::optional<std::string>(); };

  struct Step {
    const char* why;
    std::string folder;
    bool remake;          // delete the folder and fill it again first
    std::string message;  // the alert message's start
    size_t replies;       // c1's messages after the step
    size_t submissions;   // 李雷's submissions after the step
  };
  const std::vector<Step> steps = {
      {"the first sync after the change: the old keys are the plain generation's", "hra", false,
       "没有新简历（2 封已存在）", 1, 1},
      {"a switch to another folder with the same UIDs", "hrb", false, "新增 2 份简历", 2, 2},
      {"that folder again", "hrb", false, "没有新简历（2 封已存在）", 2, 2},
      {"the first folder made again: a new UIDVALIDITY, the same UIDs", "hra", true,
       "新增 2 份简历", 3, 3},
      {"the new generation again", "hra", false, "没有新简历（2 封已存在）", 3, 3},
      {"back to the second folder", "hrb", false, "没有新简历（2 封已存在）", 3, 3},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.why);
    if (step.remake) {
      imap_->delete_folder(kUser, kPass, step.folder);
      fill(step.folder, "孙丙");
    }
    env().set("IMAP_FOLDER", step.folder);
    const Json alert =
        mr::run_mail_sync(tenant, "gen00000000" + std::to_string(i), std::nullopt, deps)["data"];
    EXPECT_EQ(json_str(alert, "message").rfind(step.message, 0), 0u) << alert.dump();
    EXPECT_EQ(repo::list_candidate_messages("c1").size(), step.replies);
    const auto lilei = repo::get_interaction("mail:sa:lilei@163.com");
    ASSERT_TRUE(lilei);
    EXPECT_EQ(storage::parse_json_list((*lilei)["mail_submissions"]).size(), step.submissions);
  }
  // Each unvouched site mail under its own key: the old one kept, the
  // others beside it; nothing stored twice.
  for (const char* name : {"赵甲", "钱乙", "孙丙"}) {
    const auto rows =
        storage::select(domains::hr::candidates_table(), storage::Where().eq("name", name));
    ASSERT_EQ(rows.size(), 1u) << name;
    const std::string key = json_str(rows[0], "data_id");
    EXPECT_EQ(key.rfind("mail:u1", 0), 0u) << key;
  }
  EXPECT_EQ(stored.size(), 4u);  // two site mails, two applications
}

// Two accounts whose names fold to the same folder name, with the same
// UIDVALIDITY: each keeps its own saved files and refusals, so each
// resume is filed for its own applicant and a refusal in one never skips
// the other's mail.
TEST_F(MailSyncImapTest, AMailboxGenerationKeepsItsOwnFilesAndRefusals) {
  const std::string a = "hr2@corp.test", b = "hr2_corp.test";
  imap_ = std::make_unique<DovecotImap>(
      std::vector<std::pair<std::string, std::string>>{{a, kPass}, {b, kPass}});
  domains::hr::mail::set_mail_ca_file(imap_->ca_file());
  env().set("IMAP_PORT", std::to_string(imap_->port()));
  struct Row {
    std::string account;
    long long uid;
    std::string address;
    std::string owner;  // whose resume the file holds
  };
  const std::vector<Row> rows = {
      {a, 1, "zhao@gmail.com", "赵一"},
      {a, 2, "sun@gmail.com", "孙三"},
      {b, 1, "qian@gmail.com", "钱二"},
      {b, 2, "li@gmail.com", "李四"},
  };
  for (const Row& r : rows)
    imap_->append(r.account, kPass,
                  raw_mail(r.owner + " <" + r.address + ">", "求职简历", "您好，附件是我的简历。",
                           {{"resume.pdf", "%PDF-1.4 " + r.owner}}),
                  "Mon, 1 Jun 2026 10:0" + std::to_string(r.uid) + ":00 +0800");
  for (const std::string& account : {a, b}) imap_->set_uid_validity(account, "INBOX", 1234567);

  std::map<std::string, std::string> filed;  // data_id -> the stored file's bytes
  std::filesystem::path saved;               // the folder account a's files went to
  mr::MailSyncDeps deps = mr::default_mail_sync_deps();
  deps.store_file = [&](const std::string& path, const std::string& data_id) {
    filed[data_id] = read_file(path);
    saved = std::filesystem::path(path).parent_path();
    return "store://" + data_id;
  };
  deps.queue_profile = [](const std::string&) {};
  deps.infer_position = [](std::string_view) { return std::optional<std::string>(); };
  const std::string tenant = context::current_tenant();

  env().set("IMAP_USER", a);
  mr::run_mail_sync(tenant, "fold00000001", std::nullopt, deps);
  // A refusal remembered for account a's UID 2.
  ASSERT_FALSE(saved.empty());
  std::filesystem::create_directories(saved / ".refused");
  write_file(saved / ".refused" / "2", "refused\n");
  env().set("IMAP_USER", b);
  mr::run_mail_sync(tenant, "fold00000002", std::nullopt, deps);

  for (const Row& r : rows) {
    SCOPED_TRACE(r.account + " UID " + std::to_string(r.uid));
    const std::string key = "mail:sa:" + r.address;
    ASSERT_TRUE(filed.count(key)) << key;
    EXPECT_EQ(filed[key], "%PDF-1.4 " + r.owner);
    const auto inter = domains::hr::repo::get_interaction(key);
    ASSERT_TRUE(inter);
    EXPECT_EQ((*inter)["resume_pdf_path"], "store://" + key);
  }
}

}  // namespace
}  // namespace korvana::testing
