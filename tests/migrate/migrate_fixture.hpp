// A fresh, isolated main database and project root per test; the shipped
// question-bank files are copied into the root.
#pragma once
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "src/config/config.hpp"
#include "src/core/json.hpp"
#include "src/core/log.hpp"
#include "src/storage/db.hpp"
#include "src/storage/secrets.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::testing {

using LogLines = LogCapture;

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::reset_connections_for_tests();
    namespace fs = std::filesystem;
    const fs::path shipped = fs::path(KORVANA_SOURCE_ROOT) / "webapp" / "static" / "exam";
    const fs::path exam = root_.path() / "webapp" / "static" / "exam";
    fs::create_directories(exam);
    for (const char* name : {"crt_data.json", "mbti_holland_data.json"})
      fs::copy_file(shipped / name, exam / name);
    iso_ = std::make_unique<IsolatedConfig>(
        std::map<std::string, std::string>{{"AI_KORVANA_PROJECT_ROOT", root_.path().string()}});
    iso_->env().unset("APP_MASTER_KEY");
    iso_->env().unset("APP_MASTER_KEY_FILE");
    storage::reset_master_key_for_tests();
  }
  void TearDown() override {
    storage::reset_connections_for_tests();
    storage::reset_master_key_for_tests();
    iso_.reset();
  }

  int exec(const std::string& sql, const storage::Params& params = {}) {
    return storage::db().read([&](storage::Connection& c) { return c.exec(sql, params); });
  }
  void script(const std::string& sql) {
    storage::db().read([&](storage::Connection& c) { c.exec_script(sql); });
  }
  std::vector<Json> query(const std::string& sql, const storage::Params& params = {}) {
    return storage::db().read([&](storage::Connection& c) { return c.query(sql, params); });
  }
  Json value(const std::string& sql, const storage::Params& params = {}) {
    auto rows = query(sql, params);
    if (rows.empty()) return nullptr;
    return rows.front().begin().value();
  }
  // Every schema object with its SQL, and the row count of every table.
  Json snapshot() {
    Json out = Json::object();
    for (const auto& row : query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
      out[json_str(row, "type") + ":" + json_str(row, "name")] = row["sql"];
      if (json_str(row, "type") == "table") {
        out["rows:" + json_str(row, "name")] =
            value("SELECT COUNT(*) FROM " + json_str(row, "name"));
      }
    }
    return out;
  }
  // What a start that changes nothing must leave as it was: the schema
  // version and the sizes of the database file and its write-ahead log.
  Json file_state() {
    namespace fs = std::filesystem;
    const fs::path file = config::config().db_path;
    std::error_code ec;
    const auto wal_size = fs::file_size(fs::path(file.string() + "-wal"), ec);
    return Json{{"schema_version", value("PRAGMA schema_version")},
                {"size", fs::file_size(file)},
                {"wal_size", ec ? 0 : wal_size}};
  }
  // The columns of an index, in order.
  std::vector<std::string> index_columns(const std::string& index) {
    std::vector<std::string> out;
    for (const auto& row : query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index}))
      out.push_back(json_str(row, "name"));
    return out;
  }
  const std::filesystem::path& root() const { return root_.path(); }
  EnvGuard& env() { return iso_->env(); }

  TempDir root_;
  std::unique_ptr<IsolatedConfig> iso_;
};

}  // namespace korvana::testing
