/*
 * Maps module keys to item pickers and expands a composition into one flat item list. Both
 * checking and building look each entry's key up in the same static table, so a key absent there
 * is refused in either place. Each table row pairs the display data with a lambda that adapts the
 * shared pick signature to one picker. Building does not test for a paper id itself: it passes the
 * optional on, and the promotion picker refuses an empty one.
 */
#include "src/domains/exam/exam_modules.hpp"

#include <algorithm>

#include "src/domains/exam/exam_pickers.hpp"
#include "src/http/response.hpp"

namespace korvana::domains::exam {

namespace {

// Only a JSON integer counts as given: a missing key, null, "10" or 10.5 comes back as nullopt, so
// a count written as a string falls back to the module's default.
std::optional<int64_t> modules_module_int(const Json& module, const char* key) {
  if (!module.is_object()) return std::nullopt;
  auto it = module.find(key);
  if (it == module.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// An entry that is not an object gets the empty key, which matches no registry row and is
// therefore refused as unknown.
std::string modules_module_key(const Json& module) {
  return module.is_object() ? json_str(module, "key") : "";
}

[[noreturn]] void modules_unknown_module(const std::string& key) {
  throw http::HttpException(400, "未知测评模块: " + key);
}

}  // namespace

const std::vector<ModuleSpec>& module_registry() {
  // Built once, on the first call, and never changed after, so the pointers find_module hands out
  // stay valid until the program ends.
  static const std::vector<ModuleSpec> modules = {
      {"crt",
       "智力",
       "global_bank",
       "choice_int",
       72,
       33,
       [](int64_t n, const std::string&, std::optional<int64_t>) { return pick_crt(n); },
       {}},
      {"crt_adult",
       "智力(成人段)",
       "global_bank",
       "choice_int",
       36,
       33,
       [](int64_t n, const std::string&, std::optional<int64_t>) { return pick_crt_adult(n); },
       {}},
      {"mbti",
       "性格",
       "global_bank",
       "choice_int",
       90,
       12,
       [](int64_t n, const std::string&, std::optional<int64_t>) { return pick_mbti(n); },
       {}},
      {"holland",
       "职业兴趣",
       "global_bank",
       "choice_int",
       90,
       11,
       [](int64_t n, const std::string&, std::optional<int64_t>) { return pick_holland(n); },
       {}},
      {"essay",
       "简历追问题",
       "dynamic_inject",
       "text",
       3,
       240,
       [](int64_t n, const std::string&, std::optional<int64_t>) { return pick_essay(n); },
       {"candidate_profile"}},
      {"promotion",
       "晋升题",
       "tenant_bank",
       "text",
       std::nullopt,
       480,
       [](int64_t, const std::string& tenant, std::optional<int64_t> paper) {
         // The count is dropped, since the paper's own questions set the length; note that the
         // paper id comes before the tenant here.
         return pick_promotion(paper, tenant);
       },
       {"paper_id"}},
  };
  return modules;
}

const ModuleSpec* find_module(const std::string& key) {
  for (const auto& m : module_registry())
    if (m.key == key) return &m;
  return nullptr;
}

Json module_catalogue() {
  Json out = Json::array();
  for (const auto& m : module_registry()) {
    // An unset default count, as for promotion, becomes JSON null rather than 0.
    out.push_back({{"key", m.key},
                   {"label", m.label},
                   {"source_kind", m.source_kind},
                   {"answer_kind", m.answer_kind},
                   {"default_count", m.default_count ? Json(*m.default_count) : Json()},
                   {"needs", m.needs}});
  }
  return out;
}

ItemList build_from_composition(const Json& composition, const std::string& tenant_id) {
  ItemList items;
  // Anything but an array expands to an empty list here, while validate_composition refuses it.
  if (!composition.is_array()) return items;
  for (const Json& module : composition) {
    const std::string key = modules_module_key(module);
    const ModuleSpec* mod = find_module(key);
    if (!mod) modules_unknown_module(key);
    auto count = modules_module_int(module, "count");
    // For mbti, a count of 0 or none gives 90; a negative count is kept, and the picker then
    // returns nothing.
    const int64_t n = count && *count != 0 ? *count : mod->default_count.value_or(0);
    ItemList picked = mod->pick(n, tenant_id, modules_module_int(module, "paper_id"));
    items.insert(items.end(), picked.begin(), picked.end());
  }
  return items;
}

void validate_composition(const Json& composition) {
  if (!composition.is_array() || composition.empty())
    throw http::HttpException(400, "组合不能为空");
  for (const Json& module : composition) {
    const std::string key = modules_module_key(module);
    const ModuleSpec* mod = find_module(key);
    if (!mod) modules_unknown_module(key);
    const bool needs_paper =
        std::find(mod->needs.begin(), mod->needs.end(), "paper_id") != mod->needs.end();
    // Only the presence of an integer is checked; whether the paper exists, belongs to the tenant
    // and is published is decided when pick_promotion runs. Other needs, such as
    // candidate_profile, are not checked here.
    if (needs_paper && !modules_module_int(module, "paper_id"))
      throw http::HttpException(400, "模块 " + key + " 需指定 paper_id（已发布的题库试卷）");
  }
}

}  // namespace korvana::domains::exam
