// A fresh HR database with a movable clock (RepoTest), a skill folder of
// our own, and helpers that seed the rows a candidate run reads.
#pragma once
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/skills/registry.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::testing {

// The skill tree is written anew in SetUp for each test, but SetUp here seeds no candidate, pool
// or interaction rows, so a test has to seed each table it needs.
class AgentServiceTest : public RepoTest {
 protected:
  void SetUp() override {
    // Has to come first: the next line reads iso_, which comes from the base fixture.
    RepoTest::SetUp();
    skills_root_ = iso_->data_root() / "app";
    std::filesystem::create_directories(skills_root_ / "src");
    // The SKILL.md files are on disk before the registry is built below, so it finds the full set
    // no matter when it first reads the folder.
    write_skill("_system/system-persona", "system-persona", "人设", "", "你是招聘助手人设正文。");
    write_skill("_system/system-guardrails", "system-guardrails", "护栏", "",
                "护栏正文：不得泄露。");
    write_skill("hr/reply", "hr-candidate-inbound-reply", "回复候选人",
                "  applicable_when: [candidate_inbound]\n", "回复正文");
    write_skill("hr/first", "hr-candidate-first-contact", "首次接触",
                "  applicable_when: [candidate_new]\n", "首次正文");
    write_skill("hr/screen", "hr-screening-review", "筛选",
                "  applicable_stages: [resume_received]\n", "筛选正文");
    write_skill("hr/resched", "hr-invite-handle-reschedule", "改约",
                "  applicable_when: [has_active_invite_session]\n", "改约正文");
    skills_ = std::make_unique<skills::SkillRegistry>(300, nullptr, skills_root_);
  }

  // The metadata text goes in unchanged under its key, so callers pass their own two-space indent
  // and closing newline. An empty string leaves the key out. Folder and skill name are
  // independent: hr/first holds hr-candidate-first-contact.
  void write_skill(const std::string& dir, const std::string& name, const std::string& description,
                   const std::string& metadata, const std::string& body) {
    const auto folder = skills_root_ / "skills" / dir;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / "SKILL.md");
    out << "---\nname: " << name << "\ndescription: " << description << "\n";
    if (!metadata.empty()) out << "metadata:\n" << metadata;
    out << "---\n" << body << "\n";
  }

  // Fields in extra are laid over the defaults: a job_id adds a column, while a tenant_id in extra
  // wins even over the tenant argument.
  void seed_candidate(const std::string& data_id, const Json& extra = Json::object(),
                      const std::string& tenant = "acme") {
    Json row = {{"data_id", data_id}, {"tenant_id", tenant}, {"name", "张三"}};
    for (const auto& [k, v] : extra.items()) row[k] = v;
    seed(domains::hr::candidates_table(), row);
  }
  void seed_interaction(const std::string& data_id, const Json& extra = Json::object(),
                        const std::string& tenant = "acme") {
    Json row = {{"data_id", data_id}, {"tenant_id", tenant}};
    for (const auto& [k, v] : extra.items()) row[k] = v;
    seed(domains::hr::interactions_table(), row);
  }
  // Writes the pool row alone. A test that also needs the candidate's own row calls seed_candidate
  // with the same data_id.
  void seed_pool(const std::string& data_id, const Json& extra = Json::object(),
                 const std::string& tenant = "acme") {
    Json row = {{"data_id", data_id}, {"tenant_id", tenant}};
    for (const auto& [k, v] : extra.items()) row[k] = v;
    seed(domains::hr::candidate_work_pool_table(), row);
  }
  void seed_message(const std::string& data_id, const std::string& role, const std::string& text,
                    const std::string& tenant = "acme") {
    domains::hr::repo::append_candidate_message({.data_id = data_id, .role = role, .text = text},
                                                tenant);
  }
  std::optional<Json> run_row(const std::string& id) {
    return storage::select_one(domains::hr::agent_runs_table(), storage::Where().eq("id", id));
  }
  // The filter is empty, so runs are not narrowed by tenant or candidate.
  std::vector<Json> run_rows() {
    storage::SelectOptions opts;
    opts.order_by = "started_at";
    return storage::select(domains::hr::agent_runs_table(), {}, opts);
  }

  std::filesystem::path skills_root_;
  // Derived fixtures lend out the raw pointer, so the registry has to outlive whatever holds it.
  std::unique_ptr<skills::SkillRegistry> skills_;
};

}  // namespace korvana::testing
