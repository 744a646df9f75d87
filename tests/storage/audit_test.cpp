/*
 * Writes audit entries through write_audit() and reads them back, both as parsed rows and as
 * stored text. The first write runs before init_db() creates the table, to show that a failure
 * reaches the log and not the caller. The later ones cover a minimal entry, a full one and one
 * inside an open transaction.
 */
#include "src/storage/audit.hpp"

#include "src/storage/platform_tables.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace korvana::storage {
namespace {

using korvana::testing::LogCapture;
using korvana::testing::StorageTest;

TEST_F(StorageTest, AuditWriterStoresRowsAndNeverThrows) {
  {
    LogCapture log;
    // No table yet: the write fails, is logged and swallowed.
    EXPECT_NO_THROW(write_audit({1, audit_action::PRODUCT_GRANT}));
    EXPECT_EQ(log.count("[audit] write failed (action=product.grant): "), 1) << log.text();
  }
  init_db();
  write_audit({1, audit_action::TOKEN_CREATE});
  AuditEntry full(2, audit_action::ROLE_PERM_SET);
  full.actor_role = "company_admin";
  full.target_company_id = "c1";
  full.target_user_id = 5;
  full.detail = Json{{"角色", "hr"}, {"perms", {"a", "b"}}};
  full.ip = "10.0.0.1";
  write_audit(full);
  auto rows = select(audit_logs_table(), {}, {{}, "id", -1, 0});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0]["detail"].is_null());
  EXPECT_TRUE(rows[0]["target_company_id"].is_null());
  EXPECT_FALSE(rows[0]["created_at"].is_null());
  EXPECT_EQ(rows[1]["detail"], Json({{"角色", "hr"}, {"perms", {"a", "b"}}}));
  EXPECT_EQ(rows[1]["ip"], "10.0.0.1");
  // Reads the raw column, since parsed JSON would not show that non-ASCII keys are stored
  // unescaped.
  db().read([](Connection& c) {
    EXPECT_EQ(*c.query_value("SELECT detail FROM audit_logs WHERE actor_user_id=2"),
              "{\"角色\": \"hr\", \"perms\": [\"a\", \"b\"]}");
  });
  // Inside a caller's transaction the row joins it.
  db().transaction([](Connection&) { write_audit({3, audit_action::PRODUCT_ENABLE}); });
  // Two direct writes plus the one in the transaction; the failed first write left no row.
  EXPECT_EQ(count(audit_logs_table()), 3);
}

}  // namespace
}  // namespace korvana::storage
