/*
 * Uploads a file straight to an object store with a token made beforehand, then checks the status
 * returned and what the fake store holds. The fixture points the Qiniu settings at a local fake
 * with the same key pair and bucket, so tokens made by QiniuBackend are accepted there. Tests
 * write file_, take a credential for a name, and hand its token and key to direct_upload_v2.
 */
#include "src/storage/object_storage/direct_upload.hpp"

#include "src/core/http_client.hpp"
#include "src/storage/object_storage/qiniu.hpp"
#include "tests/storage/storage_fixture.hpp"
#include "tests/support/fake_qiniu.hpp"

namespace korvana::storage::object_storage {
namespace {

namespace fs = std::filesystem;
using korvana::testing::FakeQiniu;
using korvana::testing::StorageTest;
using korvana::testing::write_file;

class DirectUploadTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    env().set("QINIU_AK", "AK");
    env().set("QINIU_SK", "SK");
    env().set("QINIU_BUCKET", "bkt");
    env().set("QINIU_DOMAIN", "files.example");
    env().set("QINIU_UP_HOST", qiniu_.up_host() + "/");
    file_ = iso_->data_root() / "cv.pdf";
  }
  UploadCredential credential(const std::string& name) {
    return *QiniuBackend().upload_credential("t1", name, 600);
  }
  FakeQiniu qiniu_{"AK", "SK", "bkt"};
  fs::path file_;
};

TEST_F(DirectUploadTest, FileGoesUpInPartsUnderTheTokensKey) {
  struct Case {
    std::string bytes;
    size_t part_bytes;
    size_t parts;
  };
  // Parts are the size divided by part_bytes, rounded up: 15 bytes in fives make 3. An empty file
  // still sends one part.
  for (const Case& tc : {Case{"%PDF-1.4 twelve", 5, 3}, Case{"%PDF-1.4", 8, 1},
                         Case{"%PDF-1.4 x", 4 << 20, 1}, Case{"", 8, 1}}) {
    SCOPED_TRACE(tc.bytes + "/" + std::to_string(tc.part_bytes));
    write_file(file_, tc.bytes);
    auto cred = credential("cv.pdf");
    // The fake's count runs on across the rows, so only the difference belongs to this upload. The
    // rows share one key, and a later upload replaces the earlier object.
    size_t before = qiniu_.count("part");
    EXPECT_EQ(direct_upload_v2(file_, cred.token, cred.key, tc.part_bytes), 200);
    EXPECT_EQ(qiniu_.count("part") - before, tc.parts);
    EXPECT_EQ(qiniu_.object("resumes/t1/cv.pdf"), tc.bytes);
  }
}

TEST_F(DirectUploadTest, ARefusedStepStopsTheUploadWithItsStatus) {
  write_file(file_, "%PDF-1.4 twelve");
  auto cred = credential("cv.pdf");
  // A token for one key cannot write another.
  EXPECT_EQ(direct_upload_v2(file_, cred.token, "resumes/t1/other.pdf"), 403);
  for (const std::string step : {"start", "part", "complete"}) {
    SCOPED_TRACE(step);
    qiniu_.fail_next(step, 579);
    EXPECT_EQ(direct_upload_v2(file_, cred.token, cred.key, 5), 579);
  }
  // A failure at "complete" comes after the parts have gone up, yet even then no object appears.
  EXPECT_EQ(qiniu_.object_count(), 0u);
  // Forged tokens are refused by the store.
  EXPECT_EQ(direct_upload_v2(file_, "AK:forged:" + cred.token.substr(cred.token.rfind(':') + 1),
                             cred.key),
            401);
}

TEST_F(DirectUploadTest, UnusableInputsThrow) {
  write_file(file_, "%PDF");
  EXPECT_THROW(direct_upload_v2(file_, "no-policy", "k"), std::invalid_argument);
  EXPECT_THROW(direct_upload_v2(file_, "AK:sig:bm90IGpzb24", "k"), std::invalid_argument);
  auto cred = credential("cv.pdf");
  EXPECT_THROW(direct_upload_v2(iso_->data_root() / "missing.pdf", cred.token, cred.key),
               std::runtime_error);
  EXPECT_EQ(bucket_of_upload_token(cred.token), "bkt");
  // Stopped last, since nothing can be uploaded afterwards. An unreachable host throws, while a
  // refusal comes back as a status.
  qiniu_.http().stop();
  EXPECT_THROW(direct_upload_v2(file_, cred.token, cred.key), core::HttpError);
}

}  // namespace
}  // namespace korvana::storage::object_storage
