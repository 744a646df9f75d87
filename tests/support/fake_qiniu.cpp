/*
 * Plays an object store's multipart upload in memory: start an upload, put its parts, then
 * complete it into an object. serve() handles these requests under one mutex, telling the steps
 * apart by the number of path segments, and checks scripted failures, then the signed token, then
 * the step itself. An upload lives in State from start to complete, and its bytes can be seen
 * through object() only after completion.
 */
#include "tests/support/fake_qiniu.hpp"

#include <vector>

#include "src/core/base64.hpp"
#include "src/core/digest.hpp"

namespace korvana::testing {
namespace {

std::string fake_qiniu_sign(const std::string& sk, std::string_view data) {
  return core::base64_encode(core::hmac_sha1(sk, data), core::Base64Alphabet::url_safe);
}

std::vector<std::string> fake_qiniu_segments(const std::string& path) {
  std::vector<std::string> out;
  // Starts after the leading slash. "/a/b" gives "a" and "b", and a trailing slash adds an empty
  // last segment.
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    out.push_back(path.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

}  // namespace

struct FakeQiniu::State {
  std::string access_key, secret_key, bucket;
  mutable std::mutex mu;
  std::map<std::string, std::string> objects;
  // Parts are kept by number, so they may arrive in any order.
  struct Upload {
    std::string key;
    std::map<int, std::string> parts;
  };
  std::map<std::string, Upload> uploads;
  // Step name to the status its next request gets; serve() removes the entry once used.
  std::map<std::string, int> failures;
  std::map<std::string, size_t> counts;
  int next_id = 1;
};

FakeQiniu::FakeQiniu(std::string access_key, std::string secret_key, std::string bucket)
    : state_(std::make_shared<State>()) {
  state_->access_key = std::move(access_key);
  state_->secret_key = std::move(secret_key);
  state_->bucket = std::move(bucket);
  http_.on("*", "/buckets/{rest:path}", [this](const RecordedRequest& req) { return serve(req); });
}

std::optional<std::string> FakeQiniu::object(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->objects.find(key);
  if (it == state_->objects.end()) return std::nullopt;
  return it->second;
}

size_t FakeQiniu::object_count() const {
  std::lock_guard lock(state_->mu);
  return state_->objects.size();
}

void FakeQiniu::fail_next(const std::string& step, int status) {
  std::lock_guard lock(state_->mu);
  // One pending failure per step: a second call before it is used replaces the status.
  state_->failures[step] = status;
}

size_t FakeQiniu::count(const std::string& step) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->counts.find(step);
  return it == state_->counts.end() ? 0 : it->second;
}

FakeAnswer FakeQiniu::serve(const RecordedRequest& req) {
  // /buckets/<bucket>/objects/<encoded key>/uploads[/<id>[/<part>]]
  auto seg = fake_qiniu_segments(req.path);
  if (seg.size() < 5 || seg[0] != "buckets" || seg[2] != "objects" || seg[4] != "uploads")
    return FakeAnswer::json({{"error", "no such route"}}, 404);
  // Five segments start an upload, six complete it, and seven are a part. Longer paths also count
  // as "part" and are refused below by the size check.
  std::string step = seg.size() == 5 ? "start" : seg.size() == 6 ? "complete" : "part";
  State& s = *state_;
  std::lock_guard lock(s.mu);
  // Counted before the failure and token checks, so refused attempts and retries are included.
  ++s.counts[step];
  if (auto f = s.failures.find(step); f != s.failures.end()) {
    int status = f->second;
    s.failures.erase(f);
    return FakeAnswer::json({{"error", "scripted failure"}}, status);
  }
  // The token: "UpToken <ak>:<sign>:<policy>", signed with our secret key.
  std::string auth = req.header("Authorization");
  if (auth.rfind("UpToken ", 0) != 0) return FakeAnswer::json({{"error", "no token"}}, 401);
  std::string token = auth.substr(8);
  auto c1 = token.find(':');
  // For "ak:sg:pol" the colons are at 2 and 5, giving key "ak", signature "sg" and policy "pol".
  auto c2 = token.find(':', c1 == std::string::npos ? 0 : c1 + 1);
  if (c1 == std::string::npos || c2 == std::string::npos)
    return FakeAnswer::json({{"error", "bad token"}}, 401);
  std::string encoded_policy = token.substr(c2 + 1);
  // The signature covers the policy as encoded text, so it is checked before decoding.
  if (token.substr(0, c1) != s.access_key ||
      token.substr(c1 + 1, c2 - c1 - 1) != fake_qiniu_sign(s.secret_key, encoded_policy))
    return FakeAnswer::json({{"error", "bad token"}}, 401);
  auto policy_text = core::base64_decode(encoded_policy, core::Base64Alphabet::url_safe);
  Json policy = policy_text ? parse_json_or(*policy_text, nullptr) : Json();
  auto key = core::base64_decode(seg[3], core::Base64Alphabet::url_safe);
  // The scope must name this very key: for bucket "b" and key "a/c.txt" it is "b:a/c.txt". A scope
  // of the bucket alone gets 403.
  if (!key || seg[1] != s.bucket || !policy.is_object() ||
      json_str(policy, "scope") != s.bucket + ":" + *key)
    return FakeAnswer::json({{"error", "key not allowed by token"}}, 403);

  if (step == "start") {
    if (req.method != "POST") return FakeAnswer::json({{"error", "method"}}, 405);
    std::string id = "up" + std::to_string(s.next_id++);
    s.uploads[id] = State::Upload{*key, {}};
    return FakeAnswer::json({{"uploadId", id}, {"expireAt", 1900000000}});
  }
  // Segment 5 exists here because the steps other than "start" have at least six. An id opened for
  // another key is treated as unknown.
  auto up = s.uploads.find(seg[5]);
  if (up == s.uploads.end() || up->second.key != *key)
    return FakeAnswer::json({{"error", "no such upload"}}, 612);
  if (step == "part") {
    if (req.method != "PUT" || seg.size() != 7) return FakeAnswer::json({{"error", "method"}}, 405);
    int number = std::atoi(seg[6].c_str());
    // Sending the same number again replaces the earlier bytes. The etag comes from the number,
    // not the content.
    up->second.parts[number] = req.body;
    return FakeAnswer::json({{"etag", "etag-" + std::to_string(number)}, {"md5", ""}});
  }
  if (req.method != "POST") return FakeAnswer::json({{"error", "method"}}, 405);
  Json body = req.json();
  std::string bytes;
  int expected = 1;
  for (const auto& part : body.value("parts", Json::array())) {
    int number = part.value("partNumber", 0);
    auto it = up->second.parts.find(number);
    // The list must run 1, 2, 3 without gaps: for parts 1 and 3, the second has 3 where 2 is
    // expected and gets 400. The upload stays open then, so the client can try again.
    if (number != expected++ || it == up->second.parts.end() ||
        part.value("etag", "") != "etag-" + std::to_string(number))
      return FakeAnswer::json({{"error", "parts do not match"}}, 400);
    bytes += it->second;
  }
  // Stored after the whole list has passed, so a refused completion leaves an existing object
  // unchanged. An empty list stores an empty object.
  s.objects[*key] = bytes;
  // The id ends here; completing it again answers 612.
  s.uploads.erase(up);
  return FakeAnswer::json({{"hash", "h"}, {"key", *key}});
}

}  // namespace korvana::testing
