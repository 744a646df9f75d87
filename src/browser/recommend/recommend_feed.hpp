// The recruiting site's recommendation feed ("推荐牛人"): open one job's feed
// in the owner's Chrome, wait for and scan its candidate cards, scroll it
// for more, enrich the cards with the site's own candidate-list response,
// and greet one person at a time.
//
// Only page work: nothing here writes the database, picks whom to greet or
// counts a quota. Every page script runs under a limit and answers its safe
// default on failure (nothing found, do not click, not confirmed); lost
// login and risk pages raise BossCookieExpired / BossRiskTriggered.
//
//   with_recommend_page_for_owner(owner, job_id, [&](const cdp::Page& page) {
//     auto cards = merge_geek_fields(scan_recommend_cards(page), *sink);
//     GreetResult r = greet_candidate(page, cards[0].boss_id);
//   }, {.geek_sink = sink});
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/rpa/pacing.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::recommend {

// "/web/chat/recommend", the recommendation page.
extern const char* const RECOMMEND_URL;

// The job's page and the job's feed frame (paths on the site's origin).
std::string recommend_job_path(const std::string& boss_job_id);
std::string recommend_frame_path(const std::string& boss_job_id);

// The `jobid` query value of an address; absent when missing, empty or
// "null" in any letter case.
std::optional<std::string> jobid_from_url(const std::string& url);

struct RecommendCard {
  std::string boss_id;
  std::string job_encrypt_id;
  std::string name;
  std::string active;
  std::string base_info;
  std::string salary;
  std::string advantage;
  std::vector<std::string> tags;
  std::string expect;
  std::string work_exps;
  std::string edu_exps;
  bool greeted = false;
  bool getcontact = false;

  // Added by merge_geek_fields: the structured fields when the site's
  // response knew the card (each may be null), else geek_degraded.
  bool geek_merged = false;
  Json geek_age;
  Json geek_degree;
  Json geek_city;
  Json geek_fresh_graduate;
  Json geek_work_years;
  std::optional<std::string> geek_desc;
  bool geek_degraded = false;

  Json to_json() const;
  // Reads the page script's record; missing keys read as empty.
  static RecommendCard from_json(const Json& j);
};

struct GreetResult {
  bool ok = false;
  std::string status;  // "sent", "already_greeted", "skipped_getcontact", "not_found",
                       // "no_button", "click_failed", "verify_failed"
  std::string boss_id;
  std::string name;
  // Set after a click: the site's confirmation text, or null.
  std::optional<std::optional<std::string>> sent_confirm;
  std::optional<std::string> msg;

  Json to_json() const;
};

// The collector of the site's candidate-list responses for one feed visit.
// Written by the response listener, read by the caller; guarded.
struct GeekListSink {
  mutable std::mutex mu;
  std::map<std::string, Json> by_id;   // every id variant -> structured fields
  std::string resp_jobid_encrypt;      // first non-numeric job id seen
  bool degraded = false;
  std::string reason;
};
std::shared_ptr<GeekListSink> make_geek_list_sink();

// Takes one response into the sink when its address is a candidate-list
// address on the site and `zpData.geekList` is a list; anything else is
// ignored. Parse failures mark the sink degraded; never throws.
void ingest_geek_list_response(GeekListSink& sink, const std::string& url, const std::string& body);

// New cards with the sink's structured fields added; pure.
std::vector<RecommendCard> merge_geek_fields(const std::vector<RecommendCard>& cards,
                                             const GeekListSink& sink);

// A response listener feeding a sink while attached. Detached on
// destruction; detach() may be called earlier.
class GeekListListener {
 public:
  GeekListListener() = default;
  GeekListListener(GeekListListener&&) = default;
  GeekListListener& operator=(GeekListListener&&) = default;
  ~GeekListListener() { detach(); }
  void detach() noexcept;
  bool attached() const { return static_cast<bool>(sub_); }

 private:
  friend GeekListListener attach_geek_list_listener(const cdp::Page&, std::shared_ptr<GeekListSink>);
  std::unique_ptr<cdp::Subscription> sub_;
};
GeekListListener attach_geek_list_listener(const cdp::Page& page, std::shared_ptr<GeekListSink> sink);

// Waits and randomness of the feed drivers; tests inject both.
struct FeedOptions {
  // Null: default_pacer().
  Pacer* pacer = nullptr;
  // Fixed waits (feed polling, settling). Null: the real sleep.
  core::SleepFn sleep{};
  // The random pause after each in-page scroll, milliseconds.
  int scroll_pause_min_ms = 400;
  int scroll_pause_max_ms = 800;
  core::CancelToken cancel = core::CancelToken::none();
};

bool goto_recommend(const cdp::Page& page, const std::string& reason = "active_sourcing");
// True when the feed shows the job; raises the site errors of the risk check.
bool goto_recommend_job(const cdp::Page& page, const std::string& boss_job_id,
                        const std::string& reason = "active_sourcing.job",
                        const FeedOptions& options = {});
// Raises BossCookieExpired / BossRiskTriggered when the page, its text or
// the feed's text shows a lost login or a risk page.
void detect_recommend_risk(const cdp::Page& page);
// Number of cards, 0 after the time-out (ACTIVE_SOURCING_FEED_WAIT, 20 s).
int wait_recommend_feed(const cdp::Page& page, std::optional<double> timeout_s = std::nullopt,
                        const FeedOptions& options = {});
std::vector<RecommendCard> scan_recommend_cards(const cdp::Page& page);
std::optional<std::string> current_scan_jobid(const cdp::Page& page);

struct ScrollResult {
  int scrolls = 0;
  int total = 0;
  int new_cards = 0;
  bool exhausted = false;
  Json to_json() const;
};
ScrollResult scroll_recommend_to_accumulate(const cdp::Page& page, int target_new,
                                            int max_scrolls = 8, int stable_rounds = 2,
                                            const FeedOptions& options = {});

GreetResult greet_candidate(const cdp::Page& page, const std::string& boss_id,
                            const std::optional<std::string>& name = std::nullopt,
                            double settle_sec = 3.0, const FeedOptions& options = {});

// What the owner's feed visit needs of its surroundings.
struct OwnerFeedEnv {
  // The owner's active site account's server id (default: the repository).
  std::function<std::optional<int64_t>(int64_t owner_user_id)> server_account_id;
  // Runs `work` on the account's page under its lock with the owner's login
  // ensured (default: Chrome pool, session acquire, require_account; its
  // OwnerNotEnsured passes on and nothing runs).
  std::function<void(int64_t owner_user_id, int64_t server_account_id,
                     const std::function<void(const cdp::Page&)>& work)>
      with_account_page;
};
OwnerFeedEnv default_owner_feed_env();

struct OwnerFeedOptions {
  double settle_sec = 4.0;
  std::shared_ptr<GeekListSink> geek_sink{};
  FeedOptions feed{};
  // Null: default_owner_feed_env().
  const OwnerFeedEnv* env = nullptr;
};

// Opens the owner's page on the job's feed, waits for the cards and runs
// `body` on it; the listener (with a sink) is detached on every exit.
// Raises "owner=N 无 cloud BossAccount(server_account_id)" without an
// account and "进入推荐页失败 boss_job_id=..." when the feed does not show
// the job.
void with_recommend_page_for_owner(int64_t owner_user_id, const std::string& boss_job_id,
                                   const std::function<void(const cdp::Page&)>& body,
                                   const OwnerFeedOptions& options = {});

// One read-only look at the owner's feed: {ok, owner_user_id, count, cards,
// jobid} or {ok false, owner_user_id, count 0, cards [], msg}.
Json scan_recommend_for_owner(int64_t owner_user_id,
                              const std::optional<std::string>& boss_job_id = std::nullopt,
                              const OwnerFeedOptions& options = {.settle_sec = 6.0});

}  // namespace korvana::browser::recommend
