/*
 * Keeps a running list of interview topics with scores while the talk goes on. `note_bubble` marks
 * an interview's session dirty and starts one background loop for it if none runs; each pass reads
 * the latest transcript, asks the model, parses its answer, merges it into the list with
 * `reconcile`, then publishes the changes and stores the list. Sessions live in one process-wide
 * state under a mutex, while the list itself belongs to the running loop. The sentence must
 * already be in the transcript store when `note_bubble` is called, because the loop reads it from
 * there. `reset_session` cancels the loop without waiting for it.
 */
#include "src/domains/hr/interview/assist.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "src/agent_context/prompt_assembly.hpp"
#include "src/ai/llm_client.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/interview/asr/transcript_store.hpp"
#include "src/domains/hr/interview/score_events.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/events/event_bus.hpp"
#include "src/skills/registry.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::interview {

namespace {

auto assist_log() { return core::logger("src.domains.hr.interview.assist"); }

// Stands in for the skill text when that is blank or cannot be loaded.
constexpr const char* kAssistFallbackRules =
    "面试进行中,在候选人答完一段后判断是否给面试官一条简短(≤60字)追问建议/答题提醒;"
    "无值得提醒的输出（暂无建议）。不做录用决策。";

// What a topic line is and how the three fields and the score proposals
// are kept.
constexpr const char* kAssistTopicCriteria = R"(你要维护一份"考察线"列表。一条考察线 = 面试官当前正在考察的一件事（可能是直接提问，也可能是在闲聊中绕着它打转），以及候选人在这件事上的整体表现评价。始终只有最后一条处于 open 状态。

字段说明：
1. open_question：当前 open 考察线所考察的话题。要从零散的对话里提炼出来，而不是照抄面试官原话；一旦确定就锁定，只允许把措辞改得更准确。话题变了就是新的一条线，不是对旧线的改写。还看不出任何话题时输出空字符串。
2. open_eval：对候选人在这个话题上整体表现的一句话评价（≤50字）和 0-100 的分数，格式 {"comment": "...", "score": 整数}；信息还不够判断时输出 null。
3. new_question：一旦面试官转向了另一件事，立即输出提炼后的新话题；否则输出 null。

规则：
- 只有面试官在考察与岗位 rubric 相关的能力时才形成考察线（包括经历真实性、成长性、稳定性这些通用维度）；寒暄、流程说明、介绍公司不形成考察线。
- 在同一个话题里追问多个能力点不拆分考察线。
- 每次都要把当前 open 话题和最新几句对话对比，事情变了就开新线；确实拿不准时倾向于拆分。
- dimension_updates 必须始终存在（没有证据时输出空列表 []），只给有新证据的维度打分；evidence 引用候选人自己的原话（≤80字），reason 说明为什么给这个分。
- 维度分数是对该维度的累计判断，只有推翻之前判断的事实才下调；面试官还在讲解时候选人的一句情绪化表达不要重罚；一句话最多影响一到两个维度；slot 必须是 rubric 中的维度 key。

示例：面试官先问"你上一份工作主要负责什么"，接着追问"这个系统的并发量多大""当时怎么做的压测"，这三问都属于"上一份工作的系统设计与落地"这一条线；随后面试官问"你为什么考虑离开"，这时输出 new_question="离职动机与稳定性"。)";

constexpr const char* kAssistScoringScene = R"(## 评分场景判断
- 面试官介绍公司、岗位、薪资、节奏时，候选人的倾听、确认、简短附和都不是负面证据。
- 没有可评分的回答时，dimension_updates 必须输出 []，并在 open_eval/comment 中说明当前为 no_score observation。
- 候选人主动提出的问题、观点和准备工作算正面证据，同样要引用原话。
- 只有在面试官提出具体问题、候选人给出针对性回答之后才允许输出维度更新。)";

// Process-wide state of the assistant. The mutex also guards the `dirty` and `running` flags of
// each session; a session's other working fields, such as `scores` and `system`, are changed by
// its loop without the lock, so others may read them only while `running` is false.
struct AssistState {
  std::mutex mu;
  std::condition_variable idle_cv;
  std::map<int64_t, std::shared_ptr<AssistSession>> sessions;
  // Counts loops whose session has already left the map as well, so waiting for zero covers
  // sessions that were reset.
  size_t loops = 0;  // maintainer loops alive
  AssistChatFn chat;
};

AssistState& assist_state() {
  static AssistState s;
  return s;
}

// The assistant's own one-slot limit across all interviews.
core::LoopAgnosticSemaphore& assist_slot() {
  static core::LoopAgnosticSemaphore sem(1, "interview_assist");
  return sem;
}

std::string assist_default_chat(const std::string& system, const std::string& user,
                                const core::CancelToken& cancel) {
  ai::ChatOptions opts;
  opts.max_tokens = kAssistMaxTokens;
  opts.temperature = 0.3;
  opts.json_mode = true;
  opts.cancel = cancel;
  return ai::chat(Json::array({{{"role", "system"}, {"content", system}},
                               {{"role", "user"}, {"content", user}}}),
                  opts);
}

// The function is copied under the lock and called outside it. A model call can take seconds, and
// holding the state lock that long would block `note_bubble` for all interviews. The token goes to
// the wait for the slot as well as to the call.
std::string assist_llm(const std::string& system, const std::string& user,
                       const core::CancelToken& cancel) {
  AssistChatFn chat;
  {
    auto& s = assist_state();
    std::lock_guard g(s.mu);
    chat = s.chat;
  }
  core::LoopAgnosticSemaphore::Guard slot(assist_slot(), cancel);
  return chat ? chat(system, user, cancel) : assist_default_chat(system, user, cancel);
}

// The event's own keys are copied after interview_id, so an event that carried that key would
// replace it.
void assist_publish(const AssistSession& s, const Json& event) {
  Json data = {{"interview_id", s.interview_id}};
  for (const auto& [k, v] : event.items()) data[k] = v;
  events::publish(s.tenant_id, events::make_event("interview_assist", data));
}

// The newest part of a window as the trace keeps it.
std::string assist_trace_window(const std::string& window) {
  const size_t n = core::utf8_length(window);
  if (n <= kAssistTraceWindowChars) return window;
  // The limit counts characters but substr counts bytes. The surplus characters are measured as a
  // prefix and cut off by its byte size: a window 5 Chinese characters too long loses its first 15
  // bytes, and no character is split.
  return window.substr(core::utf8_prefix(window, n - kAssistTraceWindowChars).size());
}

// Takes the entry by value because the window is shortened in it. A trace that cannot be written
// is logged and does not stop the step.
void assist_trace(const AssistSession& s, Json entry) {
  if (entry.contains("window") && entry["window"].is_string())
    entry["window"] = assist_trace_window(entry["window"].get<std::string>());
  try {
    append_trace(s.interview_id, "assist", entry, s.tenant_id);
  } catch (const std::exception& e) {
    assist_log()->warn("[assist] assist trace failed iv={}: {}", s.interview_id, e.what());
  }
}

// Null, numbers and objects count as empty text, so a model answer of the wrong type does not
// throw.
std::string assist_text(const Json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// The window: the last 30 segments with their roles, else the stored text.
std::optional<std::pair<std::string, std::string>> assist_window(const AssistSession& s) {
  // Only what the window needs: its cost stays the same however long the
  // talk has gone on.
  auto row = storage::select_one(
      interview_record_table(),
      storage::Where().eq("id", s.interview_id).eq("tenant_id", s.tenant_id),
      storage::SelectOptions{{"data_id", "transcript_text"}, "", -1, 0});
  // Without a record for this interview and tenant there is no window, even when sentences are
  // held in memory.
  if (!row) return std::nullopt;
  std::string text;
  auto last = asr::tail(s.interview_id, kAssistWindowSegments);
  // The stored text serves when no sentences are in memory for this interview. It is not rewritten
  // per sentence, so it can lag behind the talk.
  if (last && !last->segments.empty()) {
    text = asr::build_transcript(last->segments, last->roles);
  } else {
    text = assist_text((*row)["transcript_text"]);
  }
  if (core::trim(text).empty()) return std::nullopt;
  return std::make_pair(text, assist_text((*row)["data_id"]));
}

// The prompt sections built from the database. An empty section is left out of the prompt together
// with its heading.
struct AssistBlocks {
  std::string profile, rubric, target;
  std::optional<int64_t> job_id;
};

// Turns the stored JSON into prompt lines. A summary "S" and a dimension labelled "L" with texts
// "E" and "R" become "S" and "[L] 优秀: E；本岗合理: R". Anything but a JSON object gives empty text, and
// blank lines are dropped at the end.
std::string assist_target_block(const std::string& raw) {
  Json tp = parse_json_or(raw, nullptr);
  if (!tp.is_object()) return "";
  std::vector<std::string> lines;
  lines.push_back(repo::as_text(tp.value("summary", Json())));
  const Json by_dim = tp.value("by_dimension", Json());
  if (by_dim.is_object()) {
    for (const auto& [slot, entry] : by_dim.items()) {
      if (!entry.is_object()) continue;
      std::string label = repo::as_text(entry.value("label", Json()));
      if (label.empty()) label = slot;
      lines.push_back("[" + label + "] 优秀: " + repo::as_text(entry.value("excellent", Json())) +
                      "；本岗合理: " + repo::as_text(entry.value("reasonable_for_role", Json())));
    }
  }
  const std::string notes = repo::as_text(tp.value("notes", Json()));
  if (!notes.empty()) lines.push_back("说明: " + notes);
  std::vector<std::string> kept;
  for (auto& l : lines)
    if (!core::trim(l).empty()) kept.push_back(l);
  return core::join(kept, "\n");
}

// Reads the candidate first and then the job that the candidate's row points to; each query is
// also bound to the tenant. Without a data_id or a job the sections concerned stay empty.
AssistBlocks assist_load_blocks(const std::string& data_id, const std::string& tenant) {
  AssistBlocks b;
  if (data_id.empty()) return b;
  try {
    std::vector<std::string> profile;
    auto inter = storage::select_one(interactions_table(),
                                     storage::Where().eq("data_id", data_id).eq("tenant_id", tenant));
    if (inter) {
      const std::string summary = repo::as_text((*inter)["ai_summary"]);
      if (!summary.empty()) profile.push_back("画像摘要: " + summary);
      if (!(*inter)["ai_score"].is_null()) {
        const Json& sc = (*inter)["ai_score"];
        profile.push_back("AI 评分: " + (sc.is_number() ? core::format_float(sc.get<double>())
                                                         : repo::as_text(sc)));
      }
      b.job_id = repo::as_int((*inter)["job_id"]);
    }
    auto cp = storage::select_one(candidate_profile_v2_table(),
                                  storage::Where().eq("data_id", data_id).eq("tenant_id", tenant));
    if (cp) {
      const std::string extra = repo::as_text((*cp)["summary"]);
      if (!extra.empty()) profile.push_back("补充: " + extra);
    }
    b.profile = core::join(profile, "\n");
    if (b.job_id) {
      auto job = storage::select_one(jobs_table(),
                                     storage::Where().eq("id", *b.job_id).eq("tenant_id", tenant));
      if (job) {
        std::vector<std::string> rubric;
        const std::string title = repo::as_text((*job)["title"]);
        if (!title.empty()) rubric.push_back("岗位: " + title);
        std::string req = repo::as_text((*job)["raw_jd"]);
        // The raw posting goes before the description and, below, the dynamic rubric before the
        // general criteria; the second of each pair is used only when the first is empty.
        if (req.empty()) req = repo::as_text((*job)["description"]);
        if (!req.empty()) rubric.push_back("要求: " + req);
        std::string criteria = repo::as_text((*job)["dynamic_rubric"]);
        if (criteria.empty()) criteria = repo::as_text((*job)["eval_criteria"]);
        if (!criteria.empty()) rubric.push_back("评分标准: " + criteria);
        b.rubric = core::join(rubric, "\n");
        b.target = assist_target_block(repo::as_text((*job)["target_candidate_profile"]));
      }
    }
  } catch (const std::exception& e) {
    assist_log()->warn("[assist] 画像/岗位装配失败 data_id={}: {}", data_id, e.what());
    // Drops what was gathered before the failure, so the prompt does not carry a half-loaded
    // profile or rubric.
    return AssistBlocks{};
  }
  return b;
}

// A missing skill and a failed load both give empty text, which lets the prompt be built without
// it.
std::string assist_skill_body(const std::string& name, const std::string& tenant) {
  try {
    auto skill = skills::get_registry().get(name, tenant);
    if (skill) return skill->body;
  } catch (const std::exception& e) {
    assist_log()->warn("[assist] skill {} 加载失败: {}", name, e.what());
  }
  return "";
}

// Puts the rules, candidate, job and target profile into the base prompt, has the guardrails
// assembled with it, and appends the topic task last. The session keeps the result, so later edits
// to the job or the profile do not reach a session that already has its prompt.
std::string assist_system_prompt(const AssistBlocks& b, const std::string& tenant) {
  std::string rules = assist_skill_body("hr-interview-realtime-assist", tenant);
  if (core::trim(rules).empty()) rules = kAssistFallbackRules;
  std::string base = "你是 1:1 面试实时辅助参谋。以下是你的工作准则:\n\n" + rules;
  if (!b.profile.empty()) base += "\n\n## 候选人画像\n" + b.profile;
  if (!b.rubric.empty()) base += "\n\n## 岗位 rubric\n" + b.rubric;
  if (!b.target.empty())
    base += "\n\n## 目标候选人画像（参考标准）\n" + b.target +
            "\n\n（此为参考标准，辅助提问与判断，不要机械对标、不直接决定分数；"
            "若为实习/无经验可岗，不要因候选人缺经验而扣分。）";
  agent_context::PromptParts parts;
  parts.base_prompt = base;
  parts.guardrails_body = assist_skill_body("system-guardrails", tenant);
  std::string full = agent_context::assemble_system_prompt(parts).full_text;
  return full + "\n\n## 任务:滚动维护考察线\n" + kAssistTopicCriteria + "\n\n" + kAssistScoringScene;
}

// The highest topic-line number already stored for the interview: score
// events and the stored list both count.
int64_t assist_stored_round_floor(int64_t interview_id, const std::string& tenant) {
  // Declared outside the try block so that a failure halfway keeps the highest number found so
  // far. With events up to round 4 and a stored list up to round 6 the result is 6, and the first
  // new line becomes 7.
  int64_t floor = 0;
  try {
    for (const Json& e : list_events(interview_id, tenant))
      floor = std::max(floor, repo::as_int(e.value("source_round", Json())).value_or(0));
    auto row = storage::select_one(interview_record_table(),
                                   storage::Where().eq("id", interview_id).eq("tenant_id", tenant));
    if (row) {
      const Json cards = parse_json_or(assist_text((*row)["assist_cards_json"]), nullptr);
      if (cards.is_object() && cards.value("list", Json()).is_array())
        for (const Json& line : cards["list"])
          if (line.is_object())
            floor = std::max(floor, repo::as_int(line.value("round", Json())).value_or(0));
    }
  } catch (const std::exception& e) {
    assist_log()->warn("[assist] 读取历史轮次失败 iv={}: {}", interview_id, e.what());
  }
  return floor;
}

// Only the last line can be open, so looking at that one is enough; null when there is none.
Json assist_open_round(const Json& lines) {
  if (lines.is_array() && !lines.empty() && lines.back().value("status", "") == "open")
    return lines.back().value("round", Json());
  return nullptr;
}

// Drops the oldest lines. Numbering is not disturbed, because `reconcile` continues from the
// number of the last line and not from the length of the list.
Json assist_last_lines(const Json& lines) {
  if (!lines.is_array() || lines.size() <= kAssistMaxLines) return lines;
  return Json(std::vector<Json>(lines.end() - static_cast<std::ptrdiff_t>(kAssistMaxLines),
                                lines.end()));
}

// Writes the whole list each time, so a failed write is made good by the next one that succeeds.
void assist_persist(const AssistSession& s) {
  try {
    repo::update_interview(s.interview_id,
                           {{"assist_cards_json",
                             dump_stored(Json{{"kind", "scores"}, {"list", assist_last_lines(s.scores)}})}},
                           s.tenant_id);
  } catch (const std::exception& e) {
    assist_log()->warn("[assist] 评分留存失败(不致命) iv={}: {}", s.interview_id, e.what());
  }
}

// Reads a score the model may send as a number or as text and bounds it to 0..100: 87.9 gives 87,
// " 85 " gives 85, 130 gives 100 and -5 gives 0. No value means that nothing usable was sent.
std::optional<int64_t> assist_clamped_score(const Json& v) {
  std::optional<int64_t> n;
  if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    // Bounded before the cast, because converting a double outside the range of int64_t is
    // undefined behaviour.
    n = static_cast<int64_t>(std::clamp(d, -1e6, 1e6));  // truncated toward zero
  } else if (v.is_string()) {
    auto p = core::parse_int(core::trim(v.get<std::string>()));
    if (p) n = *p;
  }
  if (!n) return std::nullopt;
  return std::clamp<int64_t>(*n, 0, 100);
}

// One pass from transcript to stored list. With no transcript or an unreadable answer it traces
// and publishes a degraded event and returns, leaving the list as it was. The cancel checks follow
// the slow calls, so that a session reset in the meantime does not go on with their results.
void assist_run_step(AssistSession& s) {
  const core::CancelToken cancel = s.cancel;
  const Json open_before = assist_open_round(s.scores);
  auto window = assist_window(s);
  cancel.check();
  if (!window) {
    assist_trace(s, {{"status", "degraded"}, {"reason", "no_transcript"}, {"open_round", open_before}});
    assist_publish(s, {{"kind", "eval"}, {"status", "degraded"}, {"round", open_before},
                       {"reason", "no_transcript"}});
    return;
  }
  const auto& [window_text, data_id] = *window;
  // Built on the first pass that has a transcript, since the candidate's data_id comes with the
  // window. Until then `system` stays unset and the next pass tries again.
  if (!s.system) {
    AssistBlocks b = assist_load_blocks(data_id, s.tenant_id);
    s.system = assist_system_prompt(b, s.tenant_id);
    s.data_id = data_id;
    s.job_id = b.job_id;
    s.rubric = b.rubric;
    s.target_profile = b.target;
  }
  const std::string user = build_maintainer_user(s.scores, window_text);
  const std::string raw = assist_llm(*s.system, user, cancel);
  // Keeps an answer that arrives after a reset from being traced or merged.
  cancel.check();
  auto out = parse_maintainer(raw);
  if (!out) {
    assist_trace(s, {{"status", "degraded"}, {"reason", "parse_failed"}, {"open_round", open_before},
                     {"window", window_text}, {"raw_output", raw}});
    assist_publish(s, {{"kind", "eval"}, {"status", "degraded"}, {"round", open_before},
                       {"reason", "parse_failed"}});
    return;
  }
  Json sentinel = sentinel_decision(window_text);
  try {
    append_trace(s.interview_id, "sentinel", sentinel, s.tenant_id);
  } catch (const std::exception& e) {
    assist_log()->warn("[assist] sentinel trace failed iv={}: {}", s.interview_id, e.what());
  }
  // Without a trigger the evaluation is removed before the merge, so the open line keeps its
  // earlier comment and score. Topic wording, a new topic and the dimension updates still go
  // through.
  if (sentinel.value("decision", "") != "trigger") (*out)["open_eval"] = nullptr;
  auto [lines, events] = reconcile(s.scores, *out, s.round_floor);
  // Replaced before the dimension updates, which are given the list as it stands after this merge.
  s.scores = assist_last_lines(lines);
  assist_trace(s, {{"status", "applied"}, {"open_round_before", open_before}, {"window", window_text},
                   {"raw_output", raw}, {"parsed_output", *out}, {"emitted_assist_events", events}});
  apply_dimension_updates(s, *out, s.scores, data_id, window_text, &sentinel);
  const std::string new_q = assist_text(out->value("new_question", Json()));
  if (!new_q.empty() && !open_before.is_null()) {
    // The line is looked up by its number, because a newly opened line now stands after it.
    for (const Json& line : s.scores)
      if (line.value("round", Json()) == open_before) {
        try {
          reconcile_sealed_round(s, line, data_id);
        } catch (const std::exception& e) {
          assist_log()->warn("[assist] round reconcile failed iv={}: {}", s.interview_id, e.what());
        }
        break;
      }
  }
  // A reset up to this point keeps the events from being published and the list from being stored,
  // though traces written earlier in the step remain.
  cancel.check();
  for (const Json& e : events) assist_publish(s, e);
  assist_persist(s);
}

// Turns a failed pass into a degraded trace and event, so the loop survives it and can handle the
// next bubble.
void assist_step(AssistSession& s) {
  const Json open_before = assist_open_round(s.scores);
  try {
    assist_run_step(s);
  } catch (const std::exception& e) {
    // A cancelled call can surface as some other error; with the token set it counts as a
    // cancellation and no failure is reported.
    if (s.cancel.cancelled()) throw core::Cancelled();
    const std::string reason = core::utf8_prefix(e.what(), 120);
    assist_log()->error("[assist] maintainer failed iv={}: {}", s.interview_id, e.what());
    assist_trace(s, {{"status", "degraded"}, {"reason", reason}, {"open_round", open_before}});
    assist_publish(s, {{"kind", "eval"}, {"status", "degraded"}, {"round", open_before},
                       {"reason", reason}});
  }
}

// Repeats passes while new sentences have been noted. It holds its own reference to the session,
// which therefore outlives its removal from the map.
void assist_loop(std::shared_ptr<AssistSession> s) {
  auto& st = assist_state();
  try {
    while (true) {
      {
        std::lock_guard g(st.mu);
        if (!s->dirty || s->cancel.cancelled()) break;
        // Cleared before the pass, so a bubble that arrives during the pass sets it again and
        // leads to another one. Several bubbles during one pass are covered by a single further
        // pass.
        s->dirty = false;
      }
      // Needed until the prompt exists, that is, until a pass has found a transcript; from then on
      // the value already read is kept.
      if (!s->system) s->round_floor = assist_stored_round_floor(s->interview_id, s->tenant_id);
      assist_step(*s);
    }
  } catch (const core::Cancelled&) {
    // Stopped by reset_session: nothing is traced or published.
  } catch (const std::exception& e) {
    assist_log()->error("[assist] maintainer failed iv={}: {}", s->interview_id, e.what());
  }
  std::lock_guard g(st.mu);
  // Done under the lock after a normal end, a cancellation or an error: it lets others read the
  // list and lets a later bubble start a new loop.
  s->running = false;
  --st.loops;
  st.idle_cv.notify_all();
}

}  // namespace

// Answers "ignored" for blank text and "noted" otherwise. The text is only tested here and not
// kept.
std::string note_bubble(int64_t interview_id, const std::string& tenant_id, const std::string&,
                        const std::string& text) {
  if (core::trim(text).empty()) return "ignored";
  auto& st = assist_state();
  std::shared_ptr<AssistSession> s;
  {
    std::lock_guard g(st.mu);
    auto& slot = st.sessions[interview_id];
    // The tenant is fixed by the bubble that creates the session; later bubbles do not change it.
    if (!slot) {
      slot = std::make_shared<AssistSession>();
      slot->interview_id = interview_id;
      slot->tenant_id = repo::tid(tenant_id);
    }
    s = slot;
    s->dirty = true;
    // One loop per session: a running one is left to pick up the flag set above.
    if (s->running) return "noted";
    s->running = true;
    // Counted before the thread exists, so that `wait_assist_idle` called right after this
    // function does not return too early.
    ++st.loops;
  }
  try {
    context::TenantScope scope(s->tenant_id);
    // The thread is detached, so the copied pointer in the lambda is what keeps the session alive.
    // `carry` wraps the loop while the tenant scope is in force.
    std::thread(context::carry([s] { assist_loop(s); })).detach();
  } catch (const std::exception& e) {
    assist_log()->error("[assist] 启动维护任务失败 iv={}: {}", interview_id, e.what());
    // Takes back the registration, since no loop will do it. `dirty` stays set, and the next
    // bubble tries to start a loop again.
    std::lock_guard g(st.mu);
    s->running = false;
    --st.loops;
    st.idle_cv.notify_all();
  }
  return "noted";
}

// Cancels and forgets the session at once; a running loop ends at its next check. The next bubble
// creates a fresh session whose numbering continues from what is stored.
void reset_session(int64_t interview_id) {
  auto& st = assist_state();
  std::lock_guard g(st.mu);
  auto it = st.sessions.find(interview_id);
  if (it == st.sessions.end()) return;
  it->second->dirty = false;
  it->second->cancel.cancel();
  st.sessions.erase(it);
}

void set_assist_chat(AssistChatFn chat) {
  auto& st = assist_state();
  std::lock_guard g(st.mu);
  st.chat = std::move(chat);
}

Json assist_session_lines(int64_t interview_id) {
  auto& st = assist_state();
  std::lock_guard g(st.mu);
  auto it = st.sessions.find(interview_id);
  // While the loop runs it changes the list without the lock, so the answer is null then, as for
  // an unknown interview.
  if (it == st.sessions.end() || it->second->running) return nullptr;
  return it->second->scores;
}

void wait_assist_idle() {
  auto& st = assist_state();
  std::unique_lock g(st.mu);
  st.idle_cv.wait(g, [&st] { return st.loops == 0; });
}

// Sessions taken out of the map by `reset_session` are already cancelled, so the wait covers their
// loops too. The wait releases the lock, which the loops need in order to finish. A replaced chat
// function stays in place.
void reset_assist_for_tests() {
  auto& st = assist_state();
  std::unique_lock g(st.mu);
  for (auto& [id, s] : st.sessions) s->cancel.cancel();
  st.idle_cv.wait(g, [&st] { return st.loops == 0; });
  st.sessions.clear();
}

// Brings the model's answer into a fixed shape in which each expected key is present, whatever was
// missing or of the wrong type. Only an answer that is not a JSON object gives no value.
std::optional<Json> parse_maintainer(const std::string& raw) {
  std::string text(core::trim(raw));
  // Models may wrap JSON in a code fence. The backticks at both ends and the word "json" after the
  // opening ones are cut, so "```json {…} ```" leaves just the object.
  if (text.rfind("```", 0) == 0) {
    size_t b = 0, e = text.size();
    while (b < e && text[b] == '`') ++b;
    while (e > b && text[e - 1] == '`') --e;
    text = text.substr(b, e - b);
    if (core::starts_with_ci(text, "json")) text = text.substr(4);
    text = std::string(core::trim(text));
  }
  Json parsed = parse_json_or(text, nullptr);
  if (!parsed.is_object()) return std::nullopt;
  Json updates = Json::array();
  const Json raw_updates = parsed.value("dimension_updates", Json());
  if (raw_updates.is_array()) {
    for (const Json& u : raw_updates) {
      if (!u.is_object()) continue;
      const std::string slot(core::trim(assist_text(u.value("slot", Json()))));
      const auto score = assist_clamped_score(u.value("score", Json()));
      const std::string evidence(core::trim(assist_text(u.value("evidence", Json()))));
      // A score without a dimension or without a quote to support it is dropped, and the other
      // updates are kept. A score of "82" as text passes and is stored as the number 82.
      if (slot.empty() || !score || evidence.empty()) continue;
      std::string confidence(core::trim(assist_text(u.value("confidence", Json()))));
      if (confidence.empty()) confidence = "medium";
      updates.push_back({{"slot", slot},
                         {"score", *score},
                         {"evidence", evidence},
                         {"reason", std::string(core::trim(assist_text(u.value("reason", Json()))))},
                         {"confidence", confidence}});
    }
  }
  const Json open_eval = parsed.value("open_eval", Json());
  const Json degraded = parsed.value("degraded", Json());
  const std::string new_q = assist_text(parsed.value("new_question", Json()));
  return Json{{"open_question", assist_text(parsed.value("open_question", Json()))},
              {"open_eval", open_eval.is_object() ? open_eval : Json()},
              {"new_question", new_q.empty() ? Json() : Json(new_q)},
              {"dimension_updates", updates},
              {"degraded", degraded.is_boolean() && degraded.get<bool>()},
              {"degrade_reason", parsed.value("degrade_reason", Json())}};
}

// Works on a copy and returns the new list with the events that describe the change; the caller
// decides what to store and publish. With no open line it opens one and ignores the evaluation.
// With an open line it updates the wording and evaluation first, then seals it if a new topic
// came.
std::pair<Json, Json> reconcile(const Json& rounds, const Json& out, int64_t round_floor) {
  Json lines = rounds.is_array() ? rounds : Json::array();
  Json events = Json::array();
  const std::string open_q(core::trim(assist_text(out.value("open_question", Json()))));
  const std::string new_q(core::trim(assist_text(out.value("new_question", Json()))));
  const Json open_eval = out.value("open_eval", Json()).is_object() ? out["open_eval"] : Json();
  auto next_round = [&lines, round_floor] {
    // The stored floor counts only for an empty list: a floor of 6 gives 7. Otherwise the last
    // line decides, so after round 9 comes 10.
    if (lines.empty()) return round_floor + 1;
    return repo::as_int(lines.back().value("round", Json())).value_or(round_floor) + 1;
  };
  auto open_line = [&lines, &events, &next_round](const std::string& q) {
    const int64_t n = next_round();
    lines.push_back({{"round", n},
                     {"question", q},
                     {"comment", nullptr},
                     {"score", nullptr},
                     {"status", "open"},
                     {"ts", core::to_iso(core::now_utc())}});
    events.push_back({{"kind", "round_open"}, {"round", n}, {"question", q}});
  };

  if (lines.empty() || lines.back().value("status", "") != "open") {
    const std::string first = !open_q.empty() ? open_q : new_q;
    if (!first.empty()) open_line(first);
    return {lines, events};
  }
  Json& line = lines.back();
  bool changed = false;
  if (!open_q.empty() && open_q != assist_text(line.value("question", Json()))) {
    line["question"] = open_q;
    changed = true;
  }
  // A null evaluation leaves the earlier one standing. An object without a usable score clears the
  // score, because comment and score are replaced together.
  if (!open_eval.is_null()) {
    const Json comment = open_eval.value("comment", Json());
    const auto score = assist_clamped_score(open_eval.value("score", Json()));
    const Json score_json = score ? Json(*score) : Json();
    if (comment != line.value("comment", Json()) || score_json != line.value("score", Json())) {
      line["comment"] = comment;
      line["score"] = score_json;
      changed = true;
    }
  }
  // An answer that repeats what the line already holds produces no event. This event goes in
  // before the sealing below, so listeners get the old line's last state ahead of the new line.
  if (changed)
    events.push_back({{"kind", "eval"},
                      {"status", "complete"},
                      {"round", line["round"]},
                      {"question", line["question"]},
                      {"comment", line["comment"]},
                      {"score", line["score"]}});
  if (!new_q.empty()) {
    // Sealed before the new line is added, which keeps a single open line at the end. `line` must
    // not be used after `open_line`, as adding to the array can move its elements.
    lines.back()["status"] = "sealed";
    open_line(new_q);
  }
  return {lines, events};
}

// Sealed lines are given by number and topic only, to keep the model from opening them again; the
// open line also carries its comment and score, so the model can revise them.
std::string build_maintainer_user(const Json& rounds, const std::string& window) {
  std::string sealed;
  Json open;
  for (const Json& line : rounds) {
    if (line.value("status", "") == "open")
      open = line;
    else
      sealed += "- 轮" + repo::as_text(line.value("round", Json())) + ": " +
                assist_text(line.value("question", Json())) + "\n";
  }
  std::string out = "## 已封存考察线(已问过,勿重开)\n" + (sealed.empty() ? std::string("(无)\n") : sealed);
  out += "\n## 当前进行中的考察线(open)\n";
  if (open.is_object()) {
    const std::string q = assist_text(open.value("question", Json()));
    const std::string c = assist_text(open.value("comment", Json()));
    const Json score = open.value("score", Json());
    out += "轮" + repo::as_text(open.value("round", Json())) + " 问题:" + (q.empty() ? "(形成中)" : q) +
           " 当前评价:" + (c.empty() ? "(暂无)" : c) + " 分:" +
           (score.is_null() ? std::string("None") : repo::as_text(score)) + "\n";
  } else {
    out += "(还没有任何考察线)\n";
  }
  out += "\n## 最近对话(最新在末尾)\n" + window + "\n\n";
  out += "按系统准则维护。**必须**输出完整 JSON（所有字段均不可省略，dimension_updates 至少输出 []）：\n";
  // The keys here are the ones `parse_maintainer` reads, so a renamed field has to change in both
  // places.
  out += R"({"open_question": "...", "open_eval": {"comment": "...", "score": 0}, "new_question": null, "dimension_updates": [{"slot": "A", "score": 82, "evidence": "候选人原话", "reason": "为什么", "confidence": "high|medium|low"}], "degraded": false, "degrade_reason": null})";
  return out;
}

}  // namespace korvana::domains::hr::interview
