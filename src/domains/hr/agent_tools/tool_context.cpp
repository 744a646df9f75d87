#include "src/domains/hr/agent_tools/tool_context.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/digest.hpp"
#include "src/core/log.hpp"
#include "src/core/name_fold.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::agent_tools {
namespace {

auto& tool_context_log() {
  static auto l = core::logger("src.domains.hr.agent_tools.tool_context");
  return l;
}

std::optional<std::string> tool_context_text(const Json& extras, const char* key) {
  auto it = extras.find(key);
  if (it == extras.end() || !it->is_string()) return std::nullopt;
  std::string value = it->get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

std::optional<int64_t> tool_context_int(const Json& extras, const char* key) {
  auto it = extras.find(key);
  if (it == extras.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<bool> tool_context_bool(const Json& extras, const char* key) {
  auto it = extras.find(key);
  if (it == extras.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<int64_t> tool_context_row_int(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// The starting user as the visibility rule reads a viewer: stored role and
// company. Nothing when the user is not of the run's tenant.
std::optional<Json> tool_context_viewer(int64_t user_id, const std::string& tenant) {
  auto user = storage::select_one(storage::users_table(),
                                  storage::Where().eq("id", user_id).eq("company_id", tenant));
  if (!user) return std::nullopt;
  return Json{{"user_id", user_id},
              {"role", (*user)["role"].is_string() ? (*user)["role"] : Json("")},
              {"company_id", tenant}};
}

}  // namespace

bool RunExtras::scene_read() const {
  return has_pending_encrypted || encrypted_card_handled || scene_has_resume ||
         boss_scene_interview_state;
}

RunExtras RunExtras::from_json(const Json& extras) {
  RunExtras e;
  if (!extras.is_object()) return e;
  e.data_id = tool_context_text(extras, "data_id");
  e.adhoc_data_id = tool_context_text(extras, "adhoc_data_id");
  e.adhoc_query = tool_context_text(extras, "adhoc_query");
  e.job_id = tool_context_int(extras, "job_id");
  if (auto it = extras.find("target_jobs"); it != extras.end() && it->is_array())
    e.target_jobs = *it;
  e.boss_account_owner_user_id = tool_context_int(extras, "boss_account_owner_user_id");
  e.pool_stage = tool_context_text(extras, "pool_stage");
  e.db_status = tool_context_text(extras, "db_status");
  e.auto_invite_session_id = tool_context_int(extras, "auto_invite_session_id");
  e.interview_record_id = tool_context_int(extras, "interview_record_id");
  e.invite_confirmed_time = tool_context_text(extras, "invite_confirmed_time");
  e.invite_is_confirmed_expired = tool_context_bool(extras, "invite_is_confirmed_expired");
  e.has_pending_encrypted = tool_context_bool(extras, "has_pending_encrypted");
  e.encrypted_card_handled = tool_context_bool(extras, "encrypted_card_handled");
  e.scene_has_resume = tool_context_bool(extras, "scene_has_resume");
  e.boss_scene_interview_state = tool_context_text(extras, "boss_scene_interview_state");
  return e;
}

std::optional<int64_t> RunView::acting_owner_user_id() const {
  return extras.boss_account_owner_user_id ? extras.boss_account_owner_user_id : owner_user_id;
}

RunView RunView::from(const agent::ToolContext& ctx) {
  if (!ctx.tenant_id || ctx.tenant_id->empty())
    refuse(agent::ToolErrorKind::PERMISSION_DENIED, "本次运行没有租户，工具已拒绝执行");
  RunView run;
  run.tenant_id = *ctx.tenant_id;
  run.agent_run_id = ctx.agent_run_id;
  run.tool_use_id = ctx.tool_use_id;
  run.correlation_id = ctx.correlation_id;
  run.owner_user_id = ctx.owner_user_id;
  run.extras = RunExtras::from_json(ctx.extras);
  return run;
}

Json ok_output(const Json& fields) {
  Json out = {{"success", true}};
  if (fields.is_object())
    for (const auto& [k, v] : fields.items()) out[k] = v;
  return out;
}

void refuse(agent::ToolErrorKind kind, const std::string& message, Json detail) {
  throw agent::ToolFailure(agent::ToolError{kind, message, std::move(detail)});
}

Json data_id_property() {
  return Json{{"type", "string"},
              {"minLength", 1},
              {"maxLength", 255},
              {"description", "候选人 data_id；针对单个候选人的运行可省略，默认本次候选人"}};
}

std::string resolve_data_id(const RunView& run, const Json& args, CallKind kind) {
  std::string given = args.is_object() ? json_str(args, "data_id") : "";
  given = std::string(core::trim(given));
  std::optional<std::string> confined = run.extras.data_id;
  if (!confined && kind == CallKind::kAct) confined = run.extras.adhoc_data_id;
  if (confined) {
    if (!given.empty() && given != *confined)
      refuse(agent::ToolErrorKind::PERMISSION_DENIED,
             "本次运行只处理候选人 " + *confined + "，不能操作候选人 " + given,
             Json{{"run_data_id", *confined}, {"data_id", given}});
    return *confined;
  }
  if (given.empty())
    refuse(agent::ToolErrorKind::INVALID_INPUT, "请提供候选人 data_id");
  return given;
}

std::optional<Json> find_candidate(const RunView& run, const std::string& data_id) {
  std::optional<Json> cand = repo::get_candidate(data_id, run.tenant_id);
  if (!cand) return std::nullopt;
  if (run.per_candidate()) return cand;
  if (!run.owner_user_id) return std::nullopt;
  std::optional<Json> viewer = tool_context_viewer(*run.owner_user_id, run.tenant_id);
  if (!viewer) return std::nullopt;
  if (!access::can_view_candidate(*viewer, tool_context_row_int(*cand, "owner_user_id"),
                                  tool_context_row_int(*cand, "team_id")))
    return std::nullopt;
  return cand;
}

Json require_candidate(const RunView& run, const std::string& data_id) {
  std::optional<Json> cand = find_candidate(run, data_id);
  if (!cand)
    refuse(agent::ToolErrorKind::NOT_FOUND, "候选人 " + data_id + " 不存在或无权查看",
           Json{{"data_id", data_id}});
  return *cand;
}

std::pair<std::string, Json> candidate_of_call(const RunView& run, const Json& args,
                                               CallKind kind) {
  std::string data_id = resolve_data_id(run, args, kind);
  Json cand = require_candidate(run, data_id);
  if (kind == CallKind::kAct) {
    if (auto refusal = named_only_by_others(run, data_id, cand))
      refuse(agent::ToolErrorKind::PERMISSION_DENIED, *refusal, Json{{"data_id", data_id}});
  }
  return {std::move(data_id), std::move(cand)};
}

namespace {

// What a run read of a candidate is kept as a digest, not as text: a Bloom
// filter over the runs of 2 to kRunReadGram characters of the folded text.
// A name or key is looked up whole, or by all its kRunReadGram-character
// windows when longer; a false match refuses, the safe side. Each read
// costs kRunReadBitsPerGram bits per character run; a run keeps at most
// kRunReadRunBytes and all runs together kRunReadProcessBytes. Past a
// bound the run's digests are dropped and only HR's question names.
constexpr size_t kRunReadGram = 8;
constexpr size_t kRunReadBitsPerGram = 10;  // about 1% false matches
constexpr int kRunReadProbes = 7;
// Candidates read per run, and the bytes of one name kept.
constexpr size_t kRunReadSources = 256;
constexpr size_t kRunReadNameBytes = 256;
// What an entry costs beyond its filters, counted against the bounds.
constexpr size_t kRunReadEntryBytes = 256;
// Longer names of the company looked at for one name; with more, a name in
// HR's question is not trusted (only the key names).
constexpr size_t kRunReadCompanyNames = 200;

struct RunReadSource {
  std::vector<std::string> names;               // folded
  std::vector<std::vector<uint64_t>> digests;   // one filter per read
};

struct RunReads {
  std::string tenant;
  int opened = 0;
  std::map<std::string, RunReadSource> sources;  // data_id read
  size_t bytes = kRunReadEntryBytes;
  bool overflow = false;    // digests dropped: only HR's question names
  bool names_lost = false;  // not every candidate read is known: only keys name
};

struct RunReadStore {
  std::mutex mu;
  std::map<std::string, RunReads> runs;  // run id
  size_t bytes = 0;                      // of every entry
};

RunReadStore& run_read_store() {
  static RunReadStore store;
  return store;
}

// An ad-hoc run started without a candidate, with a run id.
std::optional<std::string> run_read_key(const RunView& run) {
  if (run.per_candidate() || run.extras.adhoc_data_id || !run.agent_run_id ||
      run.agent_run_id->empty())
    return std::nullopt;
  return *run.agent_run_id;
}

uint64_t run_read_mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The hash of each run of 2..kRunReadGram code points starting at each
// position, handed to `add`.
template <class F>
void run_read_grams(const std::u32string& cps, F&& add) {
  for (size_t i = 0; i < cps.size(); ++i) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t j = i; j < cps.size() && j - i < kRunReadGram; ++j) {
      h = (h ^ static_cast<uint64_t>(cps[j])) * 0x100000001b3ULL;
      if (j > i) add(h);
    }
  }
}

void run_read_bloom_add(std::vector<uint64_t>& bloom, uint64_t h) {
  const uint64_t bits = bloom.size() * 64;
  const uint64_t h2 = run_read_mix(h) | 1;
  for (int k = 0; k < kRunReadProbes; ++k) {
    const uint64_t bit = (h + static_cast<uint64_t>(k) * h2) % bits;
    bloom[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

bool run_read_bloom_has(const std::vector<uint64_t>& bloom, uint64_t h) {
  const uint64_t bits = bloom.size() * 64;
  const uint64_t h2 = run_read_mix(h) | 1;
  for (int k = 0; k < kRunReadProbes; ++k) {
    const uint64_t bit = (h + static_cast<uint64_t>(k) * h2) % bits;
    if (!(bloom[bit / 64] & (uint64_t{1} << (bit % 64)))) return false;
  }
  return true;
}

// The digest of a folded text: sized for its character runs.
std::vector<uint64_t> run_read_digest(const std::u32string& cps) {
  size_t grams = 0;
  for (size_t i = 0; i < cps.size(); ++i) grams += std::min(kRunReadGram, cps.size() - i) - 1;
  const size_t words = std::max<size_t>(1, (grams * kRunReadBitsPerGram + 63) / 64);
  std::vector<uint64_t> bloom(words, 0);
  run_read_grams(cps, [&](uint64_t h) { run_read_bloom_add(bloom, h); });
  return bloom;
}

// Whether the digest may hold `needle` (folded): whole when it has at most
// kRunReadGram characters, else every window of kRunReadGram characters.
bool run_read_digest_has(const std::vector<uint64_t>& bloom, const std::u32string& needle) {
  if (needle.size() < 2) return true;  // too short to look up: unsure
  const size_t width = std::min(needle.size(), kRunReadGram);
  for (size_t i = 0; i + width <= needle.size(); ++i) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t j = i; j < i + width; ++j) h = (h ^ static_cast<uint64_t>(needle[j])) * 0x100000001b3ULL;
    if (!run_read_bloom_has(bloom, h)) return false;
  }
  return true;
}

// A candidate's names as its row holds them, folded.
std::vector<std::string> run_read_names(const Json& candidate) {
  std::vector<std::string> names;
  for (const char* field : {"name", "real_name"}) {
    std::string n = core::fold_name(json_str(candidate, field));
    if (!n.empty()) names.push_back(std::move(n));
  }
  return names;
}

// Folded text as code points, the loose fold (core::fold_name_loose):
// compatibility forms and full case folding, every combining mark dropped,
// so a name HR types in another case, with its marks written otherwise or
// in another form still reads the same. The company's stored names are
// searched under the same fold.
std::u32string run_read_cps(std::string_view s) { return core::fold_name_loose_cps(s); }

// Folded text as code points, the exact fold (core::fold_name_exact): the
// same with marks kept ("É" and "e\u0301" read "e\u0301", "Strauß" and
// "STRAUSS" "strauss", "w5²" "w52"), so a letter with a mark never reads as
// the letter without it.
std::u32string run_read_exact_cps(std::string_view s) { return core::fold_name_exact_cps(s); }

// A character that continues a key: a letter, a digit, '_', '-', ':', '.'.
// Every character past ASCII counts as a letter except blanks and
// punctuation, so an ideograph next to a key leaves it unnamed.
bool run_read_key_char(char32_t cp) {
  if (cp < 0x80)
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_' || cp == '-' || cp == ':' || cp == '.';
  if (core::is_unicode_blank(cp)) return false;
  const bool punctuation = (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x303F) ||
                           (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF0F) ||
                           (cp >= 0xFF1A && cp <= 0xFF20) || (cp >= 0xFF3B && cp <= 0xFF40) ||
                           (cp >= 0xFF5B && cp <= 0xFF65) || (cp >= 0x00A1 && cp <= 0x00BF);
  return !punctuation;
}

// A CJK ideograph (and 〇), the characters Chinese names are written in.
bool run_read_ideograph(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x20000 && cp <= 0x3134F) || cp == 0x3007;
}

bool run_read_ascii_alnum(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// Ideographs that stand right before a name in a question and are not
// surnames ("联系孙八", "给孙八", "问孙八"), and those that stand right after
// one and hardly end a given name ("孙八的", "孙八怎么样", "孙八最近"). Any
// other ideograph next to a name may be part of a longer name.
constexpr std::u32string_view kRunReadBeforeName =
    U"的了是在和与跟同及或给把被对替帮为让叫请问找约催邀拒绝系知诉醒复回发看查聊试选人位个名下将再说等";
constexpr std::u32string_view kRunReadAfterName =
    U"的了吗呢吧啊呀么嘛哦和与跟及或等说是在这那怎再也都已还就要会把被对去来到发约目现最近今昨"
    U"下上面简投回如什有没不先哥姐总同老";

// A character that parts words: ASCII other than letters, digits and '_',
// and the spaces, punctuation and symbols of other scripts. Any other
// character (a letter of any script, a combining mark, 々) may carry a
// name on.
bool run_read_separator(char32_t cp) {
  if (cp < 0x80) return !run_read_ascii_alnum(cp) && cp != U'_';
  // Latin-1's signs, not its letters and digits (ª º ¹ ² ³ µ ¼ ½ ¾).
  if (cp <= 0xBF)
    return !(cp == 0xAA || cp == 0xBA || cp == 0xB2 || cp == 0xB3 || cp == 0xB9 || cp == 0xB5 ||
             (cp >= 0xBC && cp <= 0xBE));
  // Circled and other enclosed letters and digits carry a name on.
  if ((cp >= 0x2460 && cp <= 0x24FF) || (cp >= 0x2776 && cp <= 0x2793)) return false;
  // So do the CJK numerals among the CJK signs (〇 〡-〩 〸-〺, 々 〆 〻 〼).
  if (cp == 0x3005 || cp == 0x3006 || cp == 0x3007 || (cp >= 0x3021 && cp <= 0x3029) ||
      (cp >= 0x3038 && cp <= 0x303C))
    return false;
  return cp == 0xD7 || cp == 0xF7 || (cp >= 0x2000 && cp <= 0x206F) ||
         (cp >= 0x20A0 && cp <= 0x20CF) || (cp >= 0x2190 && cp <= 0x2BFF) ||
         (cp >= 0x3000 && cp <= 0x303F) ||
         (cp >= 0xFE10 && cp <= 0xFE1F) || (cp >= 0xFE30 && cp <= 0xFE6F) ||
         (cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
         (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65) ||
         (cp >= 0x1F000 && cp <= 0x1FAFF);
}

// Whether the name `name` at [at, end) of `q` stands on its own. Beside a
// separator it does. Where the name ends in an ideograph, an ideograph
// beside it must be one of the lists above, an ASCII letter or digit parts
// it, any other letter carries it on; where it ends in any other letter, an
// ideograph parts it and any other letter carries it on.
bool run_read_name_bounded(const std::u32string& q, size_t at, size_t end,
                           const std::u32string& name) {
  auto apart = [](char32_t edge, char32_t beside, std::u32string_view allowed) {
    if (run_read_separator(beside) || run_read_separator(edge)) return true;
    if (run_read_ideograph(edge)) {
      if (run_read_ideograph(beside)) return allowed.find(beside) != std::u32string_view::npos;
      return run_read_ascii_alnum(beside);
    }
    return run_read_ideograph(beside);
  };
  return (at == 0 || apart(name.front(), q[at - 1], kRunReadBeforeName)) &&
         (end == q.size() || apart(name.back(), q[end], kRunReadAfterName));
}

}  // namespace

namespace {

using RunReadFold = std::u32string (*)(std::string_view);

// The question names the candidate under one way of folding text.
bool names_under_fold(std::string_view question, std::string_view data_id,
                      const std::vector<std::string>& names, const std::vector<std::string>& others,
                      RunReadFold fold) {
  const std::u32string q = fold(question);
  if (q.empty()) return false;
  const std::u32string key = fold(data_id);
  // Another candidate's name or key that folds to the same text but is
  // written otherwise ("W5" beside "w5", "赵九B" beside "赵九b"): the
  // question cannot tell which one it means.
  const auto folded_twin = [&others, fold](const std::u32string& folded, std::string_view raw) {
    const std::string as_written = core::fold_name(raw);
    return std::any_of(others.begin(), others.end(), [&](const std::string& o) {
      return fold(o) == folded && core::fold_name(o) != as_written;
    });
  };
  // Where the others' longer names and keys stand in the question.
  std::vector<std::u32string> longer;
  for (const std::string& o : others) {
    std::u32string cps = fold(o);
    if (!cps.empty()) longer.push_back(std::move(cps));
  }
  // Whether [at, end) of the question lies inside one of them.
  const auto inside_longer = [&](size_t at, size_t end) {
    for (const std::u32string& o : longer) {
      if (o.size() <= end - at) continue;
      // An occurrence of `o` covering [at, end) starts within o.size() before it.
      const size_t from = end >= o.size() ? end - o.size() : 0;
      for (size_t p = q.find(o, from); p != std::u32string::npos && p <= at; p = q.find(o, p + 1))
        if (p + o.size() >= end) return true;
    }
    return false;
  };
  if (!key.empty() && !folded_twin(key, data_id)) {
    for (size_t at = q.find(key); at != std::u32string::npos; at = q.find(key, at + 1)) {
      const size_t end = at + key.size();
      if ((at == 0 || !run_read_key_char(q[at - 1])) &&
          (end == q.size() || !run_read_key_char(q[end])) && !inside_longer(at, end))
        return true;
    }
  }
  for (const std::string& n : names) {
    const std::u32string name = fold(n);
    if (name.empty() || folded_twin(name, n)) continue;
    for (size_t at = q.find(name); at != std::u32string::npos; at = q.find(name, at + 1)) {
      const size_t end = at + name.size();
      if (run_read_name_bounded(q, at, end, name) && !inside_longer(at, end)) return true;
    }
  }
  return false;
}

}  // namespace

// Named under both folds: the exact one (marks kept) finds HR's naming, so
// "Töm" never names "Tom"; the loose one (marks dropped, base letters) finds
// every longer name the occurrence may lie in, however its marks are
// written. When they disagree, not named.
bool question_names_candidate(std::string_view question, std::string_view data_id,
                              const std::vector<std::string>& names,
                              const std::vector<std::string>& others) {
  return names_under_fold(question, data_id, names, others, run_read_exact_cps) &&
         names_under_fold(question, data_id, names, others, run_read_cps);
}

RunReadScope::RunReadScope(std::string tenant_id, std::string run_id)
    : run_id_(std::move(run_id)) {
  if (run_id_.empty()) return;
  RunReadStore& store = run_read_store();
  std::lock_guard lock(store.mu);
  auto [it, fresh] = store.runs.try_emplace(run_id_);
  RunReads& reads = it->second;
  if (fresh) {
    reads.tenant = std::move(tenant_id);
    store.bytes += reads.bytes;
    // No room for even an empty entry: the run knows nothing, so only
    // keys in HR's question name.
    if (store.bytes > kRunReadProcessBytes) reads.names_lost = reads.overflow = true;
  }
  ++reads.opened;
}

RunReadScope::~RunReadScope() {
  if (run_id_.empty()) return;
  RunReadStore& store = run_read_store();
  std::lock_guard lock(store.mu);
  auto it = store.runs.find(run_id_);
  if (it == store.runs.end() || --it->second.opened > 0) return;
  store.bytes -= it->second.bytes;
  store.runs.erase(it);
}

size_t run_read_store_bytes() {
  RunReadStore& store = run_read_store();
  std::lock_guard lock(store.mu);
  return store.bytes;
}

size_t run_read_store_runs() {
  RunReadStore& store = run_read_store();
  std::lock_guard lock(store.mu);
  return store.runs.size();
}

void note_run_read(const RunView& run, const std::string& data_id, const Json& output) {
  const std::optional<std::string> key = run_read_key(run);
  if (!key || data_id.empty()) return;
  RunReadStore& store = run_read_store();
  bool known = false;
  bool searchable = true;
  {
    std::lock_guard lock(store.mu);
    auto it = store.runs.find(*key);
    // No entry, or one already past its bound: nothing to add.
    if (it == store.runs.end() || it->second.tenant != run.tenant_id ||
        (it->second.overflow && it->second.names_lost))
      return;
    known = it->second.sources.count(data_id) > 0;
    searchable = !it->second.overflow;
  }
  // The names of a candidate read for the first time, for telling a name in
  // HR's question from part of a longer one.
  std::vector<std::string> names;
  if (!known) {
    if (std::optional<Json> cand = repo::get_candidate(data_id, run.tenant_id))
      names = run_read_names(*cand);
  }
  std::vector<uint64_t> digest;
  if (searchable)
    digest = run_read_digest(
        run_read_cps(output.is_string() ? output.get<std::string>() : dump_stored(output)));
  std::lock_guard lock(store.mu);
  auto it = store.runs.find(*key);
  if (it == store.runs.end()) return;  // the run ended meanwhile
  RunReads& reads = it->second;
  auto grow = [&](size_t more) {
    if (reads.bytes + more > kRunReadRunBytes || store.bytes + more > kRunReadProcessBytes)
      return false;
    reads.bytes += more;
    store.bytes += more;
    return true;
  };
  auto source = reads.sources.find(data_id);
  if (source == reads.sources.end() && !reads.names_lost) {
    size_t cost = kRunReadEntryBytes + data_id.size();
    bool fits = reads.sources.size() < kRunReadSources && data_id.size() <= kRunReadNameBytes;
    for (const std::string& n : names) {
      cost += n.size();
      fits = fits && n.size() <= kRunReadNameBytes;
    }
    if (fits && grow(cost)) {
      source = reads.sources.emplace(data_id, RunReadSource{std::move(names), {}}).first;
    } else {
      reads.names_lost = true;
    }
  }
  if (reads.overflow) return;
  if (source == reads.sources.end() || !grow(digest.size() * sizeof(uint64_t))) {
    // Past a bound: what was read cannot be searched any more.
    reads.overflow = true;
    size_t freed = 0;
    for (auto& [id, s] : reads.sources) {
      for (const auto& d : s.digests) freed += d.size() * sizeof(uint64_t);
      s.digests.clear();
      s.digests.shrink_to_fit();
    }
    reads.bytes -= freed;
    store.bytes -= freed;
    return;
  }
  source->second.digests.push_back(std::move(digest));
}

std::optional<std::string> named_only_by_others(const RunView& run, const std::string& data_id,
                                                const Json& candidate) {
  const std::optional<std::string> key = run_read_key(run);
  if (!key) return std::nullopt;
  const std::vector<std::string> names = run_read_names(candidate);
  const std::string question = run.extras.adhoc_query.value_or("");
  const std::string refusal(kNamedByOthersRefusal);
  // The company's longer names that hold one of the candidate's, read or
  // not: a name in the question counts only outside them.
  std::vector<std::string> company;
  bool names_unsure = false;
  const std::u32string q = run_read_cps(question);
  for (const std::string& n : names) {
    const std::u32string cps = run_read_cps(n);
    if (cps.empty() || q.find(cps) == std::u32string::npos) continue;
    try {
      const repo::NamesHolding holding =
          repo::candidate_names_holding(n, data_id, kRunReadCompanyNames + 1, run.tenant_id);
      if (!holding.complete || holding.names.size() > kRunReadCompanyNames) names_unsure = true;
      for (const std::string& h : holding.names)
        if (run_read_cps(h).size() > cps.size()) company.push_back(core::fold_name(h));
    } catch (const std::exception& e) {
      tool_context_log()->warn("[agent.named] 读同名候选人失败 data_id={}: {}", data_id, e.what());
      names_unsure = true;
    }
  }
  RunReadStore& store = run_read_store();
  std::lock_guard lock(store.mu);
  auto it = store.runs.find(*key);
  if (it == store.runs.end() || it->second.tenant != run.tenant_id || it->second.names_lost) {
    // Not known what the run read: only the key in HR's question names.
    if (question_names_candidate(question, data_id, {}, {})) return std::nullopt;
    return refusal;
  }
  const RunReads& reads = it->second;
  std::vector<std::string> others = std::move(company);
  for (const auto& [source, s] : reads.sources) {
    if (source == data_id) continue;
    others.push_back(source);
    others.insert(others.end(), s.names.begin(), s.names.end());
  }
  // Unsure where the names stand: only the key in HR's question names.
  if (question_names_candidate(question, data_id, names_unsure ? std::vector<std::string>{} : names,
                               others))
    return std::nullopt;
  if (reads.overflow) return refusal;
  std::vector<std::u32string> needles{run_read_cps(data_id)};
  for (const std::string& n : names) {
    // A one-character name cannot be looked up in a digest: unsure, so
    // refused wherever the run read another candidate.
    std::u32string cps = run_read_cps(n);
    if (!cps.empty()) needles.push_back(std::move(cps));
  }
  for (const auto& [source, s] : reads.sources) {
    if (source == data_id) continue;
    for (const auto& digest : s.digests)
      for (const std::u32string& needle : needles)
        if (run_read_digest_has(digest, needle)) return refusal;
  }
  return std::nullopt;
}

std::optional<std::string> quota_action_for(std::string_view tool_name) {
  static const std::map<std::string, std::string, std::less<>> actions = {
      {"boss.send_message", "send_message"}, {"boss.send_invite", "send_message"}};
  auto it = actions.find(tool_name);
  if (it == actions.end()) return std::nullopt;
  return it->second;
}

agent::ToolDef hr_tool_def(std::string name, std::string description, Json input_schema,
                           bool read_only) {
  agent::ToolDef def;
  def.quota_action = quota_action_for(name);
  def.name = std::move(name);
  def.description = std::move(description);
  def.input_schema = std::move(input_schema);
  def.is_read_only = read_only;
  def.is_concurrency_safe = read_only;
  def.is_destructive = !read_only;
  return def;
}

std::string call_idempotency_key(const RunView& run, std::string_view tool_name,
                                 std::string_view data_id, const Json& args) {
  if (!run.agent_run_id || run.agent_run_id->empty() || !run.tool_use_id ||
      run.tool_use_id->empty())
    refuse(agent::ToolErrorKind::INTERNAL, "缺少运行 id 或调用 id，无法生成幂等键");
  // Every part is JSON text, so no part can run into the next.
  return core::sha256_hex(dump_stored(Json::array({*run.agent_run_id, *run.tool_use_id,
                                                   std::string(tool_name), std::string(data_id),
                                                   args})));
}

Json HrTool::call(const Json& args, const agent::ToolContext& ctx, const agent::ProgressFn&) {
  try {
    RunView view = RunView::from(ctx);
    Json out = run(args, view, ctx);
    if (def().is_read_only && args.is_object())
      note_run_read(view, std::string(core::trim(json_str(args, "data_id"))), out);
    return out;
  } catch (const agent::ToolFailure&) {
    throw;
  } catch (const core::DeadlineExceeded&) {
    throw;
  } catch (const std::exception& e) {
    tool_context_log()->warn("[agent-tools] {} 执行失败: {}", name(), e.what());
    refuse(agent::ToolErrorKind::INTERNAL, name() + " 执行失败：" + e.what());
  }
}

}  // namespace korvana::domains::hr::agent_tools
