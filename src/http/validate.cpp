/*
 * Checks JSON bodies against a list of field rules and reports failures as HTTP 422. For each
 * field that is present and not null, coerce() first rewrites the value in place to the declared
 * type, then check_limits() measures the result, so "5" in an integer field is bounded as the
 * number 5. validate() collects one problem per failing field and throws them together, while
 * integer_items() and query_flag() throw at the first bad value. Body fields and query flags share
 * bool_text(), so both accept the same words.
 */
#include "src/http/validate.hpp"

#include <cmath>
#include <limits>

#include "src/core/text.hpp"

namespace korvana::http {
namespace {

using core::lower;

// The words a boolean field accepts, any case, blanks around ignored.
std::optional<bool> bool_text(std::string_view text) {
  const std::string s = lower(core::trim(text));
  if (s == "1" || s == "true" || s == "yes" || s == "on" || s == "y" || s == "t") return true;
  if (s == "0" || s == "false" || s == "no" || s == "off" || s == "n" || s == "f") return false;
  return std::nullopt;
}

// Writes the number as pydantic prints limits (10 not 10.0 for whole ones).
Json limit_json(double v) {
  // Below 1e15 a whole double converts to long long exactly; NaN, infinity and larger values fail
  // the test and are never cast. So 10.0 gives 10 and 0.5 stays 0.5.
  if (std::floor(v) == v && std::fabs(v) < 1e15) return static_cast<long long>(v);
  return v;
}

// Follows the same rule as limit_json(), so the message and `limit_value` show the same number.
std::string limit_text(double v) {
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  return core::format_float(v);
}

// One failed check of a field. `ctx` is null unless a limit was broken; validate() then leaves the
// key out of the answer.
struct Problem {
  std::string msg;
  std::string type;
  Json ctx;
};

constexpr long long kFieldMaxInt64 = std::numeric_limits<long long>::max();
constexpr long long kFieldMinInt64 = std::numeric_limits<long long>::min();

// The field's own bound when it has one, else the type's.
Problem number_above(const Field& f, double type_max) {
  // An int32 field sent 1e30 fails the 64-bit range test in coerce(), yet the answer names
  // 2147483647, the field's own bound.
  double limit = f.max_value ? *f.max_value : type_max;
  return Problem{"ensure this value is less than or equal to " + limit_text(limit),
                 "value_error.number.not_le", Json{{"limit_value", limit_json(limit)}}};
}

Problem number_below(const Field& f, double type_min) {
  double limit = f.min_value ? *f.min_value : type_min;
  return Problem{"ensure this value is greater than or equal to " + limit_text(limit),
                 "value_error.number.not_ge", Json{{"limit_value", limit_json(limit)}}};
}

Problem number_not_finite() {
  return Problem{"ensure this value is a finite number", "value_error.number.not_finite",
                 nullptr};
}

// Coerces `v` to the field's type; a Problem when it does not fit.
std::optional<Problem> coerce(const Field& f, Json& v) {
  using T = Field::Type;
  switch (f.type) {
    // No conversion here, but limits set on the field still apply in check_limits().
    case T::kAny:
      return std::nullopt;
    case T::kText:
      if (v.is_string()) return std::nullopt;
      if (v.is_number_integer()) {
        v = std::to_string(v.get<long long>());
        return std::nullopt;
      }
      // Numbers become text; booleans, null, lists and objects do not.
      if (v.is_number_float()) {
        v = core::format_float(v.get<double>());
        return std::nullopt;
      }
      return Problem{"str type expected", "type_error.str", nullptr};
    case T::kInt:
      // Has to come before the general integer test, which also accepts unsigned values:
      // 9223372036854775808 is one above the largest long long and would wrap when read as signed.
      if (v.is_number_unsigned() &&
          v.get<unsigned long long>() > static_cast<unsigned long long>(kFieldMaxInt64))
        return number_above(f, static_cast<double>(kFieldMaxInt64));
      if (v.is_number_integer()) return std::nullopt;
      if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return number_not_finite();
        // 2^63 is the first double past the range of long long.
        if (d >= 9223372036854775808.0) return number_above(f, static_cast<double>(kFieldMaxInt64));
        // Strictly less, because -2^63 itself still fits.
        if (d < -9223372036854775808.0) return number_below(f, static_cast<double>(kFieldMinInt64));
        // 3.0 is stored as 3, while 3.5 matches none of the cases below and ends as "not a valid
        // integer".
        if (std::floor(d) == d) {
          v = static_cast<long long>(d);
          return std::nullopt;
        }
      }
      if (v.is_string()) {
        auto n = core::parse_int(core::trim(v.get<std::string>()));
        if (n) {
          v = *n;
          return std::nullopt;
        }
      }
      // Integer fields take true as 1 and false as 0; kNumber fields have no such case and refuse
      // booleans.
      if (v.is_boolean()) {
        v = v.get<bool>() ? 1 : 0;
        return std::nullopt;
      }
      return Problem{"value is not a valid integer", "type_error.integer", nullptr};
    case T::kNumber:
      // Comes first because is_number() below would let NaN and infinity through.
      if (v.is_number_float() && !std::isfinite(v.get<double>())) return number_not_finite();
      // An integer is left as it is: 5 does not turn into 5.0.
      if (v.is_number()) return std::nullopt;
      if (v.is_string()) {
        auto n = core::parse_double(core::trim(v.get<std::string>()));
        if (n && !std::isfinite(*n)) return number_not_finite();
        if (n) {
          v = *n;
          return std::nullopt;
        }
      }
      return Problem{"value is not a valid float", "type_error.float", nullptr};
    case T::kBool: {
      if (v.is_boolean()) return std::nullopt;
      // Floats are left out, so 1 is accepted while 1.0 and 2 are refused.
      if (v.is_number_integer() && (v == 0 || v == 1)) {
        v = v == 1;
        return std::nullopt;
      }
      if (v.is_string()) {
        if (auto b = bool_text(v.get<std::string>())) {
          v = *b;
          return std::nullopt;
        }
      }
      return Problem{"value could not be parsed to a boolean", "type_error.bool", nullptr};
    }
    case T::kList:
      if (v.is_array()) return std::nullopt;
      return Problem{"value is not a valid list", "type_error.list", nullptr};
    case T::kObject:
      if (v.is_object()) return std::nullopt;
      return Problem{"value is not a valid dict", "type_error.dict", nullptr};
  }
  return std::nullopt;
}

// Returns the first limit broken. It must see the coerced value, since the type of the value
// itself, not of the field, decides between number, text and list limits.
std::optional<Problem> check_limits(const Field& f, const Json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    if (f.min_value && d < *f.min_value) return number_below(f, *f.min_value);
    if (f.max_value && d > *f.max_value) return number_above(f, *f.max_value);
  }
  size_t n = 0;
  std::string kind;
  if (v.is_string()) {
    n = core::utf8_length(v.get<std::string>());
    kind = "characters";
  } else if (v.is_array()) {
    n = v.size();
    kind = "items";
  } else {
    // Numbers that passed the range test end here too, as do booleans and objects: lengths do not
    // apply to them.
    return std::nullopt;
  }
  const std::string family = v.is_string() ? "value_error.any_str." : "value_error.list.";
  if (f.min_length && n < *f.min_length)
    return Problem{"ensure this value has at least " + std::to_string(*f.min_length) + " " + kind,
                   family + (v.is_string() ? "min_length" : "min_items"),
                   Json{{"limit_value", *f.min_length}}};
  std::optional<size_t> max_length = f.max_length;
  // The default covers kText fields alone; a kAny field that holds text has no upper bound unless
  // one is declared. A declared bound of 0 counts as declared.
  if (!max_length && f.type == Field::Type::kText) max_length = kTextMaxDefault;
  if (max_length && n > *max_length)
    return Problem{"ensure this value has at most " + std::to_string(*max_length) + " " + kind,
                   family + (v.is_string() ? "max_length" : "max_items"),
                   Json{{"limit_value", *max_length}}};
  return std::nullopt;
}

}  // namespace

Json validation_item(Json loc, std::string_view msg, std::string_view type) {
  return Json{{"loc", std::move(loc)}, {"msg", msg}, {"type", type}};
}

HttpException validation_error(Json loc, std::string_view msg, std::string_view type) {
  return HttpException(422, Json::array({validation_item(std::move(loc), msg, type)}));
}

Json validate(Json value, const Schema& schema, std::string_view where) {
  // Without an object there are no fields to look up, so this is thrown at once, with `where`
  // alone as its location.
  if (!value.is_object())
    throw validation_error(Json::array({where}), "value is not a valid dict", "type_error.dict");
  Json out = std::move(value);
  Json problems = Json::array();
  for (const Field& f : schema) {
    auto it = out.find(f.name);
    if (it == out.end()) {
      if (f.required) {
        problems.push_back(
            validation_item(Json::array({where, f.name}), "field required", "value_error.missing"));
      } else {
        // The default goes in unchecked: neither coerce() nor check_limits() sees it, so the
        // schema must supply one that fits.
        out[f.name] = f.default_value;
      }
      continue;
    }
    // Handled before coerce(), which would refuse null for the typed fields. An optional field may
    // be null even without allow_null(), and the null stays; the default is for absent fields.
    if (it->is_null()) {
      if (f.required && !f.nullable)
        problems.push_back(validation_item(Json::array({where, f.name}),
                                           "none is not an allowed value",
                                           "type_error.none.not_allowed"));
      continue;
    }
    Json& v = *it;
    auto p = coerce(f, v);
    // Limits are tested only after a successful coercion, so a field adds at most one entry.
    if (!p) p = check_limits(f, v);
    if (p) {
      Json item = validation_item(Json::array({where, f.name}), p->msg, p->type);
      if (!p->ctx.is_null()) item["ctx"] = p->ctx;
      problems.push_back(std::move(item));
    }
  }
  // Thrown after the loop, so the client learns of all failing fields in one answer.
  if (!problems.empty()) throw HttpException(422, std::move(problems));
  return out;
}

std::vector<int64_t> integer_items(const Json& body, std::string_view name,
                                   std::string_view where) {
  std::vector<int64_t> out;
  // at() throws a JSON error, not a 422, when the field is absent, so the body has to be validated
  // with this field first. A null value has no items and gives an empty vector.
  const Json& list = body.at(std::string(name));
  out.reserve(list.size());
  for (const Json& item : list) {
    // Stricter than an integer field: both "5" and 5.0 are refused.
    if (!item.is_number_integer())
      throw validation_error(Json::array({where, name}), "value is not a valid integer",
                             "type_error.integer");
    out.push_back(item.get<int64_t>());
  }
  return out;
}

Json validated_body(const Request& req, const Schema& schema) {
  return validate(req.take_json(), schema, "body");
}

bool query_flag(const Request& req, std::string_view name, bool def) {
  auto v = req.query_opt(name);
  if (!v) return def;
  // A parameter that is present but unreadable does not fall back to `def`.
  if (auto b = bool_text(*v)) return *b;
  throw validation_error(Json::array({"query", std::string(name)}),
                         "value could not be parsed to a boolean", "type_error.bool");
}

}  // namespace korvana::http
