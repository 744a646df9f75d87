/*
 * Reduces a list of score events to one entry per dimension slot and lays those entries over a
 * resume radar. project_dimensions sorts the events, groups the applied ones by slot and picks one
 * event for each slot; its map is what merge_scores and compute_live_score take as
 * `interview_dims`. compute_live_score calls merge_scores itself and hands the merged radar to the
 * evaluation module's weighted total. No state is kept between calls, and the inputs are copied
 * rather than changed.
 */
#include "src/domains/hr/interview/dimension_scoring.hpp"

#include <map>
#include <string>
#include <vector>

#include "src/core/clock.hpp"
#include "src/domains/hr/evaluation/scoring.hpp"
#include "src/domains/hr/repository/repo_common.hpp"

namespace korvana::domains::hr::interview {

namespace {

std::string dimscore_text(const Json& v) { return v.is_string() ? v.get<std::string>() : ""; }

// A missing key, a value that is not a string and an empty string all give `fallback`, so an event
// with a null status passes the "applied" filter below.
std::string dimscore_or(const Json& event, const char* key, const char* fallback) {
  std::string v = event.contains(key) ? dimscore_text(event[key]) : "";
  return v.empty() ? fallback : v;
}

// A stored or ISO time as ISO text; text that does not parse passes through.
Json dimscore_iso(const Json& created_at) {
  if (!created_at.is_string()) return "";
  const std::string text = created_at.get<std::string>();
  auto parsed = core::parse_timestamp(text);
  return parsed ? Json(core::to_iso(*parsed)) : Json(text);
}

bool dimscore_newer(const Json& a, const Json& b) {
  // True when `a` should replace the current choice `b`: strictly later
  // time (equal times keep the earlier listed event).
  auto ta = core::parse_timestamp(dimscore_text(a.value("created_at", Json())));
  auto tb = core::parse_timestamp(dimscore_text(b.value("created_at", Json())));
  // Parsed times decide only when both texts parse. Otherwise the raw texts are compared, where a
  // missing time is the empty string and loses to any other text.
  if (ta && tb) return *ta > *tb;
  return dimscore_text(a.value("created_at", Json())) > dimscore_text(b.value("created_at", Json()));
}

}  // namespace

Json project_dimensions(const Json& events) {
  // Events in stream order (created_at, then id), so that "listed first"
  // among equal times is the lower id.
  std::vector<Json> ordered;
  if (events.is_array())
    for (const Json& e : events) ordered.push_back(e);
  std::stable_sort(ordered.begin(), ordered.end(), [](const Json& a, const Json& b) {
    // A true dimscore_newer(b, a) means b is later, so a goes first. Ids are compared only when
    // neither is newer, and an id that cannot be read counts as 0.
    if (dimscore_newer(b, a)) return true;
    if (dimscore_newer(a, b)) return false;
    return repo::as_int(a.value("id", Json())).value_or(0) <
           repo::as_int(b.value("id", Json())).value_or(0);
  });

  std::map<std::string, std::vector<Json>> groups;
  // Remembers the order in which slots first appear, which the std::map does not keep.
  std::vector<std::string> slot_order;
  for (const Json& e : ordered) {
    if (dimscore_or(e, "status", "applied") != "applied") continue;
    const std::string slot = dimscore_text(e.value("dimension_slot", Json()));
    if (!groups.count(slot)) slot_order.push_back(slot);
    groups[slot].push_back(e);
  }

  Json out = Json::object();
  for (const std::string& slot : slot_order) {
    // The pointers refer into groups[slot], which no longer grows at this point, so they stay
    // valid.
    std::vector<const Json*> human, ai;
    for (const Json& e : groups[slot]) {
      const std::string actor = dimscore_text(e.value("actor", Json()));
      const std::string kind = dimscore_text(e.value("event_kind", Json()));
      if (actor == "hr" || kind == "manual_override")
        human.push_back(&e);
      else if (actor == "ai")
        ai.push_back(&e);
    }
    // One applied HR event shuts out the slot's AI events however recent they are: an HR score of
    // 70 from 09:00 stands against an AI score of 90 from 10:00. A slot with events of neither
    // sort gets no entry.
    const auto& pool = human.empty() ? ai : human;
    if (pool.empty()) continue;
    const Json* chosen = pool.front();
    // With ids 4 and 5 at the same time, id 4 at the front stays chosen, because a replacement
    // needs a strictly later time.
    for (const Json* e : pool)
      if (dimscore_newer(*e, *chosen)) chosen = e;
    const Json& c = *chosen;
    out[slot] = {{"interview_score", c.value("score", Json())},
                 {"evidence", dimscore_text(c.value("evidence", Json()))},
                 {"confidence", c.value("confidence", Json())},
                 {"actor", c.value("actor", Json())},
                 {"source_round", c.value("source_round", Json())},
                 {"source_question", c.value("source_question", Json())},
                 {"previous_score", c.value("previous_score", Json())},
                 {"event_kind", dimscore_or(c, "event_kind", "realtime_update")},
                 {"reason", dimscore_text(c.value("reason", Json()))},
                 {"status", dimscore_or(c, "status", "applied")},
                 {"updated_at", dimscore_iso(c.value("created_at", Json()))},
                 {"evidence_count", ai.size()}};
  }
  return out;
}

Json merge_scores(const Json& radar, const Json& interview_dims) {
  Json slots = radar.is_object() && radar.contains("slots") && radar["slots"].is_array()
                   ? radar["slots"]
                   : Json::array();
  Json labels = radar.is_object() && radar.contains("labels") && radar["labels"].is_array()
                    ? radar["labels"]
                    : Json::array();
  Json scores = radar.is_object() && radar.contains("scores") && radar["scores"].is_array()
                    ? radar["scores"]
                    : Json::array();
  if (interview_dims.is_object()) {
    for (size_t i = 0; i < slots.size(); ++i) {
      // The score list may be shorter than the slot list: with 5 slots and 3 scores, indexes 3 and
      // 4 are skipped and the list never grows.
      if (i >= scores.size()) break;
      if (!slots[i].is_string()) continue;
      const std::string slot = slots[i].get<std::string>();
      if (!interview_dims.contains(slot)) continue;
      const Json& entry = interview_dims[slot];
      if (!entry.is_object()) continue;
      auto score = repo::as_int(entry.value("interview_score", Json()));
      // When as_int yields nothing, the resume score stays in place.
      if (score) scores[i] = *score;
    }
  }
  return {{"slots", slots}, {"labels", labels}, {"scores", scores}};
}

std::optional<int64_t> compute_live_score(const Json& radar, const Json& interview_dims,
                                          const Json& weights) {
  bool any = false;
  if (interview_dims.is_object())
    for (const auto& [slot, entry] : interview_dims.items())
      if (entry.is_object() && !entry.value("interview_score", Json()).is_null()) any = true;
  if (!any) return std::nullopt;
  Json merged = merge_scores(radar, interview_dims);
  if (merged["scores"].empty()) return std::nullopt;
  return evaluation::weighted_total_score(merged, weights.is_object() && !weights.empty()
                                                      ? weights
                                                      : Json());
}

}  // namespace korvana::domains::hr::interview
