// A Qiniu Kodo upload endpoint on loopback that speaks version 2 of the
// resumable upload (start, parts, completion) and keeps the completed
// objects in memory. Every request must carry "Authorization: UpToken
// <ak>:<sign>:<policy>" signed with this fake's secret key, whose scope
// names this bucket and exactly the object's key; anything else is refused
// with 401 (bad token) or 403 (another key).
//
//   FakeQiniu qiniu("AK", "SK", "bkt");
//   env.set("QINIU_UP_HOST", qiniu.up_host());
//   ... upload ...
//   EXPECT_EQ(qiniu.object("resumes/t1/cv.pdf"), "%PDF-1.4 ...");
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/fake_http_server.hpp"

namespace korvana::testing {

class FakeQiniu {
 public:
  FakeQiniu(std::string access_key, std::string secret_key, std::string bucket);
  FakeQiniu(const FakeQiniu&) = delete;
  FakeQiniu& operator=(const FakeQiniu&) = delete;

  // The upload endpoint ("http://127.0.0.1:<port>").
  std::string up_host() const { return http_.base_url(); }
  // The bytes of a completed object, or nothing.
  std::optional<std::string> object(const std::string& key) const;
  size_t object_count() const;
  // The next request of `step` ("start", "part" or "complete") is answered
  // with `status` instead of being served.
  void fail_next(const std::string& step, int status);
  // Requests received, by step.
  size_t count(const std::string& step) const;
  FakeHttpServer& http() { return http_; }

 private:
  struct State;
  FakeAnswer serve(const RecordedRequest& req);
  std::shared_ptr<State> state_;
  FakeHttpServer http_;
};

}  // namespace korvana::testing
