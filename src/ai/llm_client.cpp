/*
 * Sends chat requests to a language model, either straight to a provider's HTTP endpoint or
 * through the server's proxy routes, and turns the replies into plain text or an LLMResponse. A
 * public call settles the transport, builds the JSON body, waits for a Slot, posts, and parses the
 * reply once the status has been checked. chat and chat_with_tools run that path inside
 * with_transient_retries, while a direct stream is tried once and feeds its bytes to
 * StreamAssembler. The provider settings and the semaphores are process-wide, built on first use
 * under g_state_mu and shared by pointer. The attempt limit and the single-attempt flag belong to
 * the calling thread and are restored by scope objects.
 */
#include "src/ai/llm_client.hpp"
#include "src/ai/provider_attempts.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "src/ai/llm_slots.hpp"
#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/link/server_auth.hpp"

namespace korvana::ai {
namespace {

using std::chrono::milliseconds;

auto llm_client_log() { return core::logger("src.ai.llm_client"); }

// Upper bound for both with_transient_retries and ProviderAttemptsLimit, and the default for a
// thread that sets no limit.
constexpr int kMaxAttempts = 3;
constexpr const char* kProxyMissing =
    "LOCAL_AI_ENABLED=false 但 SYNC_SERVER_URL / AGENT_TOKEN 未配置，无法调用服务器 LLM proxy";
constexpr const char* kDeepseekKeyMissing =
    "DEEPSEEK_API_KEY 未配置。本机 SaaS 客户端应走 server "
    "proxy（DEPLOY_MODE=local），无需在本机配置"
    "此 key — 如确实要本地调试请显式设 LOCAL_AI_ENABLED=true 并配 DEEPSEEK_API_KEY，或配 "
    "OPENROUTER_API_KEY 走 OpenRouter。";

// ---- process-wide state ---------------------------------------------------

struct Provider {
  // Selects the model id form and the shape of the thinking switch in the request body.
  bool openrouter = false;
  // Held without trailing slashes, because direct_request appends a path that starts with one.
  std::string base_url;
  std::string api_key;
  // Used when a call gives no positive timeout of its own; for a stream it bounds the silence
  // between bytes.
  milliseconds timeout{25000};
  core::Headers extra_headers;
};

// Guards the globals below. It is not recursive, so nothing that locks it again, such as
// companies_served or retry_sleep, may run while it is held.
std::mutex g_state_mu;
// Never modified once published, so callers read it without the lock. Changed keys or addresses
// are not picked up until it is reset.
std::shared_ptr<const Provider> g_provider;
std::shared_ptr<core::LoopAgnosticSemaphore> g_cap;
// Work outside requests (agent runs, scheduled jobs) takes one of these
// before a slot of the cap: with a cap of 2 or more they are one fewer, so
// a request (a client's call on the LLM proxy) always finds a slot that no
// background work can hold. Null with a cap of 1.
std::shared_ptr<core::LoopAgnosticSemaphore> g_background;
// The cloud server's slots, shared fairly between companies (same cap, same
// reserve for requests); the desktop client keeps the two semaphores above.
std::shared_ptr<FairSlots> g_fair;
// Empty means that one company is served.
std::function<size_t()> g_companies_served;
// Empty means the real sleep is used between attempts.
core::SleepFn g_sleep;

// The caller must hold g_state_mu. All three objects are built together, so g_cap alone tells
// whether the work is done. A setting of 5 gives 5 slots with 4 for background work; 1 gives one
// slot and no background semaphore; 0 or less is raised to 1.
void make_caps_locked() {
  if (g_cap) return;
  long long size = std::max(1LL, static_cast<long long>(env::get_int("LLM_CONCURRENCY", 5)));
  g_cap = std::make_shared<core::LoopAgnosticSemaphore>(size, "llm");
  g_background = size >= 2 ? std::make_shared<core::LoopAgnosticSemaphore>(size - 1, "llm_background")
                           : nullptr;
  g_fair = std::make_shared<FairSlots>(size, env::get_int("LLM_SLOTS_PER_COMPANY", 0));
  // The callback takes g_state_mu itself, so FairSlots must not be made to run it from inside this
  // function.
  g_fair->set_several_companies([] { return companies_served() > 1; });
}

// Returns a shared copy, here and in the two functions below, so a holder can still release its
// slot on the same object after the global has been reset.
std::shared_ptr<FairSlots> fair_slots() {
  std::lock_guard lock(g_state_mu);
  make_caps_locked();
  return g_fair;
}

std::shared_ptr<core::LoopAgnosticSemaphore> cap() {
  std::lock_guard lock(g_state_mu);
  make_caps_locked();
  return g_cap;
}

std::shared_ptr<core::LoopAgnosticSemaphore> background_cap() {
  std::lock_guard lock(g_state_mu);
  make_caps_locked();
  return g_background;
}

// Set while a single-attempt call (the reasoner, the stream) waits: those
// may wait longer for a slot, since their callers do not retry.
thread_local bool t_single_attempt = false;

// Restores the earlier value instead of clearing the flag, so an inner scope that ends does not
// shorten the waits of an outer one on the same thread.
class SingleAttemptScope {
 public:
  SingleAttemptScope() : was_(t_single_attempt) { t_single_attempt = true; }
  ~SingleAttemptScope() { t_single_attempt = was_; }
  SingleAttemptScope(const SingleAttemptScope&) = delete;
  SingleAttemptScope& operator=(const SingleAttemptScope&) = delete;

 private:
  bool was_;
};

// How long a call made while serving a request waits for a slot.
milliseconds request_slot_wait() {
  double seconds = t_single_attempt ? env::get_double("LLM_SLOT_WAIT_LONG", 60.0)
                                    : env::get_double("LLM_SLOT_WAIT", 10.0);
  // A negative setting becomes a wait of zero; 2.5 seconds becomes 2500 ms.
  return milliseconds(static_cast<long long>(std::max(0.0, seconds) * 1000));
}

// Waits for one slot of the cap and holds it; the cap object outlives a
// test reset. While a request is being served the wait is bounded and ends
// in core::Overloaded; other work waits until cancelled. On the cloud
// server the calling thread's company waits its turn among the others
// (FairSlots); the desktop client keeps one process-wide cap.
class Slot {
 public:
  explicit Slot(const core::CancelToken& cancel) {
    // The cloud path fills the same members, so the destructor needs no knowledge of which path
    // was taken.
    if (config::is_remote()) {
      take_fair(cancel);
      return;
    }
    // Setting cap_ before a slot is taken causes no stray release: if a wait below throws, the
    // constructor fails and the destructor does not run.
    cap_ = cap();
    if (!core::ServingRequest::active()) {
      background_ = background_cap();
      // The background slot comes first. In the other order, background work waiting for its
      // smaller semaphore would sit on slots of the cap and could use up the one kept for
      // requests.
      if (background_) background_->acquire(cancel);
      try {
        cap_->acquire(cancel);
      } catch (...) {
        // Must be done by hand, since the destructor of a half-built Slot does not run and the
        // background slot would be lost for good.
        if (background_) background_->release();
        throw;
      }
      return;
    }
    try {
      // Requests skip the background semaphore, which is how they can reach the one slot it leaves
      // over.
      cap_->acquire(cancel, core::Deadline::after(request_slot_wait()));
    } catch (const core::DeadlineExceeded&) {
      llm_client_log()->warn("[deepseek] LLM 并发已满，请求等待超时 (cap={})", cap_->capacity());
      throw core::Overloaded("LLM busy, retry later");
    }
  }
  // The fair slot is given up after this body, when the member fair_ is destroyed. The cap is
  // therefore already free when the next company gets its turn.
  ~Slot() {
    if (cap_) cap_->release();
    if (background_) background_->release();
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  // The calling thread's company waits its turn among the others. The
  // process-wide cap (the same size) then counts the call in flight; it is
  // free whenever a fair slot is, unless a test holds it.
  void take_fair(const core::CancelToken& cancel) {
    std::shared_ptr<FairSlots> slots = fair_slots();
    const std::string company = context::current_tenant();
    if (!core::ServingRequest::active()) {
      fair_ = slots->acquire(company, FairSlots::Kind::kBackground, cancel);
      // Kept in a local until the slot is really taken, so cap_ never names a semaphore that this
      // object does not hold.
      std::shared_ptr<core::LoopAgnosticSemaphore> counted = cap();
      counted->acquire(cancel);
      cap_ = std::move(counted);
      return;
    }
    try {
      // One deadline covers both waits. With a 10 second limit, 7 seconds spent waiting for the
      // fair slot leave 3 for the cap.
      const core::Deadline deadline = core::Deadline::after(request_slot_wait());
      fair_ = slots->acquire(company, FairSlots::Kind::kRequest, cancel, deadline);
      std::shared_ptr<core::LoopAgnosticSemaphore> counted = cap();
      counted->acquire(cancel, deadline);
      cap_ = std::move(counted);
    } catch (const core::DeadlineExceeded&) {
      llm_client_log()->warn("[deepseek] LLM 并发已满，请求等待超时 (cap={} company={})",
                             slots->capacity(), company);
      throw core::Overloaded("LLM busy, retry later");
    }
  }

  FairSlots::Hold fair_;
  std::shared_ptr<core::LoopAgnosticSemaphore> cap_;
  std::shared_ptr<core::LoopAgnosticSemaphore> background_;  // held outside requests
};

// Returns the cached settings or builds them. If building throws, nothing is cached, so the next
// call tries again with the configuration of that moment.
std::shared_ptr<const Provider> provider() {
  {
    std::lock_guard lock(g_state_mu);
    if (g_provider) return g_provider;
  }
  const auto& cfg = config::config();
  auto p = std::make_shared<Provider>();
  double seconds = env::get_double("LLM_HTTP_TIMEOUT", 25.0);
  // The floor keeps a zero or negative setting from giving a time limit of 0 ms.
  p->timeout = milliseconds(static_cast<long long>(std::max(0.001, seconds) * 1000));
  std::string openrouter_key(core::trim(cfg.openrouter_api_key));
  // The OpenRouter key wins when both keys are set; blanks around a key are ignored, so a key of
  // spaces counts as missing.
  if (!openrouter_key.empty()) {
    p->openrouter = true;
    p->base_url = cfg.openrouter_base_url;
    p->api_key = openrouter_key;
    // The referer is sent only when configured; the title always.
    if (auto referer = env::get("OPENROUTER_REFERER"); referer && !referer->empty())
      p->extra_headers.emplace_back("HTTP-Referer", *referer);
    p->extra_headers.emplace_back("X-Title", "AI Korvana");
    llm_client_log()->info("[deepseek_client] 使用 OpenRouter (base_url={})", p->base_url);
  } else {
    // A plain runtime_error is not transient, so a missing key reaches the caller at once without
    // retries.
    if (core::trim(cfg.deepseek_api_key).empty()) throw std::runtime_error(kDeepseekKeyMissing);
    p->base_url = cfg.deepseek_base_url;
    p->api_key = std::string(core::trim(cfg.deepseek_api_key));
  }
  while (!p->base_url.empty() && p->base_url.back() == '/') p->base_url.pop_back();
  std::lock_guard lock(g_state_mu);
  // The lock was released while the settings were built, so another thread may have published
  // first. Its object is then kept and returned, and all callers share one.
  if (!g_provider) g_provider = std::move(p);
  return g_provider;
}

// Read by provider_attempts on the thread that makes the call; a limit set on one thread has no
// effect on another.
thread_local int t_provider_attempts = kMaxAttempts;

// Takes the number of the attempt that just failed: 1 waits 1000 ms and 2 waits 2000 ms. With at
// most three attempts, the cap is not reached.
void wait_before_retry(int attempt, const core::CancelToken& cancel) {
  // Exponential from 1 s, doubling, capped at 10 s.
  long long ms = std::min<long long>(10000, 1000LL << (attempt - 1));
  retry_sleep()(milliseconds(ms), cancel);
}

// An exception_ptr can only be inspected by throwing it again, hence the local rethrow.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs `once` up to `max_attempts` times (at least once, at most three)
// while it fails transiently; each retry is logged with its reason.
template <class F>
auto with_transient_retries(const core::CancelToken& cancel, int max_attempts, F&& once) {
  // A limit of 0 still gives one attempt, and 9 gives three.
  const int limit = std::clamp(max_attempts, 1, kMaxAttempts);
  for (int attempt = 1;; ++attempt) {
    try {
      return once();
    } catch (...) {
      auto error = std::current_exception();
      // The bare throw passes on the original exception with its type, so callers can still tell a
      // status error from a network error.
      if (attempt >= limit || !is_transient_error(error)) throw;
      llm_client_log()->warn("[llm] attempt {}/{} failed transiently, retrying: {}", attempt, limit,
                             core::utf8_prefix(error_text(error), 200));
      // The Slot lives inside `once` and was released while the exception unwound, so other calls
      // can use it during this wait.
      wait_before_retry(attempt, cancel);
    }
  }
}

std::string describe(const std::optional<std::string>& finish, const Json& usage) {
  return "finish=" + (finish ? *finish : std::string("None")) +
         " usage=" + (usage.is_null() ? std::string("None") : dump_http(usage));
}

// A reply without text or tool calls counts as empty only if the finish reason is absent or
// "length". With "stop" the same blank reply is accepted as the model's answer.
bool is_empty_reply(const LLMResponse& r) {
  bool no_text = !r.content || r.content->empty();
  bool finish_empty = !r.finish_reason || *r.finish_reason == "length";
  return no_text && r.tool_calls.empty() && finish_empty;
}

// ---- HTTP -----------------------------------------------------------------

Json parse_object_reply(const core::HttpResponse& resp, const std::string& what) {
  // Invalid JSON parses to a discarded value, which is not an object, so it ends in the same error
  // as a reply that is an array or a number.
  Json body = parse_json_or(resp.body, Json::value_t::discarded);
  if (!body.is_object()) throw std::runtime_error(what + " reply is not a JSON object");
  return body;
}

// The error keeps the response headers for HttpStatusError::header, and its status decides in
// is_transient_error whether the call is repeated.
void raise_for_status(const core::HttpResponse& resp, const std::string& url) {
  if (resp.ok()) return;
  throw HttpStatusError(resp.status, resp.headers,
                        "HTTP " + std::to_string(resp.status) + " from " + url);
}

// The machine's proxy settings are used only when LLM_TRUST_ENV is "1".
bool trust_env_proxies() { return core::trim(env::get_or("LLM_TRUST_ENV", "0")) == "1"; }

// ---- proxy transport ------------------------------------------------------

Json proxy_post(const std::string& route, const Json& body, milliseconds timeout,
                const core::CancelToken& cancel, const std::string& missing_text) {
  auto auth = link::server_auth();
  std::string token = link::agent_token();
  // Checked before anything is sent. The error is not transient, since waiting would not supply
  // the missing settings.
  if (auth.base_url.empty() || token.empty()) throw std::runtime_error(missing_text);
  core::HttpRequest req;
  req.method = "POST";
  req.url = auth.base_url + "/api/ai/llm/" + route;
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = dump_http(body);
  req.timeout = timeout;
  req.use_env_proxy = trust_env_proxies();
  req.cancel = cancel;
  auto resp = core::http_request(req);
  raise_for_status(resp, req.url);
  return parse_object_reply(resp, "LLM proxy");
}

// The caller's own figure travels in the request body, and this side waits 30 seconds longer so
// that the server can reach its limit and answer first. A timeout of 25 gives 55000 ms; none or 0
// gives 90000 ms.
milliseconds proxy_timeout(const std::optional<double>& timeout) {
  double base = (timeout && *timeout != 0) ? *timeout : 60.0;
  return milliseconds(static_cast<long long>((base + 30.0) * 1000));
}

// Absent options are sent as an explicit null, so the key is present in the body either way.
Json json_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json json_or_null(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

std::string proxy_chat_once(const Json& messages, const ChatOptions& o) {
  Json body;
  body["messages"] = messages;
  body["model"] = json_or_null(o.model);
  body["temperature"] = o.temperature;
  body["max_tokens"] = o.max_tokens;
  body["timeout"] = json_or_null(o.timeout);
  body["enable_thinking"] = o.enable_thinking;
  body["json_mode"] = o.json_mode;
  Slot slot(o.cancel);
  Json reply = proxy_post("chat", body, proxy_timeout(o.timeout), o.cancel, kProxyMissing);
  return json_str(reply, "text");
}

LLMResponse proxy_tools_once(const Json& messages, const Json& tools, const ToolChatOptions& o) {
  std::string model = proxy_model_alias(o.model);
  if (o.model && !o.model->empty() && model != *o.model)
    llm_client_log()->info("[deepseek/remote] model 翻译: {} → {} (server proxy 兼容)", *o.model,
                           model);
  Json sent_tools = tools.is_array() ? tools : Json::array();
  // Both spellings are recognised: the plain string "none" and an object whose type is "none".
  bool choice_none = (o.tool_choice.is_string() && o.tool_choice == "none") ||
                     (o.tool_choice.is_object() && json_str(o.tool_choice, "type") == "none");
  if (choice_none && !sent_tools.empty()) {
    llm_client_log()->info(
        "[deepseek/remote] tool_choice=none → 强制 tools=[] (协议 sanity, 原 tools 数={})",
        sent_tools.size());
    sent_tools = Json::array();
  }
  Json body;
  body["messages"] = messages;
  body["tools"] = std::move(sent_tools);
  body["tool_choice"] = o.tool_choice;
  body["model"] = model;
  body["temperature"] = o.temperature;
  body["max_tokens"] = o.max_tokens;
  body["timeout"] = json_or_null(o.timeout);
  body["enable_thinking"] = o.enable_thinking;
  Json reply;
  {
    // The inner block ends the slot's life as soon as the reply is in, so parsing it does not keep
    // another call waiting.
    Slot slot(o.cancel);
    reply = proxy_post("chat_with_tools", body, proxy_timeout(o.timeout), o.cancel,
                       std::string(kProxyMissing) + "(chat_with_tools)");
  }
  LLMResponse r;
  auto content = reply.find("content");
  // A null or missing content leaves r.content unset instead of making it an empty string.
  if (content != reply.end() && content->is_string()) r.content = content->get<std::string>();
  if (auto calls = reply.find("tool_calls"); calls != reply.end() && calls->is_array()) {
    for (const auto& entry : *calls) r.tool_calls.push_back(tool_call_from_json(entry));
  }
  // A missing key is read as a normal "stop", but a null one stays unset. That matters in
  // is_empty_reply, where a blank reply is retried in the second case and accepted in the first.
  auto finish = reply.find("finish_reason");
  if (finish == reply.end())
    r.finish_reason = "stop";
  else if (finish->is_string())
    r.finish_reason = finish->get<std::string>();
  else
    r.finish_reason = std::nullopt;
  r.model = json_str(reply, "model");
  auto usage = reply.find("usage");
  r.usage = usage == reply.end() ? Json(nullptr) : *usage;
  return r;
}

// ---- direct transport -----------------------------------------------------

std::string direct_model_id(const Provider& p, const std::optional<std::string>& model,
                            const std::string& fallback) {
  // For OpenRouter a bare id gets a vendor prefix: "deepseek-v4" becomes "deepseek/deepseek-v4".
  // An id that already holds a slash is left alone, as is any id sent to the other provider.
  std::string id = (model && !model->empty()) ? *model : fallback;
  if (p.openrouter && id.find('/') == std::string::npos) id = "deepseek/" + id;
  return id;
}

Json direct_body(const Provider& p, const std::string& model, const Json& messages,
                 double temperature, int max_tokens, bool enable_thinking) {
  Json body;
  body["model"] = model;
  body["messages"] = messages;
  body["temperature"] = temperature;
  body["max_tokens"] = max_tokens;
  // The two providers take the thinking switch under different keys. It is written even when
  // false, so the provider's default does not decide.
  if (p.openrouter) {
    body["reasoning"] = Json{{"enabled", enable_thinking}};
  } else {
    body["enable_thinking"] = enable_thinking;
    body["thinking"] = Json{{"type", enable_thinking ? "enabled" : "disabled"}};
  }
  return body;
}

core::HttpRequest direct_request(const Provider& p, const Json& body,
                                 const std::optional<double>& timeout,
                                 const core::CancelToken& cancel) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = p.base_url + "/chat/completions";
  req.headers = {{"Authorization", "Bearer " + p.api_key}, {"Content-Type", "application/json"}};
  for (const auto& h : p.extra_headers) req.headers.push_back(h);
  req.body = dump_http(body);
  // A missing, zero or negative timeout falls back to the provider's; 12.5 becomes 12500 ms.
  req.timeout =
      (timeout && *timeout > 0) ? milliseconds(static_cast<long long>(*timeout * 1000)) : p.timeout;
  req.use_env_proxy = trust_env_proxies();
  req.cancel = cancel;
  return req;
}

Json direct_post(const Provider& p, const Json& body, const std::optional<double>& timeout,
                 const core::CancelToken& cancel) {
  auto req = direct_request(p, body, timeout, cancel);
  auto resp = core::http_request(req);
  raise_for_status(resp, req.url);
  return parse_object_reply(resp, "LLM provider");
}

// Returns a reference into `reply`, so the caller must keep that object alive and unchanged while
// using the choice.
const Json& first_choice(const Json& reply) {
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty() ||
      !(*choices)[0].is_object())
    throw std::runtime_error("LLM provider reply has no choices");
  return (*choices)[0];
}

std::string direct_chat_once(const Json& messages, const ChatOptions& o,
                             const std::string& default_model) {
  // Fetched before the slot, so a configuration error surfaces without queuing for one.
  auto p = provider();
  Json body = direct_body(*p, direct_model_id(*p, o.model, default_model), messages, o.temperature,
                          o.max_tokens, o.enable_thinking);
  if (o.json_mode) body["response_format"] = Json{{"type", "json_object"}};
  Slot slot(o.cancel);
  Json reply = direct_post(*p, body, o.timeout, o.cancel);
  const Json& choice = first_choice(reply);
  const Json message = choice.value("message", Json::object());
  std::string text = json_str(message, "content");
  // With no ordinary content, the reasoning text is returned in its place.
  if (text.empty()) text = json_str(message, "reasoning_content");
  return text;
}

// Keeps an absent or null value apart from an empty string, a difference is_empty_reply relies on
// for the finish reason.
std::optional<std::string> optional_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

LLMResponse direct_tools_once(const Json& messages, const Json& tools, const ToolChatOptions& o) {
  auto p = provider();
  std::string model = direct_model_id(*p, o.model, config::config().model_fast);
  Json body = direct_body(*p, model, messages, o.temperature, o.max_tokens, o.enable_thinking);
  body["tools"] = tools.is_array() ? tools : Json::array();
  body["tool_choice"] = o.tool_choice;
  Json reply;
  {
    Slot slot(o.cancel);
    reply = direct_post(*p, body, o.timeout, o.cancel);
  }
  const Json& choice = first_choice(reply);
  return LLMResponse::from_openai_message(
      choice.value("message", Json::object()), optional_text(choice, "finish_reason"),
      json_str(reply, "model"), reply.value("usage", Json(nullptr)));
}

LLMResponse checked(LLMResponse r, const char* prefix) {
  if (is_empty_reply(r)) {
    // Built before the throw below, which moves `r` into the exception so that the catcher can
    // still read the reply.
    std::string tail = describe(r.finish_reason, r.usage);
    llm_client_log()->warn("[deepseek] {} {}", prefix, tail);
    throw EmptyLLMResponseError(std::string(prefix) + ": " + tail, std::move(r));
  }
  return r;
}

// ---- direct stream --------------------------------------------------------

struct ToolSlot {
  // A later non-empty id or name replaces the earlier one, while argument pieces are joined in
  // order of arrival.
  std::string id;
  std::string name;
  std::string arguments;
};

class StreamAssembler {
 public:
  // Only a reference is stored, so the handler must outlive the assembler.
  StreamAssembler(const StreamHandler& on_event) : on_event_(on_event) {}

  // Feeds raw SSE bytes; handles every complete "data:" line.
  void feed(std::string_view bytes) {
    // Network chunks can end in mid-line. After "data: {" nothing is handled; when the rest
    // arrives with its newline, the joined line is parsed once.
    buffer_.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(buffer_.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      handle_line(line);
    }
    // Erased after the loop, because each `line` is a view into buffer_. What remains is the
    // unfinished tail.
    buffer_.erase(0, start);
  }
  // Handles a last line that came without a newline. It must run before response, or that line's
  // content would be missing.
  void finish() {
    if (!buffer_.empty()) handle_line(core::trim(buffer_));
    buffer_.clear();
  }

  LLMResponse response(const std::string& sent_model) const {
    LLMResponse r;
    if (has_content_) r.content = content_;
    // The map is ordered by index, so the calls come out in index order even if their pieces
    // arrived interleaved.
    for (const auto& [index, slot] : slots_) {
      LLMToolCall call;
      if (!slot.id.empty()) call.id = slot.id;
      call.name = slot.name;
      // Decoded only here, since the joined pieces need not be valid JSON before the stream has
      // ended.
      call.arguments = decode_tool_arguments(Json(slot.arguments));
      r.tool_calls.push_back(std::move(call));
    }
    r.finish_reason = finish_;
    r.model = model_.empty() ? sent_model : model_;
    r.usage = normalize_usage(usage_);
    return r;
  }

 private:
  void handle_line(std::string_view line) {
    // Other SSE lines, such as comments, event names and the blank separators, carry no payload
    // here and are skipped.
    if (line.substr(0, 5) != "data:") return;
    std::string_view data = core::trim(line.substr(5));
    if (data.empty() || data == "[DONE]") return;
    Json chunk = parse_json_or(data, Json::value_t::discarded);
    if (!chunk.is_object()) return;
    // Read before the check on choices, because the usage chunk requested by include_usage arrives
    // with an empty choices list.
    if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) usage_ = *u;
    if (std::string m = json_str(chunk, "model"); !m.empty()) model_ = m;
    auto choices = chunk.find("choices");
    if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
    const Json& choice = (*choices)[0];
    if (std::string f = json_str(choice, "finish_reason"); !f.empty()) finish_ = f;
    const Json delta = choice.value("delta", Json::object());
    if (std::string piece = json_str(delta, "content"); !piece.empty()) {
      content_ += piece;
      has_content_ = true;
      on_event_(StreamEvent{"delta", piece, std::nullopt});
    }
    if (auto calls = delta.find("tool_calls"); calls != delta.end() && calls->is_array()) {
      for (const auto& piece : *calls) {
        if (!piece.is_object()) continue;
        // Pieces of one call share an index; a piece without one goes to slot 0.
        ToolSlot& slot = slots_[json_int(piece, "index", 0)];
        if (std::string id = json_str(piece, "id"); !id.empty()) slot.id = id;
        const Json fn = piece.value("function", Json::object());
        if (std::string name = json_str(fn, "name"); !name.empty()) slot.name = name;
        slot.arguments += json_str(fn, "arguments");
      }
    }
  }

  const StreamHandler& on_event_;
  std::string buffer_;
  std::string content_;
  bool has_content_ = false;
  std::map<long long, ToolSlot> slots_;
  // Stays in force if no chunk names a reason, so for a stream only "length" can make a blank
  // reply count as empty.
  std::string finish_ = "stop";
  std::string model_;
  Json usage_ = nullptr;
};

// Makes a single attempt: deltas may already have reached the handler, and a second run would
// deliver the text twice.
void direct_stream(const Json& messages, const Json& tools, const ToolChatOptions& o,
                   const StreamHandler& on_event) {
  auto p = provider();
  std::string model = direct_model_id(*p, o.model, config::config().model_fast);
  Json body = direct_body(*p, model, messages, o.temperature, o.max_tokens, o.enable_thinking);
  bool has_tools = tools.is_array() && !tools.empty();
  if (has_tools) {
    body["tools"] = tools;
    body["tool_choice"] = o.tool_choice;
  }
  body["stream"] = true;
  body["stream_options"] = Json{{"include_usage", true}};

  LLMResponse final_response;
  {
    // Must come before the Slot, whose constructor reads the flag to choose how long a request may
    // wait.
    SingleAttemptScope single;
    Slot slot(o.cancel);
    auto req = direct_request(*p, body, std::nullopt, o.cancel);
    // A stream may run long; the time limit applies to silence between bytes.
    auto idle = (o.timeout && *o.timeout > 0)
                    ? milliseconds(static_cast<long long>(*o.timeout * 1000))
                    : p->timeout;
    // An idle limit below one second is raised to 1000 ms.
    req.low_speed_time = std::max(milliseconds(1000), idle);
    // Replaces the ordinary limit with 30 minutes for the whole transfer.
    req.timeout = milliseconds(30 * 60 * 1000);
    StreamAssembler assembler(on_event);
    std::exception_ptr consumer_error;
    core::HttpResponse resp;
    // Exceptions must not cross libcurl: a consumer failure aborts the
    // transfer and is raised once the call has returned.
    req.on_chunk = [&](std::string_view bytes) {
      try {
        assembler.feed(bytes);
        return true;
      } catch (...) {
        consumer_error = std::current_exception();
        return false;
      }
    };
    try {
      resp = core::http_request(req);
    } catch (...) {
      // The failed transfer is only a consequence of the abort, so the handler's own exception is
      // passed on in its place.
      if (consumer_error) std::rethrow_exception(consumer_error);
      throw;
    }
    raise_for_status(resp, req.url);
    assembler.finish();
    final_response = assembler.response(model);
  }
  // Done after the block, so the slot is free before the final event runs. The delta events, by
  // contrast, run while it is held.
  final_response = checked(std::move(final_response), "empty streamed LLM response");
  on_event(StreamEvent{"final", "", std::move(final_response)});
}

}  // namespace

// ---- public ---------------------------------------------------------------

std::string HttpStatusError::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (core::iequals(k, name)) return v;
  return "";
}

// Values of the wrong type are ignored and keep their defaults, except for a model, which is
// turned into text: 5 becomes "5". The cancel token and the transport are not read from the JSON,
// so the caller has to set them.
ToolChatOptions tool_options_from_json(const Json& options) {
  ToolChatOptions o;
  if (!options.is_object()) return o;
  // A null value counts as absent.
  auto has = [&](const char* key) {
    auto it = options.find(key);
    return it != options.end() && !it->is_null();
  };
  if (has("tool_choice")) o.tool_choice = options["tool_choice"];
  if (has("model"))
    o.model = options["model"].is_string() ? options["model"].get<std::string>()
                                           : options["model"].dump();
  if (has("temperature") && options["temperature"].is_number())
    o.temperature = options["temperature"].get<double>();
  if (has("max_tokens") && options["max_tokens"].is_number())
    o.max_tokens = options["max_tokens"].get<int>();
  if (has("timeout") && options["timeout"].is_number())
    o.timeout = options["timeout"].get<double>();
  if (has("enable_thinking") && options["enable_thinking"].is_boolean())
    o.enable_thinking = options["enable_thinking"].get<bool>();
  return o;
}

// The remote mode is decided first, without a look at the keys. Otherwise the direct route needs
// both the LOCAL_AI_ENABLED switch and at least one key; everything else goes to the proxy.
LlmTransport resolve_transport() {
  std::string mode = core::lower(core::trim(env::get_or("DEPLOY_MODE")));
  if (mode == "remote") return LlmTransport::kDirect;
  std::string local_ai = core::lower(core::trim(env::get_or("LOCAL_AI_ENABLED")));
  if (local_ai == "true" || local_ai == "1" || local_ai == "yes" || local_ai == "on") {
    const auto& cfg = config::config();
    if (!core::trim(cfg.openrouter_api_key).empty() || !core::trim(cfg.deepseek_api_key).empty())
      return LlmTransport::kDirect;
    llm_client_log()->warn(
        "[deepseek] LOCAL_AI_ENABLED=true 但 DEEPSEEK_API_KEY / OPENROUTER_API_KEY 均未配置 — "
        "强制走 server proxy（铁律 2 兜底）");
  }
  return LlmTransport::kProxy;
}

// Tests the same settings whose absence makes provider or proxy_post throw. It sends nothing, so
// it does not tell whether the keys are accepted.
bool model_configured() {
  if (resolve_transport() == LlmTransport::kDirect) {
    const auto& cfg = config::config();
    return !core::trim(cfg.openrouter_api_key).empty() ||
           !core::trim(cfg.deepseek_api_key).empty();
  }
  return !link::server_auth().base_url.empty() && !link::agent_token().empty();
}

// No model, or an empty one, gives the default; "deepseek-v4" becomes "deepseek-v4-flash"; a name
// not in the table passes unchanged.
std::string proxy_model_alias(const std::optional<std::string>& model) {
  static const std::map<std::string, std::string, std::less<>> kAlias = {
      {"deepseek/deepseek-v4", "deepseek-v4-flash"},
      {"deepseek/deepseek-v4-flash", "deepseek-v4-flash"},
      {"deepseek-v4", "deepseek-v4-flash"},
      {"anthropic/claude-opus-4-7", "deepseek-v4-flash"},
      {"anthropic/claude-haiku-4-5", "deepseek-v4-flash"},
  };
  if (!model || model->empty()) return "deepseek-v4-flash";
  auto it = kAlias.find(*model);
  return it == kAlias.end() ? *model : it->second;
}

// Decides what with_transient_retries repeats: 429 and 503 are transient, 400 and 401 are not.
// Exception types not named here count as permanent.
bool is_transient_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const EmptyLLMResponseError&) {
    return true;
  } catch (const core::HttpError& e) {
    return e.kind() == core::HttpError::kNetwork || e.kind() == core::HttpError::kTimeout;
  } catch (const HttpStatusError& e) {
    return e.status() >= 500 || e.status() == 429;
  } catch (const core::DeadlineExceeded&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The reference relies on g_cap keeping the object alive, so it should not be kept across
// reset_llm_state_for_tests.
core::LoopAgnosticSemaphore& llm_semaphore() { return *cap(); }

void set_retry_sleep_for_tests(core::SleepFn sleep) {
  std::lock_guard lock(g_state_mu);
  g_sleep = std::move(sleep);
}

// Hands out a copy, so the sleep itself runs without g_state_mu.
core::SleepFn retry_sleep() {
  std::lock_guard lock(g_state_mu);
  return g_sleep ? g_sleep : core::real_sleep();
}

void set_companies_served(std::function<size_t()> count) {
  std::lock_guard lock(g_state_mu);
  g_companies_served = std::move(count);
}

size_t companies_served() {
  std::function<size_t()> count;
  {
    std::lock_guard lock(g_state_mu);
    // Copied out so that the callback runs unlocked; it may be slow or call back into this code.
    count = g_companies_served;
  }
  return count ? count() : 1;
}

// The next use rebuilds everything from the current settings. Calls in flight keep the old objects
// through their own pointers. The sleep and the company counter stay as they were set.
void reset_llm_state_for_tests() {
  std::lock_guard lock(g_state_mu);
  g_provider.reset();
  g_cap.reset();
  g_background.reset();
  g_fair.reset();
}

namespace {

LlmTransport transport_of(const std::optional<LlmTransport>& forced) {
  return forced ? *forced : resolve_transport();
}

}  // namespace

// Nested limits must end in reverse order on the thread that made them, since each restores the
// value it found. An inner limit may be higher than the outer one.
ProviderAttemptsLimit::ProviderAttemptsLimit(int attempts) : was_(t_provider_attempts) {
  t_provider_attempts = std::clamp(attempts, 1, kMaxAttempts);
}
ProviderAttemptsLimit::~ProviderAttemptsLimit() { t_provider_attempts = was_; }
int provider_attempts() { return t_provider_attempts; }

std::string chat(const Json& messages, const ChatOptions& options) {
  return with_transient_retries(options.cancel, provider_attempts(), [&] {
    // Resolved inside the lambda, so each attempt looks at the settings afresh unless the options
    // force a transport.
    if (transport_of(options.transport) == LlmTransport::kDirect)
      return direct_chat_once(messages, options, config::config().model_fast);
    return proxy_chat_once(messages, options);
  });
}

LLMResponse chat_with_tools(const Json& messages, const Json& tools,
                            const ToolChatOptions& options) {
  return with_transient_retries(options.cancel, provider_attempts(), [&] {
    LLMResponse r = transport_of(options.transport) == LlmTransport::kDirect
                        ? direct_tools_once(messages, tools, options)
                        : proxy_tools_once(messages, tools, options);
    // Checked inside the retried lambda, so an empty reply counts as a failed attempt. If the last
    // attempt is empty too, the caller gets EmptyLLMResponseError.
    return checked(std::move(r), "empty LLM response");
  });
}

void chat_with_tools_stream(const Json& messages, const Json& tools, const ToolChatOptions& options,
                            const StreamHandler& on_event) {
  if (transport_of(options.transport) == LlmTransport::kDirect) {
    direct_stream(messages, tools, options, on_event);
    return;
  }
  // The proxy has no streaming route: one whole call, then its text.
  LLMResponse r = chat_with_tools(messages, tools, options);
  // Any retries are over by now, so the handler sees one reply only. The text must go out before
  // the next line moves `r` away.
  if (r.content && !r.content->empty()) on_event(StreamEvent{"delta", *r.content, std::nullopt});
  on_event(StreamEvent{"final", "", std::move(r)});
}

std::string chat_reasoner(const Json& messages, int max_tokens, const core::CancelToken& cancel,
                          std::optional<LlmTransport> transport) {
  // Covers both branches, so a request waits up to LLM_SLOT_WAIT_LONG for its slot on either
  // route.
  SingleAttemptScope single;
  if (transport_of(transport) == LlmTransport::kDirect) {
    ChatOptions o;
    o.model = config::config().model_reasoner;
    o.temperature = 0.3;
    o.max_tokens = max_tokens;
    o.enable_thinking = true;
    o.cancel = cancel;
    // Fixes the choice just made, so chat does not resolve the transport again and end up on the
    // other route.
    o.transport = LlmTransport::kDirect;
    return chat(messages, o);
  }
  Json body{{"messages", messages}, {"max_tokens", max_tokens}};
  Slot slot(cancel);
  // Uses a fixed limit of 120 seconds and posts once, outside with_transient_retries, so a failure
  // goes straight to the caller.
  Json reply = proxy_post("chat_reasoner", body, milliseconds(120000), cancel, kProxyMissing);
  return json_str(reply, "text");
}

}  // namespace korvana::ai
