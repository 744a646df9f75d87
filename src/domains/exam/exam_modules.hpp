// The module catalogue a custom test is composed from, and the expansion of
// a composition into an item list.
//
// A composition is a JSON list of modules {key, count?, paper_id?}; its order
// is the order of the modules in the test. Refusals are http::HttpException
// 400 with the text the HR page shows.
//
//   validate_composition(body["composition"]);
//   ItemList items = build_from_composition(body["composition"], tenant);
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"
#include "src/domains/exam/exam_items.hpp"

namespace korvana::domains::exam {

struct ModuleSpec {
  std::string key;          // the bank name, except "crt_adult" (bank "crt")
  std::string label;        // shown to HR
  std::string source_kind;  // "global_bank", "dynamic_inject", "tenant_bank"
  std::string answer_kind;  // "choice_int", "text"
  std::optional<int64_t> default_count;
  int seconds_per_item = 0;
  // (count, tenant id, paper id) -> items
  std::function<ItemList(int64_t, const std::string&, std::optional<int64_t>)> pick;
  std::vector<std::string> needs;
};

// crt, crt_adult, mbti, holland, essay, promotion, in this order.
const std::vector<ModuleSpec>& module_registry();
const ModuleSpec* find_module(const std::string& key);

// The catalogue for the composition picker: [{key, label, source_kind,
// answer_kind, default_count, needs}] in registry order.
Json module_catalogue();

// The modules expanded in order; each count is the module's count when given
// and not zero, else its default count, else 0. 400 "未知测评模块: <key>".
ItemList build_from_composition(const Json& composition, const std::string& tenant_id);

// Checks a composition before it is stored: 400 "组合不能为空", "未知测评模块:
// <key>", or "模块 <key> 需指定 paper_id（已发布的题库试卷）".
void validate_composition(const Json& composition);

}  // namespace korvana::domains::exam
