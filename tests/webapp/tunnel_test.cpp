// The public tunnel against a fake `cloudflared` of our own: a shell script
// on PATH that records each start and prints an address line.
#include "webapp/tunnel.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <sstream>

#include "tests/support/env_guard.hpp"
#include "tests/support/wait.hpp"

namespace korvana::webapp::tunnel {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// Runs a `Tunnel` against a scripted program and checks the address it publishes, its restarts and
// its stop. `install_fake` puts the script first on PATH, and `options()` hands the tunnel a sleep
// that records the requested wait instead of spending it. The test thread and the supervisor meet
// in `waits_` and `gate_open_`, both under `mu_`, and one chosen wait holds the supervisor until
// `open_gate()`. A test sets up the script and `block_at_` before `start()`, then polls, because
// the address arrives from the supervisor's own thread.
constexpr const char* kUrl = "https://quiet-owl-42.trycloudflare.com";

class TunnelTest : public ::testing::Test {
 protected:
  // `then` runs after the address line ("exec sleep 600" keeps it running).
  void open_gate() {
    {
      // Set under the mutex, so a supervisor between checking the gate and blocking on `cv_`
      // cannot miss the notification.
      std::lock_guard g(mu_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }
  // The script appends its arguments before anything else, so the file gains one line per run. The
  // first INF line names the domain without a URL and the last offers a second URL, so a test sees
  // `kUrl` only if the tunnel keeps the first match.
  void install_fake(const std::string& then) {
    auto path = bin_ / "cloudflared";
    testing::write_file(path,
                        "#!/bin/sh\n"
                        "echo \"$@\" >> \"" +
                            starts_.string() +
                            "\"\n"
                            "echo 'INF Requesting new quick Tunnel on trycloudflare.com...'\n"
                            "echo 'INF |  " +
                            std::string(kUrl) +
                            "  |'\n"
                            "echo 'INF https://other-1.trycloudflare.com'\n" +
                            then + "\n");
    ::chmod(path.c_str(), 0755);
    // `bin_` comes first so the fake wins over an installed program; the system directories stay
    // for `sleep` and `wc`, which the scripts call.
    env_.set("PATH", bin_.path().string() + ":/usr/bin:/bin");
  }
  Options options() {
    Options o;
    o.fixed_paths = {};
    o.log_file = bin_ / "logs/cloudflared.log";
    o.sleep = [this](std::chrono::milliseconds d, const core::CancelToken& token) {
      std::unique_lock lock(mu_);
      waits_.push_back(d);
      cv_.notify_all();
      // The wait is already recorded here, so `block_at_` counts from 1: with 4, three waits
      // return at once and the fourth holds. Cancelling does not notify `cv_`, so a held wait
      // needs `open_gate()` to look at the token again.
      if (waits_.size() == block_at_) {
        cv_.wait(lock, [&] { return gate_open_ || token.cancelled(); });
      }
      if (token.cancelled()) throw core::Cancelled();
    };
    return o;
  }
  std::vector<std::string> starts() {
    if (!std::filesystem::exists(starts_)) return {};
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(starts_));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Waits (without a time assertion) until `pred` holds.
  template <class Pred>
  bool eventually(Pred pred) {
    return korvana::testing::wait_until(pred);
  }
  size_t wait_count() {
    std::lock_guard g(mu_);
    return waits_.size();
  }

  TempDir bin_;
  // Built from `bin_`, so it has to be declared after it.
  std::filesystem::path starts_ = bin_ / "starts.txt";
  EnvGuard env_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> waits_;
  size_t block_at_ = 1;  // the wait that holds the supervisor until the gate opens
  bool gate_open_ = false;
};

TEST(PublicUrlTest, FirstMatchOfThePattern) {
  struct Case {
    std::string line;
    std::optional<std::string> url;
  };
  // A host with a capital letter is passed over and the search goes on to the next URL in the
  // line; plain http and an empty label match nothing.
  const std::vector<Case> cases = {
      {"INF |  https://a-b-9.trycloudflare.com  |", "https://a-b-9.trycloudflare.com"},
      {"https://x.trycloudflare.com and https://y.trycloudflare.com",
       "https://x.trycloudflare.com"},
      {"see https://api.trycloudflare.com/x", "https://api.trycloudflare.com"},
      {"https://Upper.trycloudflare.com https://ok.trycloudflare.com",
       "https://ok.trycloudflare.com"},
      {"http://plain.trycloudflare.com", std::nullopt},
      {"https://.trycloudflare.com", std::nullopt},
      {"https://example.com", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_public_url(c.line), c.url) << c.line;
}

TEST_F(TunnelTest, WithoutTheProgram) {
  env_.set("PATH", bin_.path().string());
  Tunnel t(options());
  Status s = t.start(8765);
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.last_error, std::string(kNotInstalled));
  EXPECT_EQ(t.get_status().to_json()["last_error"], kNotInstalled);
}

TEST_F(TunnelTest, PublishesAddressThenStopsWithoutRestart) {
  // With `exec`, the sleep takes over the shell's process, so ending the started process ends the
  // sleep too.
  install_fake("exec sleep 600");
  Tunnel t(options());
  Status first = t.start(9123);
  EXPECT_TRUE(first.available);
  EXPECT_EQ(first.binary, (bin_ / "cloudflared").string());
  t.start(9123);  // a second start adds no supervisor

  ASSERT_TRUE(eventually([&] { return t.get_status().url.has_value(); }));
  Status s = t.get_status();
  EXPECT_EQ(s.url, std::string(kUrl));
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.started_at.has_value());
  EXPECT_EQ(
      starts(),
      (std::vector<std::string>{"tunnel --url http://localhost:9123 --no-autoupdate --logfile " +
                                (bin_ / "logs/cloudflared.log").string()}));

  t.stop();
  ASSERT_TRUE(eventually([&] { return !t.get_status().running; }));
  EXPECT_FALSE(t.get_status().url.has_value());
  EXPECT_EQ(wait_count(), 0u);  // no restart was scheduled
  EXPECT_EQ(starts().size(), 1u);
}

TEST_F(TunnelTest, RestartsWithDoublingWaitsUntilStopped) {
  install_fake("exit 3");
  block_at_ = 4;
  {
    Tunnel t(options());
    t.start(8765);
    ASSERT_TRUE(eventually([&] { return wait_count() == 4; }));
    // Stop comes before the gate opens: the other way round, the released supervisor could begin a
    // fifth run before it saw the stop.
    t.stop();
    open_gate();
  }  // joins the supervisor
  using std::chrono::seconds;
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{seconds(2), seconds(4), seconds(8),
                                                            seconds(16)}));
  EXPECT_EQ(starts().size(), 4u);
}

// The script logs its start before it counts lines: run 1 sees 1, fails `-gt 1` and exits 3, while
// run 2 sees 2 and stays up. The default `block_at_` of 1 holds the supervisor in the wait between
// them.
TEST_F(TunnelTest, StartDuringBackOffKeepsOneSupervisor) {
  // The first run exits; later runs keep running.
  install_fake("[ $(wc -l < \"" + starts_.string() + "\") -gt 1 ] && exec sleep 600\nexit 3");
  Tunnel t(options());
  t.start(8765);
  ASSERT_TRUE(eventually([&] { return wait_count() == 1; }));
  t.stop();
  t.start(8765);  // the waiting supervisor goes on
  open_gate();
  ASSERT_TRUE(eventually([&] { return t.get_status().url.has_value(); }));
  EXPECT_TRUE(t.get_status().running);
  EXPECT_EQ(starts().size(), 2u);
}

}  // namespace
}  // namespace korvana::webapp::tunnel
