// Declarative checks of JSON bodies, answered in the 422 shape clients
// know: {"detail":[{"loc":["body","name"],"msg":"field required",
// "type":"value_error.missing"}]}.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"
#include "src/http/response.hpp"

namespace korvana::http {

// One field of a body. Values are coerced the lenient way: "5" fits an
// integer, 5 fits a text ("5"), "true"/"yes"/"on"/1 fit a boolean.
// Numbers are never cast: an integer outside its type's range (64 bits, or
// 32 for `int32`), NaN and infinities are refused like any bad value.
// Text is bounded with `max_len`, the declared width of the column it is
// stored in (`fits` takes that width straight from the table registry); a
// text field that declares no bound is held to kTextMaxDefault characters.
// The bound of a text field that declares none: free text a person types.
inline constexpr size_t kTextMaxDefault = 100000;

struct Field {
  enum class Type { kAny, kText, kInt, kNumber, kBool, kList, kObject };

  std::string name;
  Type type = Type::kAny;
  bool required = true;
  bool nullable = false;  // null accepted as a value
  Json default_value;     // used when absent and not required
  std::optional<double> min_value, max_value;
  std::optional<size_t> min_length, max_length;  // text: characters; list: items

  static Field text(std::string name) { return make(std::move(name), Type::kText); }
  static Field integer(std::string name) { return make(std::move(name), Type::kInt); }
  // An integer read as a 32-bit `int`.
  static Field int32(std::string name) {
    Field f = make(std::move(name), Type::kInt);
    f.min_value = -2147483648.0;
    f.max_value = 2147483647.0;
    return f;
  }
  static Field number(std::string name) { return make(std::move(name), Type::kNumber); }
  static Field boolean(std::string name) { return make(std::move(name), Type::kBool); }
  static Field list(std::string name) { return make(std::move(name), Type::kList); }
  static Field object(std::string name) { return make(std::move(name), Type::kObject); }
  static Field any(std::string name) { return make(std::move(name), Type::kAny); }

  static Field make(std::string name, Type type) {
    Field f;
    f.name = std::move(name);
    f.type = type;
    return f;
  }

  // Not required; `def` fills in when absent (null by default).
  Field& optional(Json def = nullptr) {
    required = false;
    default_value = std::move(def);
    return *this;
  }
  Field& allow_null() {
    nullable = true;
    return *this;
  }
  Field& min(double v) {
    min_value = v;
    return *this;
  }
  Field& max(double v) {
    max_value = v;
    return *this;
  }
  Field& min_len(size_t n) {
    min_length = n;
    return *this;
  }
  Field& max_len(size_t n) {
    max_length = n;
    return *this;
  }
  // Bounded by the declared width of the column the value is stored in
  // (`storage::Table::column(name).type.width`); a column without a width
  // leaves the default bound.
  Field& fits(int column_width) {
    if (column_width > 0) max_length = static_cast<size_t>(column_width);
    return *this;
  }
};

using Schema = std::vector<Field>;

// One entry of a 422 detail list.
Json validation_item(Json loc, std::string_view msg, std::string_view type);
// HttpException 422 with a single entry.
HttpException validation_error(Json loc, std::string_view msg, std::string_view type);

// Checks `value` (the whole body) against `schema`. Returns the body with
// coerced values and defaults filled in (unknown keys kept); throws
// HttpException 422 listing every failing field, loc [`where`, name].
// Only the schema's own fields are visited; the rest is moved, not copied.
Json validate(Json value, const Schema& schema, std::string_view where = "body");

// req.json() checked against `schema`; the parsed body is moved out of the
// request, not copied (a later req.json() parses the body again).
Json validated_body(const Request& req, const Schema& schema);

// The items of the list field `name` of a validated body, each a JSON
// integer (no text coerced); else a 422 at loc [`where`, name].
std::vector<int64_t> integer_items(const Json& body, std::string_view name,
                                   std::string_view where = "body");

// A boolean query parameter read as a boolean body field is ("1", "true",
// "yes", "on", "y", "t" and their opposites, any case); `def` when absent.
// Anything else is a 422 at loc ["query", name].
bool query_flag(const Request& req, std::string_view name, bool def = false);

}  // namespace korvana::http
