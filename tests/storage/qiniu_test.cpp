/*
 * Runs the storage functions against a fake HTTP server standing in for Qiniu's upload, management
 * and download hosts, and checks the requests they send. The fixture makes Qiniu the active
 * backend, points its hosts at the fake and fixes the clock, so signatures and deadlines can be
 * compared exactly. A test queues answers for a method and path, makes the call, then reads back
 * the recorded requests; the helpers take a form field out of a body and the policy out of a
 * token.
 */
#include "src/storage/object_storage/qiniu.hpp"

#include "src/core/clock.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "tests/storage/storage_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::storage::object_storage {
namespace {

namespace fs = std::filesystem;
using korvana::testing::FakeAnswer;
using korvana::testing::FakeChunk;
using korvana::testing::FakeHttpServer;
using korvana::testing::read_file;
using korvana::testing::StorageTest;
using korvana::testing::write_file;

// Undoes URL-safe base64 by collecting six bits a character and writing a byte once eight are
// there. For "QUs=", Q and U give 12 bits: "A" goes out and 4 stay; s makes 10: "K" goes out and 2
// are dropped. The "=" is not in the alphabet and is skipped, so padding is optional.
std::string b64url_decode(std::string s) {
  for (auto& ch : s) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    auto pos = alphabet.find(ch);
    if (pos == std::string::npos) continue;
    // Older bits run off the top of the unsigned value without harm, as fewer than eight are still
    // waiting when a character arrives.
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The put policy inside an upload token "<ak>:<sign>:<policy>", after
// checking the signature.
Json policy_of(const std::string& token) {
  auto first = token.find(':');
  auto second = token.find(':', first + 1);
  EXPECT_EQ(token.substr(0, first), "AK");
  std::string encoded = token.substr(second + 1);
  // The signature covers the policy in its encoded form, so it is checked before decoding.
  EXPECT_EQ(token.substr(0, second), qiniu_sign({"AK", "SK"}, encoded));
  return Json::parse(b64url_decode(encoded));
}

// The value runs from the blank line after the name to the next line break, so this suits one-line
// fields only. A part whose header goes on after the name, such as with a filename, does not match
// and gives an empty string, as a missing field does.
std::string form_field(const std::string& body, const std::string& name) {
  std::string marker = "name=\"" + name + "\"\r\n\r\n";
  auto pos = body.find(marker);
  if (pos == std::string::npos) return {};
  pos += marker.size();
  return body.substr(pos, body.find("\r\n", pos) - pos);
}

class QiniuTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    env().set("STORAGE_BACKEND", "qiniu");
    env().set("QINIU_AK", "AK");
    env().set("QINIU_SK", "SK");
    env().set("QINIU_BUCKET", "bkt");
    env().set("QINIU_DOMAIN", "127.0.0.1:" + std::to_string(fake_.port()));
    env().set("QINIU_SCHEME", "http");
    env().set("QINIU_UP_HOST", fake_.base_url());
    env().set("QINIU_RS_HOST", fake_.base_url());
    source_ = iso_->data_root() / "cv.pdf";
    write_file(source_, "%PDF-resume");
  }
  FakeHttpServer fake_;
  fs::path source_;
  core::ClockOverride clock_{[] { return core::make_timestamp(2026, 1, 1); }};
  const int64_t now_ = 1767225600;  // 2026-01-01T00:00:00Z
};

TEST_F(QiniuTest, UploadSendsKeyScopedTokenAndRetriesConflictWithOverwrite) {
  // Answers are used in order: the first attempt meets 614, the second succeeds.
  fake_.on("POST", "/",
           {FakeAnswer::json({{"error", "file exists"}}, 614),
            FakeAnswer::json({{"key", "resumes/t1/cv.pdf"}})});
  EXPECT_EQ(upload(source_, "t1", "folder/cv.pdf"), "qiniu://resumes/t1/cv.pdf");
  auto reqs = fake_.requests("POST", "/");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(form_field(r.body, "key"), "resumes/t1/cv.pdf");
    EXPECT_NE(r.body.find("%PDF-resume"), std::string::npos);
  }
  Json first = policy_of(form_field(reqs[0].body, "token"));
  Json retry = policy_of(form_field(reqs[1].body, "token"));
  EXPECT_EQ(first["scope"], "bkt:resumes/t1/cv.pdf");
  EXPECT_EQ(first["deadline"], now_ + 3600);
  EXPECT_FALSE(first.contains("insertOnly"));
  // The retry keeps the scope of one key and differs by insertOnly, which the first policy leaves
  // out.
  EXPECT_EQ(retry["scope"], "bkt:resumes/t1/cv.pdf");
  EXPECT_EQ(retry["insertOnly"], 0);
}

TEST_F(QiniuTest, UploadFailuresGiveNoValue) {
  struct Case {
    std::vector<FakeAnswer> answers;
    size_t calls;
  };
  std::vector<Case> cases;
  // Only 614 earns a second attempt, and a second 614 ends the upload. A plain 500 or a dropped
  // connection is not retried.
  cases.push_back({{FakeAnswer::status_only(500)}, 1});
  cases.push_back({{FakeAnswer::status_only(614), FakeAnswer::status_only(614)}, 2});
  cases.push_back({{FakeAnswer::dropped()}, 1});
  for (auto& tc : cases) {
    fake_.reset();
    fake_.on("POST", "/", tc.answers);
    EXPECT_EQ(upload(source_, "t1"), std::nullopt);
    EXPECT_EQ(fake_.count("POST", "/"), tc.calls);
  }
}

TEST_F(QiniuTest, SignedPrivateAddressStreamsTheObject) {
  auto url = sign_url("qiniu://resumes/t1/张 三.pdf", "t1", 3600);
  ASSERT_TRUE(url);
  // The key is percent-encoded but keeps its slashes, and a space becomes %20. The signature
  // covers the address up to and including the expiry, so the token must be added last.
  std::string base = "http://127.0.0.1:" + std::to_string(fake_.port()) +
                     "/resumes/t1/%E5%BC%A0%20%E4%B8%89.pdf?e=" + std::to_string(now_ + 3600);
  EXPECT_EQ(*url, base + "&token=" + qiniu_sign({"AK", "SK"}, base));
  EXPECT_EQ(sign_url("local://resumes/t1/a.pdf", "t1"), std::nullopt);
  EXPECT_EQ(sign_url("qiniu://resumes/t1/a.pdf", "t2"), std::nullopt);  // another company's

  FakeAnswer file;
  file.content_type = "application/pdf";
  file.chunks = {FakeChunk{"part-1;"}, FakeChunk{"part-2"}};
  fake_.on("GET", "/resumes/t1/cv.pdf", file);
  auto dst = iso_->data_root() / "dl" / "cv.pdf";
  EXPECT_TRUE(download("qiniu://resumes/t1/cv.pdf", dst, "t1"));
  // Refused for the other company, and the copy already at dst stays whole, as the next check
  // shows.
  EXPECT_FALSE(download("qiniu://resumes/t1/cv.pdf", dst, "t2"));
  EXPECT_EQ(read_file(dst), "part-1;part-2");
  auto got = fake_.requests("GET", "/resumes/t1/cv.pdf").at(0);
  // A download signs its own address for 600 seconds, apart from the 3600 asked of sign_url above.
  EXPECT_EQ(got.query_param("e"), std::to_string(now_ + 600));
  EXPECT_FALSE(got.query_param("token").empty());

  EXPECT_FALSE(
      download("qiniu://resumes/t1/missing.pdf", iso_->data_root() / "dl" / "m.pdf", "t1"));
  EXPECT_FALSE(fs::exists(iso_->data_root() / "dl" / "m.pdf"));
  // A remote object is fetched into a temporary file that keeps the extension. It stays on disk
  // after the call, so the test removes it.
  auto tmp = resolve_to_local_path("qiniu://resumes/t1/cv.pdf", "t1");
  ASSERT_TRUE(tmp);
  EXPECT_EQ(tmp->extension(), ".pdf");
  EXPECT_EQ(tmp->filename().string().rfind("oss_dl_", 0), 0u);
  fs::remove(*tmp);
  fake_.on("HEAD", "/resumes/t1/cv.pdf", FakeAnswer::text(""));
  EXPECT_TRUE(head_exists("qiniu://resumes/t1/cv.pdf"));
  EXPECT_FALSE(head_exists("qiniu://resumes/t1/missing.pdf"));
}

TEST_F(QiniuTest, DeleteUsesManagementSignatureAndTreats612AsGone) {
  // The bucket and key travel encoded in the path itself, and the management signature is taken
  // over that path and a line break.
  const std::string path = "/delete/" + urlsafe_b64("bkt:resumes/t1/cv.pdf");
  struct Case {
    int status;
    bool result;
  };
  for (auto tc : std::vector<Case>{{200, true}, {612, true}, {599, false}}) {
    fake_.reset();
    fake_.on("POST", path, FakeAnswer::json(Json::object(), tc.status));
    EXPECT_EQ(remove("qiniu://resumes/t1/cv.pdf", "t1"), tc.result) << tc.status;
    auto r = fake_.requests("POST", path).at(0);
    EXPECT_EQ(r.header("Authorization"), "QBox " + qiniu_sign({"AK", "SK"}, path + "\n"));
  }
}

TEST_F(QiniuTest, UploadCredentialWritesExactlyOneKey) {
  auto cred = upload_credential("t1", "C:/Users/x/履历.pdf", 600);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->key, "resumes/t1/履历.pdf");
  EXPECT_EQ(cred->uri, "qiniu://resumes/t1/履历.pdf");
  Json policy = policy_of(cred->token);
  // The whole policy is compared, so an added or missing field fails as well as a wrong one.
  EXPECT_EQ(
      policy,
      Json({{"scope", "bkt:resumes/t1/履历.pdf"}, {"insertOnly", 0}, {"deadline", now_ + 600}}));
  // With the clock fixed the token is the same on each run, so these two letters cannot turn up in
  // it by chance one day.
  EXPECT_EQ(cred->token.find("SK"), std::string::npos);
  EXPECT_EQ(upload_credential("../t2", "a.pdf"), std::nullopt);
}

}  // namespace
}  // namespace korvana::storage::object_storage
