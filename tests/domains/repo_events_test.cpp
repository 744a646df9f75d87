/*
 * Covers the two append-only records of a conversation, chat messages and events, from writing
 * through filtered reading to the cleanup at startup. Messages may carry a fingerprint, and a
 * unique index over tenant, candidate and fingerprint makes a repeated append answer without an
 * id. Events link to each other through a parent id and a shared correlation id. The last test
 * removes that index first, since it must store the very duplicates the startup step has to clear
 * before the index can exist again.
 */
#include <atomic>
#include <thread>

#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

class RepoEventsTest : public RepoTest {};

// The role is checked before anything is stored, and the message text of the exception is compared
// because it names the refused role.
TEST_F(RepoEventsTest, MessagesCheckTheRoleAndKeepEachFingerprintOnce) {
  try {
    repo::append_candidate_message({.data_id = "c", .role = "admin", .text = "x"});
    FAIL() << "expected a refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid role: admin");
  }
  struct Case {
    const char* what;
    const char* data_id;
    const char* tenant;
    std::optional<std::string> hash;
    bool stored;
  };
  // The cases build on each other in one database: the second is refused only because the first
  // was stored, so their order matters. Null and empty fingerprints take no part in the comparison
  // and can repeat freely.
  for (const Case& c : std::vector<Case>{
           {"first message", "c", "default", "h1", true},
           {"the same fingerprint again", "c", "default", "h1", false},
           {"another candidate", "d", "default", "h1", true},
           {"another tenant", "c", "other", "h1", true},
           {"no fingerprint", "c", "default", std::nullopt, true},
           {"no fingerprint again", "c", "default", std::nullopt, true},
           {"empty fingerprints are none", "c", "default", "", true},
           {"empty again", "c", "default", "", true},
       }) {
    SCOPED_TRACE(c.what);
    auto id = repo::append_candidate_message(
        {.data_id = c.data_id, .role = "candidate", .text = "你好", .msg_hash = c.hash}, c.tenant);
    EXPECT_EQ(id.has_value(), c.stored);
  }
  // For c in the default tenant that is h1 once, two without a fingerprint and two with an empty
  // one; d and the other tenant are not listed.
  EXPECT_EQ(repo::list_candidate_messages("c").size(), 5u);
}

TEST_F(RepoEventsTest, SimultaneousAppendsOfOneFingerprintStoreOneRow) {
  std::atomic<int> stored{0};
  // The threads spin on this flag until all have been created, which makes their appends overlap
  // as much as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      // Four threads try the same 25 fingerprints, 100 appends in all. An id comes back only to
      // the call that inserted the row, so the counter and the table must both reach 25.
      for (int k = 0; k < 25; ++k) {
        if (repo::append_candidate_message(
                {.data_id = "race", .role = "bot", .text = "t", .msg_hash = std::to_string(k)}))
          ++stored;
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), 25);
  EXPECT_EQ(storage::count(candidate_messages_table(), storage::Where().eq("data_id", "race")), 25);
}

TEST_F(RepoEventsTest, LongConversationsReadOldestFirstFromEitherEnd) {
  // The clock stands still and boss_ts is the same for all, so neither time can decide the order;
  // the readers have to follow the order of insertion.
  for (int i = 1; i <= 250; ++i) {
    repo::append_candidate_message({.data_id = "c",
                                    .role = i % 2 ? "candidate" : "bot",
                                    .text = std::to_string(i),
                                    .boss_ts = "2026-12-14T10:00:00+08:00"});
  }
  auto head = repo::list_candidate_messages("c");
  // The last argument picks the newest 200, still returned oldest first: 250 - 200 + 1 = 51 is the
  // first text.
  auto tail = repo::list_candidate_messages("c", 200, true);
  ASSERT_EQ(head.size(), 200u);
  ASSERT_EQ(tail.size(), 200u);
  EXPECT_EQ(head.front()["text"], "1");
  EXPECT_EQ(head.back()["text"], "200");
  EXPECT_EQ(tail.front()["text"], "51");
  EXPECT_EQ(tail.back()["text"], "250");
  std::vector<std::string> keys;
  for (const auto& [k, _] : head.front().items()) keys.push_back(k);
  // The names are compared in order as well, which works because Json keeps its keys in insertion
  // order here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "role", "text", "msg_hash",
                                            "triggered_by_event_id", "boss_ts", "created_at"}));
  // 10:00 at +08:00 is stored as UTC and read back as 02:00, without an offset.
  EXPECT_EQ(head.front()["boss_ts"], "2026-12-14T02:00:00");
}

TEST_F(RepoEventsTest, EventsFilterNewestFirstAndReadPayloadsDefensively) {
  const std::string cid = repo::new_correlation_id();
  // Its id becomes the parent of the next event, and both share one correlation id, which later
  // selects exactly these two.
  auto first = repo::write_event({.event_type = "ai_decision_made",
                                  .data_id = "c",
                                  .payload = {{"decision", "回复"}},
                                  .correlation_id = cid});
  ASSERT_TRUE(first);
  repo::write_event({.event_type = "rpa_action_executed",
                     .data_id = "c",
                     .payload = Json::object(),
                     .parent_event_id = first,
                     .correlation_id = cid,
                     .success = false,
                     .error = "timeout",
                     .duration_ms = 1200});
  repo::write_event({.event_type = "ai_decision_made", .data_id = "d"});
  repo::write_event({.event_type = "ai_decision_made", .data_id = "c"}, "other");
  // Seeded directly, because write_event takes a JSON payload and could not store broken text. As
  // the last insert it must be listed first.
  seed(events_table(), {{"event_type", "legacy"}, {"data_id", "c"}, {"payload", "not json"}});

  auto all_c = repo::list_events({.data_id = "c"});
  // The newest comes first: legacy, then the action, then the decision. The event of d and the one
  // in the other tenant stay out. Text that does not parse comes back as it is, and an empty
  // object reads as null.
  ASSERT_EQ(all_c.size(), 3u);
  EXPECT_EQ(all_c[0]["payload"], "not json");
  EXPECT_EQ(all_c[1]["event_type"], "rpa_action_executed");
  EXPECT_TRUE(all_c[1]["payload"].is_null());
  EXPECT_EQ(all_c[1]["success"], false);
  EXPECT_EQ(all_c[1]["parent_event_id"], *first);
  EXPECT_EQ(all_c[2]["payload"], (Json{{"decision", "回复"}}));
  EXPECT_EQ(repo::list_events({.correlation_id = cid}).size(), 2u);
  EXPECT_EQ(repo::list_events({.event_type = "ai_decision_made"}).size(), 2u);
  // An empty data_id does not filter; one row returns because of the limit.
  EXPECT_EQ(repo::list_events({.data_id = "", .limit = 1}).size(), 1u);
  EXPECT_THROW(repo::write_event({.event_type = ""}), std::invalid_argument);

  for (int i = 0; i < 50; ++i) {
    std::string id = repo::new_correlation_id();
    // Sixteen lower-case hex digits with a 4 at index 12, the place of the version digit in a
    // version 4 UUID written without dashes.
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4');
  }
}

TEST_F(RepoEventsTest, StartupStepRemovesRepeatedFingerprintsThenIndexes) {
  // With the unique index in place the second insert below would already fail.
  storage::db().transaction([](storage::Connection& c) {
    storage::drop_index(c, "ux_candidate_messages_tenant_data_hash");
  });
  const auto& t = candidate_messages_table();
  auto add = [&](const char* tenant, const char* id, Json hash, const char* text) {
    return seed(t, {{"tenant_id", tenant},
                    {"data_id", id},
                    {"role", "bot"},
                    {"text", text},
                    {"msg_hash", hash}});
  };
  // The id of the earliest row of the group is kept, because that row has to survive.
  int64_t keep = add("default", "c", "h", "first");
  add("default", "c", "h", "second");
  add("default", "c", "h", "third");
  add("other", "c", "h", "other tenant");
  add("default", "d", "h", "other candidate");
  add("default", "c", nullptr, "no hash");
  add("default", "c", nullptr, "no hash");
  // Of seven rows only second and third repeat a fingerprint within one tenant and candidate. The
  // rows without a hash are equal to each other and both stay, which leaves five.
  EXPECT_EQ(repo::dedupe_candidate_messages(), 2);
  EXPECT_EQ(storage::count(t), 5);
  auto kept = storage::select(
      t, storage::Where().eq("tenant_id", "default").eq("data_id", "c").eq("msg_hash", "h"));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["id"], keep);
  EXPECT_EQ(repo::dedupe_candidate_messages(), 0);
  // The direct insert fails now, so the step has put the index back after removing the duplicates.
  EXPECT_THROW(add("default", "c", "h", "again"), storage::DbError);
}

}  // namespace
}  // namespace korvana::domains::hr
