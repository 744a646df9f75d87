// The assistant's dimension scoring: the sentinel over the window, the
// rules that turn score proposals into AI score events, and the rollback
// of a sealed line's contradicting movements.
#include <algorithm>
#include <map>

#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/interview/assist.hpp"
#include "src/domains/hr/interview/dimension_scoring.hpp"
#include "src/domains/hr/interview/score_events.hpp"
#include "src/domains/hr/repository/repo_common.hpp"

namespace korvana::domains::hr::interview {

namespace {

auto scoring_log() { return core::logger("src.domains.hr.interview.assist"); }

// Matched as substrings by scoring_contains_any, so a marker counts wherever it stands in the
// interviewer's sentence. Both the ASCII and the full-width question mark are listed.
const std::vector<std::string>& scoring_question_markers() {
  static const std::vector<std::string> m = {"?",     "？",     "你觉得", "怎么看",   "说一下",
                                              "讲讲",   "聊聊",   "为什么", "怎么理解", "介绍一下",
                                              "有什么", "能说说", "怎么样", "说说看",   "你的看法"};
  return m;
}
// Matched as prefixes of the punctuation-stripped text in scoring_passive_ack, unlike the two
// other lists, which match anywhere.
const std::vector<std::string>& scoring_ack_markers() {
  static const std::vector<std::string> m = {"嗯", "嗯嗯", "好的", "明白", "了解", "是的", "对", "可以"};
  return m;
}
const std::vector<std::string>& scoring_proactive_markers() {
  static const std::vector<std::string> m = {"我想",   "我想问", "我想确认", "能不能",
                                             "是否",   "机会",   "我之前",   "我理解"};
  return m;
}

// Texts for no_score_reason, one for each way the sentinel skips. kNoScoreExplaining serves both a
// candidate who said nothing and one who only reacted while the interviewer was talking.
constexpr const char* kNoScoreAck = "面试官正在介绍岗位情况，候选人仅确认理解";
constexpr const char* kNoScoreExplaining = "当前主要是面试官讲解，候选人尚未形成岗位能力回答";
constexpr const char* kNoScoreSmallTalk = "候选人有效内容不足，暂不构成评分依据";
constexpr const char* kNoScoreNothing = "非明确问答且候选人最近发言无实质内容，评分静默";

size_t scoring_len(std::string_view s) { return core::utf8_length(s); }

// substr shortens its count to the text's length, so a text shorter than the prefix compares
// unequal instead of reading past its end.
bool scoring_starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool scoring_contains_any(std::string_view s, const std::vector<std::string>& markers) {
  for (const auto& m : markers)
    if (s.find(m) != std::string_view::npos) return true;
  return false;
}

// Removes only the full-width full stop and comma, everywhere in the text, so they neither hide an
// acknowledgement prefix nor add to the length. Other punctuation stays and is counted.
std::string scoring_strip_punct(std::string_view s) {
  std::string t(core::trim(s));
  t = core::replace_all(t, "。", "");
  return core::replace_all(t, "，", "");
}

// A short text that opens with an acknowledgement marker is passive even when more follows:
// "对，我明白" becomes "对我明白", 4 characters starting with "对". Above 12 characters it is no longer
// passive, whatever it starts with.
bool scoring_passive_ack(std::string_view text) {
  const std::string t = scoring_strip_punct(text);
  if (scoring_len(t) > 12) return false;
  for (const auto& m : scoring_ack_markers())
    if (scoring_starts(t, m)) return true;
  return false;
}

// Needs both a marker and 12 characters, so a bare "我想问" does not count as the candidate taking
// the initiative.
bool scoring_proactive(std::string_view text) {
  return scoring_len(text) >= 12 && scoring_contains_any(text, scoring_proactive_markers());
}

// Blank lines are dropped here, so callers that look at the last two lines compare real transcript
// lines.
std::vector<std::string> scoring_lines(const std::string& window) {
  std::vector<std::string> out;
  for (const std::string& line : core::split(window, "\n")) {
    std::string t(core::trim(line));
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Splits at the first ":" (else the first "："); nothing without either.
std::optional<std::pair<std::string, std::string>> scoring_split_speaker(const std::string& line) {
  auto at = line.find(':');
  size_t width = 1;
  if (at == std::string::npos) {
    at = line.find("：");
    // find gives a byte position and the full-width colon takes several bytes in UTF-8. Skipping
    // its whole size keeps the remaining text from starting in the middle of a character.
    width = std::string("：").size();
  }
  if (at == std::string::npos) return std::nullopt;
  return std::make_pair(line.substr(0, at), line.substr(at + width));
}

// Joins what the candidate said in the entire window, not just the latest answer. A candidate line
// without a colon is kept whole, whereas scoring_turns drops it.
std::string scoring_candidate_delta(const std::string& window) {
  std::vector<std::string> parts;
  for (const std::string& line : scoring_lines(window)) {
    if (!scoring_starts(line, "候选人") && !core::starts_with_ci(line, "candidate")) continue;
    auto split = scoring_split_speaker(line);
    parts.emplace_back(core::trim(split ? split->second : line));
  }
  return std::string(core::trim(core::join(parts, "\n")));
}

struct ScoringTurn {
  std::string speaker;  // "interviewer", "candidate" or the lower-cased name
  std::string text;
};

std::vector<ScoringTurn> scoring_turns(const std::string& window) {
  std::vector<ScoringTurn> out;
  for (const std::string& line : scoring_lines(window)) {
    auto split = scoring_split_speaker(line);
    if (!split) continue;
    const std::string who(core::trim(split->first));
    // The Chinese labels match by prefix, so a name or number after them does not matter. Any
    // other label is lower-cased, which makes "Candidate" and "Interviewer" equal the two internal
    // names.
    std::string speaker = scoring_starts(who, "面试官")   ? "interviewer"
                          : scoring_starts(who, "候选人") ? "candidate"
                                                          : core::lower(who);
    out.push_back({speaker, std::string(core::trim(split->second))});
  }
  return out;
}

std::optional<int64_t> scoring_int(const Json& v) { return repo::as_int(v); }

// An event without a kind or status counts as an applied realtime update. Rollbacks carry the kind
// "round_reconcile" and so fail this test: they neither use up the per-line update quota nor count
// as movement when a line is sealed.
bool scoring_is_realtime_ai(const Json& e) {
  const std::string kind = repo::as_text(e.value("event_kind", Json()));
  const std::string status = repo::as_text(e.value("status", Json()));
  return repo::as_text(e.value("actor", Json())) == "ai" &&
         (kind.empty() || kind == "realtime_update") && (status.empty() || status == "applied");
}

Json scoring_ids_json(const std::vector<int64_t>& ids) {
  Json out = Json::array();
  for (int64_t id : ids) out.push_back(id);
  return out;
}

}  // namespace

// Splits the window into turns, measures who has been talking, then picks the first matching case
// of an ordered chain. Interviewer talk is tested before question and answer, so a long monologue
// wins even when it contains a question.
Json sentinel_decision(const std::string& window) {
  std::string mode = "uncertain";
  std::string signal = "insufficient_candidate_signal";
  Json no_score_reason;

  const std::vector<ScoringTurn> turns = scoring_turns(window);
  std::vector<std::string> interviewer_texts, candidate_texts;
  for (const auto& t : turns) {
    if (t.speaker == "interviewer") interviewer_texts.push_back(t.text);
    if (t.speaker == "candidate") candidate_texts.push_back(t.text);
  }
  const std::string last_candidate = candidate_texts.empty() ? "" : candidate_texts.back();
  const std::string delta = scoring_candidate_delta(window);

  // Length of the interviewer streak at the end, looking past one closing candidate turn.
  // Interviewer, interviewer, candidate gives 2; interviewer, candidate, candidate gives 0,
  // because only one candidate turn is skipped.
  int run = 0;
  if (!turns.empty()) {
    size_t i = turns.size();
    if (turns.back().speaker == "candidate") --i;
    while (i > 0 && turns[i - 1].speaker == "interviewer") {
      ++run;
      --i;
    }
  }

  // Only the two newest interviewer turns are searched, so an older question in the window does
  // not make later talk count as an answer.
  bool has_question_marker = false;
  for (size_t k = 0; k < interviewer_texts.size() && k < 2; ++k)
    if (scoring_contains_any(interviewer_texts[interviewer_texts.size() - 1 - k],
                             scoring_question_markers()))
      has_question_marker = true;

  Json hits = Json::array();
  auto add_hit = [&hits](const char* h) {
    for (const auto& x : hits)
      if (x == h) return;
    hits.push_back(h);
  };
  if (scoring_len(delta) >= 3) add_hit("candidate_text");
  const std::vector<std::string> lines = scoring_lines(window);
  if (lines.size() >= 2 && scoring_starts(lines[lines.size() - 2], "候选人") &&
      scoring_starts(lines.back(), "面试官"))
    add_hit("speaker_transition");
  bool scorable = !hits.empty();

  // Talk shares are taken over the last 8 turns. With 90 interviewer characters, 30 from the
  // candidate still make a monologue (90 >= 3 * 30), while 31 do not (90 < 93).
  size_t ichars = 0, cchars = 0;
  for (size_t k = turns.size() > 8 ? turns.size() - 8 : 0; k < turns.size(); ++k) {
    if (turns[k].speaker == "interviewer") ichars += scoring_len(turns[k].text);
    if (turns[k].speaker == "candidate") cchars += scoring_len(turns[k].text);
  }
  const bool monologue = ichars >= 60 && ichars >= 3 * std::max<size_t>(cchars, 1);
  if (monologue) add_hit("monologue_context");

  const std::string stripped_last = scoring_strip_punct(last_candidate);
  // Exactly 12 stripped characters can satisfy both length limits, so the acknowledgement test
  // decides: such a text is not substantive if it opens with "嗯".
  const bool substantive =
      !last_candidate.empty() && !scoring_passive_ack(last_candidate) && scoring_len(stripped_last) >= 12;

  // Two interviewer turns in a row without a question count as explaining even when they are
  // short. Here only a proactive last remark is scorable; other candidate text is treated as a
  // listener's reaction.
  if (monologue || (run >= 2 && !has_question_marker)) {
    mode = "interviewer_explaining";
    if (!delta.empty()) {
      if (scoring_proactive(last_candidate)) {
        mode = signal = "candidate_proactive";
        scorable = true;
        add_hit("candidate_text");
      } else if (scoring_passive_ack(last_candidate)) {
        signal = "passive_acknowledgement";
        scorable = false;
        no_score_reason = kNoScoreAck;
      } else {
        signal = "listener_response";
        scorable = false;
        no_score_reason = kNoScoreExplaining;
      }
    } else {
      scorable = false;
      no_score_reason = kNoScoreExplaining;
    }
  } else if (has_question_marker && scoring_len(delta) >= 3) {
    mode = "direct_qa";
    signal = "direct_answer";
    scorable = true;
  } else if (scoring_proactive(last_candidate)) {
    mode = signal = "candidate_proactive";
    scorable = true;
    add_hit("candidate_text");
  } else if (scoring_len(delta) < 3) {
    mode = "small_talk";
    signal = "insufficient_candidate_signal";
    scorable = false;
    no_score_reason = kNoScoreSmallTalk;
  } else if (substantive) {
    mode = signal = "candidate_elaboration";
    scorable = true;
  } else {
    // Reached when the window holds candidate text but the last remark is short or a mere
    // acknowledgement. The mode stays "uncertain".
    signal = "insufficient_candidate_signal";
    scorable = false;
    no_score_reason = kNoScoreNothing;
  }

  // The fields agree with each other: "trigger" is null on a skip, and no_score_reason is set on
  // each skip and null otherwise.
  return {{"decision", scorable ? "trigger" : "skip"},
          {"trigger", scorable ? Json("turn_boundary") : Json()},
          {"scorable", scorable},
          {"conversation_mode", mode},
          {"candidate_signal", signal},
          {"no_score_reason", no_score_reason},
          {"candidate_delta", delta},
          {"rule_hits", hits},
          {"interviewer_consecutive_segments", run},
          {"has_question_marker", has_question_marker},
          {"reason", scorable ? "候选人回答包含足够信息" : "候选人有效内容不足"}};
}

std::set<std::string> rubric_slots(const std::string& rubric_text) {
  std::set<std::string> out;
  const std::string marker = "评分标准:";
  // The last marker is taken, so the same words earlier in the rubric text do not move the start
  // of the JSON.
  const auto at = rubric_text.rfind(marker);
  if (at == std::string::npos) return out;
  const Json parsed = parse_json_or(core::trim(rubric_text.substr(at + marker.size())), nullptr);
  if (!parsed.is_object() || !parsed.contains("dimensions") || !parsed["dimensions"].is_object())
    return out;
  for (const auto& [k, v] : parsed["dimensions"].items()) out.insert(k);
  return out;
}

// The comparison is exact, so an unknown word or another letter case gets the smallest step.
// apply_dimension_updates turns an empty confidence into "medium" first, which gives 8.
int step_limit(const std::string& confidence) {
  if (confidence == "high") return 12;
  if (confidence == "medium") return 8;
  return 3;
}

std::pair<Json, Json> current_round_for_update(const Json& rounds) {
  if (!rounds.is_array() || rounds.empty()) return {Json(), Json()};
  const Json& last = rounds.back();
  return {last.value("round", Json()), last.value("question", Json())};
}

// Each proposal is checked on its own: a rejected one is skipped while the others are still
// written. The scoring trace can therefore say "degraded" and list event ids, and its reason is
// that of the last rejection.
std::vector<int64_t> apply_dimension_updates(AssistSession& session, const Json& out,
                                             const Json& rounds, const std::string& data_id,
                                             const std::string& window, const Json* sentinel_in) {
  const int64_t iv = session.interview_id;
  const std::string& tenant = session.tenant_id;
  Json sentinel;
  if (sentinel_in) {
    sentinel = *sentinel_in;
  } else {
    sentinel = sentinel_decision(window);
    try {
      append_trace(iv, "sentinel", sentinel, tenant);
    } catch (const std::exception& e) {
      scoring_log()->warn("[assist] sentinel trace failed iv={}: {}", iv, e.what());
    }
  }
  const Json updates = out.value("dimension_updates", Json::array()).is_array()
                           ? out.value("dimension_updates", Json::array())
                           : Json::array();
  std::string status = "applied";
  Json degrade_reason;
  std::vector<int64_t> ids;
  const bool trigger = sentinel.value("decision", "") == "trigger";

  // On a skip nothing is written, but proposals made anyway are recorded in the trace as a
  // degradation.
  if (!trigger && !updates.empty()) {
    status = "degraded";
    degrade_reason = "sentinel_skip_but_agent_returned_updates";
  }
  if (trigger) {
    // Taken once before the loop, so every proposal of this reply is measured against the scores
    // that stood before it.
    const Json projected = project_dimensions(list_events(iv, tenant));
    auto [round, question] = current_round_for_update(rounds);
    const std::optional<int64_t> round_no = scoring_int(round);
    // Counts the line's stored updates per slot, and the loop adds its own. With 2 stored, a reply
    // with two more for that slot gets the first written and the second throttled. Without a round
    // number there is no throttle.
    std::map<std::string, int> counts;
    if (round_no)
      for (const Json& e : list_events(iv, tenant))
        if (scoring_int(e.value("source_round", Json())) == round_no && scoring_is_realtime_ai(e))
          ++counts[repo::as_text(e["dimension_slot"])];
    const std::set<std::string> valid = rubric_slots(session.rubric.value_or(""));

    for (const Json& u : updates) {
      const std::string slot(core::trim(repo::as_text(u.value("slot", Json()))));
      if (!slot.empty() && !valid.empty() && !valid.count(slot)) {
        status = "degraded";
        degrade_reason = "unknown_dimension_slot";
        continue;
      }
      if (round_no && counts[slot] >= kMaxUpdatesPerSlotAndLine) {
        status = "degraded";
        degrade_reason = "dimension_round_throttled";
        continue;
      }
      std::optional<int64_t> previous;
      if (projected.contains(slot))
        previous = scoring_int(projected[slot].value("interview_score", Json()));
      std::optional<int64_t> score = scoring_int(u.value("score", Json()));
      // Clamping comes before the step limit, so 150 against a previous 95 at "high" becomes 100,
      // a step of 5, and passes unchanged.
      if (score) score = std::clamp<int64_t>(*score, 0, 100);
      std::string reason(core::trim(repo::as_text(u.value("reason", Json()))));
      const std::string confidence_raw = repo::as_text(u.value("confidence", Json()));
      const std::string confidence = confidence_raw.empty() ? "medium" : confidence_raw;
      // A slot's first score has nothing to compare with and is taken as proposed. Otherwise, from
      // 60 at "medium", a proposed 80 becomes 68 and a proposed 40 becomes 52.
      if (score && previous) {
        const int64_t limit = step_limit(confidence);
        if (std::llabs(*score - *previous) > limit) {
          const int64_t proposed = *score;
          score = *previous + (*score > *previous ? limit : -limit);
          reason += "（步长限幅:模型原始" + std::to_string(proposed) + "）";
        }
      }
      const std::string evidence(core::trim(repo::as_text(u.value("evidence", Json()))));
      reason = std::string(core::trim(reason));
      if (slot.empty() || !score || evidence.empty() || reason.empty()) {
        status = "degraded";
        degrade_reason = "invalid_dimension_update";
        continue;
      }
      ScoreEventInput in;
      in.interview_id = iv;
      in.data_id = data_id;
      in.slot = slot;
      in.score = score;
      in.evidence = evidence;
      in.source_round = round_no;
      if (question.is_string()) in.source_question = question.get<std::string>();
      in.actor = "ai";
      in.confidence = confidence;
      // reconcile_sealed_round reads this field of the line's first event as the baseline to
      // return to.
      in.previous_score = previous;
      in.reason = reason;
      ids.push_back(append_event(in, tenant));
      ++counts[slot];
    }
    // Rebuilt once after the loop, and only if an event was written.
    if (!ids.empty()) rebuild_cache(iv, tenant);
  }
  // The events are already stored at this point, so a failing trace is only logged and the ids
  // still reach the caller.
  try {
    append_trace(iv, "scoring",
                 {{"validation_status", status},
                  {"degrade_reason", degrade_reason},
                  {"parsed_updates", updates},
                  {"emitted_score_event_ids", scoring_ids_json(ids)}},
                 tenant);
  } catch (const std::exception& e) {
    scoring_log()->warn("[assist] scoring trace failed iv={}: {}", iv, e.what());
  }
  return ids;
}

// Compares each slot's score before the line with its score after it. A line without a score or
// round number changes nothing, and neither does a line score from 41 to 64.
std::vector<int64_t> reconcile_sealed_round(AssistSession& session, const Json& line,
                                            const std::string& data_id) {
  std::vector<int64_t> ids;
  const auto line_score = scoring_int(line.value("score", Json()));
  const auto round_no = scoring_int(line.value("round", Json()));
  if (!line_score || !round_no) return ids;
  const int64_t iv = session.interview_id;
  const std::string& tenant = session.tenant_id;

  struct Movement {
    std::optional<int64_t> base, last;
    bool seen = false;
  };
  // The map sorts by slot name, so this list keeps the order in which slots first moved, and
  // rollbacks are written in that order.
  std::vector<std::string> order;
  std::map<std::string, Movement> moves;
  for (const Json& e : list_events(iv, tenant)) {
    if (scoring_int(e.value("source_round", Json())) != round_no || !scoring_is_realtime_ai(e))
      continue;
    const std::string slot = repo::as_text(e["dimension_slot"]);
    Movement& m = moves[slot];
    // Only the first event sets the base while each later one overwrites `last`, so this relies on
    // list_events returning events oldest first.
    if (!m.seen) {
      m.seen = true;
      m.base = scoring_int(e.value("previous_score", Json()));
      order.push_back(slot);
    }
    m.last = scoring_int(e.value("score", Json()));
  }
  const std::string comment = repo::as_text(line.value("comment", Json()));
  const std::string evidence = core::utf8_prefix(comment.empty() ? "轮末结论" : comment, 200);
  for (const std::string& slot : order) {
    const Movement& m = moves[slot];
    // A slot first scored during this line has no base and is left as it is.
    if (!m.base || !m.last) continue;
    const int64_t net = *m.last - *m.base;
    // A slot that went 70, 62, 54 has net -16, so a line score of 80 rolls it back to 70. The step
    // limit allows at most 12 per update, so a single limited update cannot reach 15.
    const bool contradicts =
        (*line_score >= 65 && net <= -15) || (*line_score <= 40 && net >= 15);
    if (!contradicts) continue;
    ScoreEventInput in;
    in.interview_id = iv;
    in.data_id = data_id;
    in.slot = slot;
    // The rollback is a new event from `last` back to `base`; the line's earlier events are not
    // touched.
    in.score = m.base;
    in.previous_score = m.last;
    in.actor = "ai";
    in.confidence = "high";
    in.event_kind = "round_reconcile";
    in.source_round = round_no;
    if (line.value("question", Json()).is_string()) in.source_question = line["question"].get<std::string>();
    in.evidence = evidence;
    in.reason = "轮末对账:该轮卡片结论(" + std::to_string(*line_score) + "分)与维度净变动(" +
                (net > 0 ? "+" : "") + std::to_string(net) + ")方向矛盾,回滚到轮前基线";
    ids.push_back(append_event(in, tenant));
  }
  if (!ids.empty()) {
    rebuild_cache(iv, tenant);
    try {
      append_trace(iv, "scoring",
                   {{"validation_status", "applied"},
                    {"kind", "round_reconcile"},
                    {"round", *round_no},
                    {"emitted_score_event_ids", scoring_ids_json(ids)}},
                   tenant);
    } catch (const std::exception& e) {
      scoring_log()->warn("[assist] reconcile trace failed iv={}: {}", iv, e.what());
    }
  }
  return ids;
}

}  // namespace korvana::domains::hr::interview
