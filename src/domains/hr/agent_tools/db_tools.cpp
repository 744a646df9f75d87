/*
 * Implements the query tools as small classes that differ in their schema and in the row they
 * fetch. A run settles the candidate through candidate_of_call, reads one row within the run's
 * tenant, strips internal columns with db_tools_public and returns the rest as output. The job
 * tool goes to the candidate only when neither the call nor the run names a job. The tools keep no
 * state of their own between calls. The factory list at the end is how the classes leave this
 * unit, since they are local to it.
 */
#include "src/domains/hr/agent_tools/db_tools.hpp"

#include "src/domains/hr/agent_tools/tool_context.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::agent_tools {
namespace {

// Columns a query tool never hands to the model: the tenant, and traces
// that only the scoring code reads.
Json db_tools_public(Json row, std::initializer_list<const char*> drop = {}) {
  // Takes the row by value, so callers move theirs in and the erasures touch only this copy. A
  // value that is not an object is handed back as it came, because erasing by key needs an object.
  // Erasing an absent key does nothing, so a drop list may name columns a row lacks.
  if (!row.is_object()) return row;
  row.erase("tenant_id");
  for (const char* key : drop) row.erase(key);
  return row;
}

// data_id is not listed as required, so a call may omit it; candidate_of_call gets both the run
// and the arguments to settle which candidate is meant.
Json db_tools_candidate_schema() {
  return Json{{"type", "object"},
              {"properties", {{"data_id", data_id_property()}}},
              {"additionalProperties", false}};
}

class GetCandidateTool final : public HrTool {
 public:
  GetCandidateTool()
      : HrTool(hr_tool_def("db.get_candidate",
                           "读取候选人资料（姓名、岗位、来源、基本信息、工作经历、归属 HR）",
                           db_tools_candidate_schema(), true)) {}

 protected:
  Json run(const Json& args, const RunView& run, const agent::ToolContext&) override {
    auto [data_id, cand] = candidate_of_call(run, args);
    return ok_output({{"data_id", data_id}, {"candidate", db_tools_public(std::move(cand))}});
  }
};

class GetInteractionTool final : public HrTool {
 public:
  GetInteractionTool()
      : HrTool(hr_tool_def("db.get_interaction",
                           "读取候选人的沟通记录 interaction（状态、打招呼/求简历/收简历时间、AI 分数与建议）",
                           db_tools_candidate_schema(), true)) {}

 protected:
  Json run(const Json& args, const RunView& run, const agent::ToolContext&) override {
    // cand is not read here. The call is still needed: it settles data_id, which the query and the
    // answer both use, and it applies the candidate rule before anything is read.
    auto [data_id, cand] = candidate_of_call(run, args);
    std::optional<Json> row = repo::get_interaction(data_id, run.tenant_id);
    // A missing record is a normal answer with a null value and a note, not a refusal, so the
    // model can tell "no record yet" from a failed call.
    if (!row) return ok_output({{"data_id", data_id}, {"interaction", nullptr}, {"note", "暂无沟通记录"}});
    return ok_output(
        {{"data_id", data_id},
         {"interaction", db_tools_public(std::move(*row), {"stage3_trace_json", "sourcing_verdict_json"})}});
  }
};

class GetPoolRowTool final : public HrTool {
 public:
  GetPoolRowTool()
      : HrTool(hr_tool_def("db.get_pool_row",
                           "读取候选人的工作池 pool 行（当前阶段、下一步动作及时间、阻塞原因）",
                           db_tools_candidate_schema(), true)) {}

 protected:
  Json run(const Json& args, const RunView& run, const agent::ToolContext&) override {
    auto [data_id, cand] = candidate_of_call(run, args);
    // The tenant is part of the condition as well as the data_id, so the lookup stays within the
    // run's tenant even where two tenants use the same data_id.
    std::optional<Json> row = storage::select_one(
        candidate_work_pool_table(),
        storage::Where().eq("tenant_id", run.tenant_id).eq("data_id", data_id));
    if (!row) return ok_output({{"data_id", data_id}, {"pool", nullptr}, {"note", "候选人不在工作池中"}});
    return ok_output(
        {{"data_id", data_id}, {"pool", db_tools_public(std::move(*row), {"skill_context_assembly"})}});
  }
};

class GetJobDetailTool final : public HrTool {
 public:
  GetJobDetailTool()
      : HrTool(hr_tool_def(
            "db.get_job_detail", "读取岗位详情（职位描述、面试形式、薪资、筛选问题、评估维度权重）",
            Json{{"type", "object"},
                 {"properties",
                  {{"job_id",
                    {{"type", "integer"},
                     {"minimum", 1},
                     {"description", "岗位 id；省略时用本次运行的岗位或候选人所属岗位"}}},
                   {"data_id", data_id_property()}}},
                 {"additionalProperties", false}},
            true)) {}

 protected:
  Json run(const Json& args, const RunView& run, const agent::ToolContext&) override {
    std::optional<int64_t> job_id;
    // The call's own job_id wins: with 7 in the call and 3 on the run, job 7 is read. A value that
    // is not an integer counts as absent and falls through to the next source.
    if (args.contains("job_id") && args["job_id"].is_number_integer())
      job_id = args["job_id"].get<int64_t>();
    if (!job_id) job_id = run.extras.job_id;
    // The candidate is the last source and is asked for only when the run or the call can name
    // one. Otherwise the refusal below asks for a job_id rather than a candidate.
    if (!job_id && (run.per_candidate() || args.contains("data_id"))) {
      auto [data_id, cand] = candidate_of_call(run, args);
      if (cand.contains("job_id") && cand["job_id"].is_number_integer())
        job_id = cand["job_id"].get<int64_t>();
    }
    // The next line dereferences job_id, so this depends on refuse not returning; the same holds
    // for job after the lookup.
    if (!job_id) refuse(agent::ToolErrorKind::INVALID_INPUT, "请提供岗位 job_id");
    std::optional<Json> job = repo::get_job(*job_id, run.tenant_id);
    if (!job)
      refuse(agent::ToolErrorKind::NOT_FOUND, "岗位 " + std::to_string(*job_id) + " 不存在",
             Json{{"job_id", *job_id}});
    return ok_output({{"job", db_tools_public(std::move(*job), {"last_published_snapshot"})}});
  }
};

template <class T>
auth::ToolFactory db_tools_factory() {
  // Captures nothing, and each call of the factory builds a fresh tool instance.
  return [] { return std::make_shared<T>(); };
}

}  // namespace

std::vector<auth::ToolFactory> db_tool_factories() {
  // A new tool class has to be added to this list, or nothing outside can create it.
  return {db_tools_factory<GetCandidateTool>(), db_tools_factory<GetInteractionTool>(),
          db_tools_factory<GetPoolRowTool>(), db_tools_factory<GetJobDetailTool>()};
}

}  // namespace korvana::domains::hr::agent_tools
