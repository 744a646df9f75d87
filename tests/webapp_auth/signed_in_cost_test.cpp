// What one signed-in request costs on the path every signed-in route
// passes: the shell's middleware (the credential check and the read of the
// user's row), then the route's own read. Allocations and locks are
// counted on the serving thread by hooks of this test program (the C
// allocator, pthread mutexes and read-write locks, and record locks, the
// ones SQLite's log index takes), request by request, against a bound.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/rate_limit.hpp"
#include "src/auth/security.hpp"
#include "src/auth/sms.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/storage/storage_fixture.hpp"
#include "webapp/middleware.hpp"
#include "webapp/routers/auth_api.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANA_PLAIN_ALLOCATOR 0
#else
#define KORVANA_PLAIN_ALLOCATOR 1
#endif

namespace {

// This thread's counts while `on`. Constant-initialised, so the hooks
// never allocate to reach it.
struct Tally {
  bool on = false;
  long allocations = 0;
  long locks = 0;
};
thread_local Tally t_tally;

template <class Fn>
Fn next_symbol(std::atomic<Fn>& slot, const char* name) {
  Fn fn = slot.load(std::memory_order_relaxed);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    slot.store(fn, std::memory_order_relaxed);
  }
  return fn;
}

}  // namespace

#if KORVANA_PLAIN_ALLOCATOR
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t n) noexcept {
  if (t_tally.on) ++t_tally.allocations;
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) noexcept {
  if (t_tally.on) ++t_tally.allocations;
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) noexcept {
  if (t_tally.on) ++t_tally.allocations;
  return __libc_realloc(p, n);
}

int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  static std::atomic<int (*)(pthread_mutex_t*)> next{nullptr};
  if (t_tally.on) ++t_tally.locks;
  return next_symbol(next, "pthread_mutex_lock")(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
  static std::atomic<int (*)(pthread_rwlock_t*)> next{nullptr};
  if (t_tally.on) ++t_tally.locks;
  return next_symbol(next, "pthread_rwlock_rdlock")(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
  static std::atomic<int (*)(pthread_rwlock_t*)> next{nullptr};
  if (t_tally.on) ++t_tally.locks;
  return next_symbol(next, "pthread_rwlock_wrlock")(l);
}
// SQLite reaches fcntl through this name.
int fcntl64(int fd, int cmd, ...) {
  static std::atomic<int (*)(int, int, ...)> next{nullptr};
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (t_tally.on && (cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK ||
                     cmd == F_OFD_SETLKW))
    ++t_tally.locks;
  return next_symbol(next, "fcntl64")(fd, cmd, arg);
}
}
#endif

namespace korvana::webapp {
namespace {

constexpr const char* kCompany = "cost-co";
constexpr int64_t kUser = 41;

struct Cost {
  long allocations = 0;
  long locks = 0;
};

class SignedInCostTest : public korvana::testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    env().set("JWT_SECRET", "test-secret-for-access-tokens");
    env().set("DEPLOY_MODE", "remote");
    auth::reset_credentials_for_tests();
    storage::init_db();
    storage::insert(storage::companies_table(),
                    {{"id", kCompany}, {"name", "Cost"}, {"slug", "cost-co"}});
    for (int64_t id : {kUser, kUser + 1})
      storage::insert(storage::users_table(), {{"id", id},
                                               {"company_id", kCompany},
                                               {"password_hash", "x"},
                                               {"role", "admin"},
                                               {"phone", "1390000" + std::to_string(id)}});
    for (auto& [name, mw] : shell_middleware(true, default_identity_source())) app_.use(mw);
    app_.mount(auth_router({&sms_, &limiter_}));
  }
  void TearDown() override {
    auth::reset_credentials_for_tests();
    StorageTest::TearDown();
  }

  // `users` more users in the company, as a large company has.
  void add_users(int users) {
    storage::db().transaction([&](storage::Connection& c) {
      for (int i = 0; i < users; ++i)
        storage::insert(c, storage::users_table(),
                        {{"company_id", kCompany},
                         {"password_hash", "x"},
                         {"role", "hr"},
                         {"phone", "1370000" + std::to_string(1000 + i)}});
    });
  }

  // The median cost of one request of several, after a few to warm the
  // thread's connection and caches; each must answer `status`.
  Cost cost_of(const std::string& path, const std::string& authorization, int status) {
    std::vector<long> allocations, locks;
    for (int i = 0; i < 9; ++i) {
      http::Headers headers;
      if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
      http::Request req("GET", path, std::move(headers), "");
      req.set_remote_address("10.0.0.8");
      t_tally = Tally{true, 0, 0};
      http::Response res = app_.handle(req);
      const Tally counted = t_tally;
      t_tally.on = false;
      EXPECT_EQ(res.status, status) << path << " " << res.body;
      if (i < 3) continue;
      allocations.push_back(counted.allocations);
      locks.push_back(counted.locks);
    }
    auto median = [](std::vector<long> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    return {median(allocations), median(locks)};
  }

  auth::SmsCodeStore sms_{[] { return 100000.0; }};
  auth::LoginRateLimiter limiter_{[] { return 100000.0; }};
  http::App app_;
};

// A signed-in cheap read allocates and locks within a fixed bound, whatever
// the size of the company, and about as much as a second cheap signed-in
// read; the refusals beside it show what the shell alone costs.
TEST_F(SignedInCostTest, ASignedInRequestAllocatesAndLocksWithinItsBound) {
#if !KORVANA_PLAIN_ALLOCATOR
  GTEST_SKIP() << "the counting hooks need the plain allocator (a sanitizer build replaces it)";
#endif
  const std::string access =
      "Bearer " + auth::issue_access_token(kUser, kCompany, "admin", "a@b.c");
  const auth::AgentToken agent = auth::generate_agent_token();
  auth::insert_agent_token(kCompany, kUser, "desk", agent.token_hash, agent.display_prefix);
  struct Row {
    const char* what;
    int more_users;  // users added to the company before the row
    std::string path;
    std::string authorization;
    int status;
    Cost bound;
  };
  // Measured: /me 130 allocations and 15 locks: one statement reads the
  // user, the company and the id's retirement, in the middleware, and the
  // route answers with what it read; the signature's key pads are hashed
  // once per thread. It was 160 and 30 with three read transactions (the
  // middleware's, the route's user and company, the retirement), and 274
  // and 144 before that. /me takes 17 locks now: the account routes' reads
  // share one snapshot, opened and closed around them. The agent-token
  // list: 222 and 23, its list read in the identity's snapshot (was 231
  // and 35 with a read transaction of its own, 255 and 48 before that).
  // Each takes two more since the threads share their connections: the
  // snapshot takes one from the idle ones and gives it back (19 and 25).
  const std::vector<Row> rows = {
      {"refusal: no credential", 0, "/api/auth/me", "", 401, {10, 2}},
      {"refusal: an agent token", 0, "/api/auth/me", "Bearer " + agent.plain, 401, {80, 50}},
      {"signed in: /me", 0, "/api/auth/me", access, 200, {135, 20}},
      {"signed in: /me, 2,000 users in the company", 2000, "/api/auth/me", access, 200, {135, 20}},
      {"signed in: the agent-token list", 0, "/api/auth/agent-tokens", access, 200, {230, 27}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.more_users > 0) add_users(row.more_users);
    const Cost cost = cost_of(row.path, row.authorization, row.status);
    EXPECT_LE(cost.allocations, row.bound.allocations);
    EXPECT_LE(cost.locks, row.bound.locks);
  }
}

}  // namespace
}  // namespace korvana::webapp
