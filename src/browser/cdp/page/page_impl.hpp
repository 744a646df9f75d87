// Internal state of an attached page: its frames and their script worlds,
// network bookkeeping, listeners and input position. Not for use outside
// the page layer.
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/cdp/session/connection.hpp"

namespace korvana::browser::cdp::detail {

struct FrameState {
  std::string id;
  std::string parent_id;
  std::string url;
  std::string name;
  std::string loader_id;
  std::shared_ptr<Session> session;  // the page's, or an out-of-process frame's own
  int64_t main_ctx = 0;              // 0: none yet (navigation in flight)
  int64_t util_ctx = 0;
  int64_t engine_ctx = 0;  // the utility world that holds the selector engine
  std::map<std::string, std::set<std::string>> lifecycle;  // loader id -> events
  std::deque<std::string> lifecycle_order;                  // loader ids, oldest first
  bool detached = false;
  // The session whose navigation event set `url`: that session's frame
  // tree, taken before the event, no longer overrides it.
  std::string url_session;
};

struct RequestState {
  std::string id;
  std::string url;
  std::string method;
  std::string resource_type;
  Json headers;
  std::string post_data;
  Json response;  // Network.Response, null until it arrives
  bool finished = false;
  bool failed = false;
  std::string error;
  std::shared_ptr<Session> session;
  // The request and response listeners subscribed when each event arrived
  // have ids below these: a listener added later never hears of it, even
  // when the event is still waiting for the event thread.
  uint64_t request_listeners_before = 0;
  uint64_t response_listeners_before = 0;
};

enum class World { kMain, kUtility };

struct ExecContext {
  std::shared_ptr<Session> session;
  int64_t id = 0;
};

template <class Fn>
struct Listeners {
  uint64_t next = 1;
  std::vector<std::pair<uint64_t, Fn>> list;
};

struct PageImpl : std::enable_shared_from_this<PageImpl> {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<Session> session;
  std::string target_id;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, FrameState> frames;
  std::string main_frame_id;
  bool closed = false;
  std::string close_reason;
  Point mouse;
  int buttons = 0;  // mouse buttons held
  std::map<std::string, std::shared_ptr<RequestState>> requests;
  std::deque<std::string> request_order;

  std::mutex lmu;  // listeners
  Listeners<std::function<void(const Request&)>> on_request;
  Listeners<std::function<void(const Response&)>> on_response;
  Listeners<std::function<void(Dialog&)>> on_dialog;
  // Interception routes: URL pattern and handler.
  Listeners<std::pair<std::string, std::function<void(Route&)>>> routes;
  // Paused requests a route took, by request id, until the event thread
  // runs the route's handler.
  std::map<std::string, std::function<void(Route&)>> routed;

  std::mutex subs_mu;
  std::vector<Subscription> subs;
  std::atomic<long long> default_timeout_ms{30000};
  std::mutex sleep_mu;
  core::SleepFn sleep = core::real_sleep();

  // The earlier of `d` and the page's default time limit from now.
  Deadline limit(Deadline d) const;
  // Milliseconds a deadline leaves, for error texts.
  static long long ms_left(Deadline d);
  void pause(std::chrono::milliseconds d, const CancelToken& cancel);

  // Event bookkeeping for a session of this page (its own or an
  // out-of-process frame's); `init` enables the domains it needs.
  void watch(const std::shared_ptr<Session>& s);
  void init_session(const std::shared_ptr<Session>& s, bool wait, Deadline d,
                    const CancelToken& cancel);
  void on_attached(const std::shared_ptr<Session>& parent, const Json& p);
  void set_frame_tree(const std::shared_ptr<Session>& s, const Json& tree, const std::string& parent);

  // Throws TargetClosedError when the page is closed.
  void check_open() const;  // REQUIRES: mu held
  FrameState& frame(const std::string& id);  // REQUIRES: mu held; throws when gone

  // Waits for the frame's script world and answers it; the utility world
  // is created and the selector engine installed on demand.
  ExecContext context(const std::string& frame_id, World world, Deadline d,
                      const CancelToken& cancel);
  void forget_context(const std::string& frame_id, int64_t ctx);

  // Runtime.callFunctionOn in a world of a frame; `args` is a JSON array of
  // values. Returns the RemoteObject. Throws on script exceptions.
  Json call_in_frame(const std::string& frame_id, World world, const std::string& fn,
                     const Json& args, bool by_value, Deadline d, const CancelToken& cancel);
  // Same on an object (the object is `this` and the first argument).
  static Json call_on_object(const std::shared_ptr<Session>& s, const std::string& object_id,
                             const std::string& fn, const Json& args, bool by_value, Deadline d,
                             const CancelToken& cancel);

  // The Fetch.enable patterns of the live routes (empty: none).
  Json fetch_patterns();
  // The page's session and its out-of-process frames' sessions.
  std::vector<std::shared_ptr<Session>> sessions();
  // Sends the live routes' patterns to every session, or Fetch.disable
  // when there is no route. Posts only, never waits.
  void refresh_fetch();
};

// The JSON value of a RemoteObject answered by value (null for undefined).
Json remote_value(const Json& remote);
Json remote_value(Json&& remote);  // moves the value out
// Throws the evaluation error carried by a Runtime answer, if any.
void throw_if_exception(const Json& answer);
// The error text names a lost script world (navigation, frame gone).
bool is_context_lost(const std::string& what);
// The name of the script world the program keeps apart from the page's own
// scripts (Page.createIsolatedWorld, Page.addScriptToEvaluateOnNewDocument).
const char* utility_world_name();

}  // namespace korvana::browser::cdp::detail
