/*
 * Imitates a chat-completions endpoint by turning scripted replies into FakeAnswer values on one
 * FakeHttpServer route. The factories fill a FakeLlmReply, script() installs a list of them, and
 * answer() takes the next one for each POST and renders it by kind. The provider's mutex guards
 * the reply list and its position, while the record of requests, the waiting and the release of
 * stalls are left to the server. Replacing the script therefore does not clear the recorded
 * requests.
 */
#include "tests/support/fake_llm_provider.hpp"

namespace korvana::testing {
namespace {

// Must agree with base_url(), which ends in "/v1" so that a client adds just "/chat/completions".
constexpr const char* kPath = "/v1/chat/completions";

}  // namespace

FakeLlmReply FakeLlmReply::text(std::string content, std::string finish) {
  FakeLlmReply r;
  r.message = Json{{"role", "assistant"}, {"content", std::move(content)}};
  r.finish_reason = std::move(finish);
  return r;
}

// The finish reason keeps its default "stop", so the reply looks complete although its content is
// empty.
FakeLlmReply FakeLlmReply::reasoning(std::string reasoning) {
  FakeLlmReply r;
  r.message = Json{{"role", "assistant"}, {"content", ""}, {"reasoning_content", reasoning}};
  return r;
}

FakeLlmReply FakeLlmReply::tool_calls(const std::vector<Json>& calls, Json content) {
  FakeLlmReply r;
  Json list = Json::array();
  for (const auto& c : calls) {
    Json entry{{"type", "function"}};
    // A call given without an id stays without one, which lets a test send an incomplete call.
    if (c.contains("id")) entry["id"] = c["id"];
    Json args = c.value("arguments", Json("{}"));
    // The protocol carries arguments as text. A string goes through untouched, even if it is not
    // valid JSON; an object such as {"x": 1} is serialized, and missing arguments become "{}".
    entry["function"] = Json{{"name", c.value("name", "")},
                             {"arguments", args.is_string() ? args : Json(dump_http(args))}};
    list.push_back(std::move(entry));
  }
  r.message = Json{{"role", "assistant"}, {"content", std::move(content)}, {"tool_calls", list}};
  r.finish_reason = "tool_calls";
  return r;
}

FakeLlmReply FakeLlmReply::empty(Json finish_reason) {
  FakeLlmReply r;
  r.message = Json{{"role", "assistant"}, {"content", nullptr}};
  r.finish_reason = std::move(finish_reason);
  return r;
}

FakeLlmReply FakeLlmReply::status(int code, FakeHeaders headers) {
  FakeLlmReply r;
  r.kind = Kind::kStatus;
  r.status_code = code;
  r.headers = std::move(headers);
  return r;
}

FakeLlmReply FakeLlmReply::stream(std::vector<Json> chunks, std::chrono::milliseconds gap) {
  FakeLlmReply r;
  r.kind = Kind::kStream;
  r.chunks = std::move(chunks);
  r.gap = gap;
  return r;
}

// Two pieces give four chunks: the two texts, an empty delta with the finish reason, and a usage
// chunk with no choices. answer() then adds [DONE] as a fifth event.
FakeLlmReply FakeLlmReply::stream_text(const std::vector<std::string>& pieces, std::string finish) {
  std::vector<Json> chunks;
  for (const auto& p : pieces) chunks.push_back(chunk(Json{{"content", p}}));
  chunks.push_back(chunk(Json::object(), finish));
  chunks.push_back(
      Json{{"model", "fake-model"},
           {"choices", Json::array()},
           {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}}}});
  return stream(std::move(chunks));
}

FakeLlmReply FakeLlmReply::stall() {
  FakeLlmReply r;
  r.kind = Kind::kStall;
  return r;
}

FakeLlmReply FakeLlmReply::drop() {
  FakeLlmReply r;
  r.kind = Kind::kDrop;
  return r;
}

FakeLlmReply FakeLlmReply::raw(std::string body) {
  FakeLlmReply r;
  r.kind = Kind::kRaw;
  r.raw_body = std::move(body);
  return r;
}

Json FakeLlmReply::chunk(Json delta, Json finish, std::string model) {
  return Json{{"model", std::move(model)},
              {"choices", Json::array({Json{{"index", 0},
                                            {"delta", std::move(delta)},
                                            {"finish_reason", std::move(finish)}}})}};
}

// Empty parts are left out so that one call can be split over pieces with the same index: the
// first may carry id and name, later ones just argument text. The function object is present even
// when empty.
Json FakeLlmReply::tool_piece(int index, std::string id, std::string name, std::string arguments) {
  Json piece{{"index", index}};
  if (!id.empty()) piece["id"] = std::move(id);
  Json fn = Json::object();
  if (!name.empty()) fn["name"] = std::move(name);
  if (!arguments.empty()) fn["arguments"] = std::move(arguments);
  piece["function"] = std::move(fn);
  return piece;
}

FakeLlmProvider::FakeLlmProvider() {
  // A default reply, so a test that scripts nothing still gets "ok".
  script(FakeLlmReply::text("ok"));
  server_.on("POST", kPath, [this](const RecordedRequest& req) { return answer(req); });
}

std::string FakeLlmProvider::base_url() const { return server_.base_url() + "/v1"; }

void FakeLlmProvider::script(std::vector<FakeLlmReply> replies) {
  std::lock_guard lock(mu_);
  replies_ = std::move(replies);
  // The new list starts from its first reply, but count() and requests() go on including earlier
  // requests.
  next_ = 0;
}

FakeAnswer FakeLlmProvider::answer(const RecordedRequest& request) {
  FakeLlmReply reply;
  {
    std::lock_guard lock(mu_);
    // An explicitly empty script answers 500 to each request.
    if (replies_.empty()) return FakeAnswer::status_only(500);
    // Copied under the lock, as script() may replace the list meanwhile. The index stops at the
    // last reply, which then repeats.
    reply = replies_[std::min(next_, replies_.size() - 1)];
    ++next_;
  }
  Json body = request.json();
  // Used for kMessage alone; stream chunks carry the model they were built with.
  std::string model = reply.model.empty() ? json_str(body, "model", "fake-model") : reply.model;
  switch (reply.kind) {
    case FakeLlmReply::Kind::kStatus: {
      FakeAnswer a =
          FakeAnswer::json(Json{{"error", {{"message", "scripted failure"}}}}, reply.status_code);
      for (auto& h : reply.headers) a.with_header(h.first, h.second);
      return a;
    }
    case FakeLlmReply::Kind::kStall:
      return FakeAnswer::stalled();
    case FakeLlmReply::Kind::kDrop:
      return FakeAnswer::dropped();
    case FakeLlmReply::Kind::kRaw:
      // Labelled as JSON whatever the text is, so a client gets as far as parsing the body and
      // fails there.
      return FakeAnswer::text(reply.raw_body, 200, "application/json");
    case FakeLlmReply::Kind::kStream: {
      std::vector<std::string> events;
      for (const auto& c : reply.chunks) events.push_back(dump_http(c));
      // The gap applies to this event too: three chunks with a 10 ms gap take at least 40 ms.
      events.push_back("[DONE]");
      return FakeAnswer::sse(events, reply.gap);
    }
    case FakeLlmReply::Kind::kMessage:
      break;
  }
  Json out{{"id", "chatcmpl-fake"},
           {"object", "chat.completion"},
           {"model", model},
           {"choices", Json::array({Json{{"index", 0},
                                         {"message", reply.message},
                                         {"finish_reason", reply.finish_reason}}})},
           {"usage", reply.usage}};
  return FakeAnswer::json(out);
}

std::vector<RecordedRequest> FakeLlmProvider::requests() const {
  return server_.requests("POST", kPath);
}

std::vector<Json> FakeLlmProvider::bodies() const {
  std::vector<Json> out;
  for (const auto& r : requests()) out.push_back(r.json());
  return out;
}

size_t FakeLlmProvider::count() const { return server_.count("POST", kPath); }

bool FakeLlmProvider::wait_for(size_t n, std::chrono::milliseconds timeout) const {
  return server_.wait_for("POST", kPath, n, timeout);
}

void FakeLlmProvider::release() { server_.release(); }

}  // namespace korvana::testing
