/*
 * Turns table declarations into SQLite schema statements and runs row operations that take and
 * return JSON objects. A declaration is a chain of col() and modifiers handed to Registry::add,
 * which returns the long-lived reference the operations work with. On the way in, values pass
 * through to_stored, name columns also through clean_name; on the way out they pass through
 * read_form, so callers see booleans and parsed JSON where the database holds integers and text.
 * Names go into the SQL as text after a check, row values are bound as parameters, and the
 * parameters must be pushed in the order of their placeholders. The marks for name columns are a
 * second shared state beside the registry, and have to be set before rows are written and before
 * the triggers are made.
 */
#include "src/storage/table.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "src/core/clock.hpp"
#include "src/core/text.hpp"
#include "src/core/clean_name.hpp"
#include "src/core/name_fold.hpp"
#include "src/storage/name_columns.hpp"

namespace korvana::storage {

namespace {

std::invalid_argument unknown_column(const std::string& table, std::string_view column) {
  return std::invalid_argument("unknown column " + table + "." + std::string(column));
}

// Names are put into SQL unquoted, so each has to pass here or be looked up in a declaration
// first. `what` is the start of the error message, with the name appended.
void require_identifier(std::string_view name, const char* what) {
  if (!is_identifier(name)) throw std::invalid_argument(std::string(what) + std::string(name));
}

std::string join_columns(const std::vector<std::string>& cols) {
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += ", ";
    out += cols[i];
  }
  return out;
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// [A-Za-z ]+ ( "(" [0-9,]+ ")" )?
bool is_type_head(std::string_view s) {
  // For "VARCHAR(32)" the scan stops at index 7, the last character is the closing parenthesis,
  // and inner is the 11 - 7 - 2 = 2 characters "32". "DOUBLE PRECISION" runs to the end and passes
  // at once.
  size_t i = 0;
  while (i < s.size() && (std::isalpha(static_cast<unsigned char>(s[i])) || s[i] == ' ')) ++i;
  if (i == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != '(' || s.back() != ')') return false;
  std::string_view inner = s.substr(i + 1, s.size() - i - 2);
  if (inner.empty()) return false;
  for (char ch : inner) {
    if (!std::isdigit(static_cast<unsigned char>(ch)) && ch != ',') return false;
  }
  return true;
}

// Accepts a single word: 0, -1.5 or 'draft' pass, while blanks, parentheses and semicolons are
// refused, so a function call cannot be given as a default.
bool is_default_value(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '\'' && ch != '.' &&
        ch != '-')
      return false;
  }
  return true;
}

Json default_for(const Column& col) {
  switch (col.default_kind) {
    case DefaultKind::kValue:
      return col.default_value;
    case DefaultKind::kNow:
      return now_text();
    case DefaultKind::kNone:
      break;
  }
  return nullptr;
}

}  // namespace

// ---- Column / Table ----

std::string Column::type_sql() const {
  // A type's own SQL text wins over the text for its kind. The kind still decides how to_stored
  // and read_form convert the values.
  if (type.sql) return type.sql;
  switch (type.kind) {
    case Kind::kInteger:
      return "INTEGER";
    case Kind::kText:
      return "VARCHAR(" + std::to_string(type.width) + ")";
    case Kind::kFloat:
      return "FLOAT";
    case Kind::kBoolean:
      return "BOOLEAN";
    case Kind::kDateTime:
      return "DATETIME";
    case Kind::kDate:
      return "DATE";
    case Kind::kBlob:
      return "BLOB";
    case Kind::kJsonObject:
    case Kind::kJsonList:
      return "TEXT";
  }
  return "TEXT";
}

Table::Table(std::string name) : name_(std::move(name)) {
  require_identifier(name_, "unsafe table name: ");
}

Table& Table::col(std::string name, ColumnType type) {
  require_identifier(name, "unsafe column name: ");
  if (by_name_.count(name)) throw std::invalid_argument("duplicate column " + name_ + "." + name);
  // Positions are kept rather than pointers, because columns_ moves its elements as it grows. The
  // entry is made before `name` is moved from below.
  by_name_[name] = columns_.size();
  Column c;
  c.name = std::move(name);
  c.type = type;
  columns_.push_back(std::move(c));
  return *this;
}

// Modifiers act on the column added last, so each has to follow its col() directly in the chain.
Column& Table::last() {
  if (columns_.empty()) throw std::logic_error("table " + name_ + ": modifier before col()");
  return columns_.back();
}

// Several pk() columns form one composite key, in the order of declaration. NOT NULL is stated
// because SQLite otherwise accepts NULL in primary key columns that are not the INTEGER rowid.
Table& Table::pk() {
  last().primary_key = true;
  last().nullable = false;
  return *this;
}
Table& Table::autoinc() {
  last().autoincrement = true;
  return *this;
}
Table& Table::not_null() {
  last().nullable = false;
  return *this;
}
Table& Table::unique() {
  // Becomes a unique index from all_indexes(), not a constraint inside CREATE TABLE.
  last().unique = true;
  return *this;
}
Table& Table::index() {
  last().indexed = true;
  return *this;
}
// Applied by insert() when the caller leaves the column out. It does not appear in CREATE TABLE,
// so rows written by other SQL do not get it; sql_default() is the one the database applies.
Table& Table::default_value(Json value) {
  last().default_kind = DefaultKind::kValue;
  last().default_value = std::move(value);
  return *this;
}
Table& Table::default_now() {
  last().default_kind = DefaultKind::kNow;
  return *this;
}
Table& Table::on_update_now() {
  // Sets the insert default as well, so a new row already has a time before its first update.
  last().default_kind = DefaultKind::kNow;
  last().on_update_now = true;
  return *this;
}
Table& Table::sql_default(std::string clause) {
  if (!is_default_value(clause)) throw std::invalid_argument("unsafe default: " + clause);
  last().sql_default = std::move(clause);
  return *this;
}
Table& Table::keep_ids() {
  // The id column has to be declared before this call, since column() throws for an unknown name.
  // It must be an INTEGER key because insert() computes the next id as a maximum plus one.
  const Column& id = column("id");
  if (!id.primary_key || id.type.kind != Kind::kInteger)
    throw std::invalid_argument("table " + name_ + ": keep_ids needs an INTEGER primary key id");
  keeps_ids_ = true;
  record_id_marks_table();  // registered with the first table that keeps its ids
  return *this;
}
Table& Table::tenant() {
  return col("tenant_id", Varchar(32)).not_null().default_value("default").index();
}

Table& Table::unique_constraint(std::string name, std::vector<std::string> columns) {
  require_identifier(name, "unsafe index name: ");
  // A lookup made only for its throw: columns have to be declared before a constraint or an index
  // names them.
  for (const auto& c : columns) column(c);
  uniques_.emplace_back(std::move(name), std::move(columns));
  return *this;
}

Table& Table::add_index(std::string name, std::vector<std::string> columns, bool unique,
                        std::string where) {
  require_identifier(name, "unsafe index name: ");
  for (const auto& c : columns) column(c);
  indexes_.push_back(
      IndexSpec{std::move(name), name_, std::move(columns), unique, std::move(where)});
  return *this;
}

// Matches the exact spelling. SQLite ignores case in column names, but here "ID" does not find
// "id". The pointer refers into columns_, so a later col() may invalidate it.
const Column* Table::find(std::string_view column) const {
  auto it = by_name_.find(std::string(column));
  return it == by_name_.end() ? nullptr : &columns_[it->second];
}

const Column& Table::column(std::string_view column) const {
  const Column* c = find(column);
  if (!c) throw unknown_column(name_, column);
  return *c;
}

std::string Table::create_sql() const {
  std::vector<std::string> keys;
  // The key is written as a table clause, which serves single and composite keys alike. A lone
  // INTEGER column named there still becomes SQLite's rowid, so the database assigns it when it is
  // left out.
  for (const auto& c : columns_)
    if (c.primary_key) keys.push_back(c.name);
  // Has no IF NOT EXISTS, so the statement fails for a table already there; callers check for it
  // first.
  std::string sql = "CREATE TABLE " + name_ + " (\n";
  for (size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = columns_[i];
    sql += "\t" + c.name + " " + c.type_sql();
    if (!c.nullable) sql += " NOT NULL";
    if (!c.sql_default.empty()) sql += " DEFAULT " + c.sql_default;
    // The last column gets a comma only when a key or a constraint follows. SQLite rejects a
    // trailing comma before the closing parenthesis.
    if (i + 1 < columns_.size() || !keys.empty() || !uniques_.empty()) sql += ",";
    sql += "\n";
  }
  if (!keys.empty()) {
    sql += "\tPRIMARY KEY (" + join_columns(keys) + ")";
    if (!uniques_.empty()) sql += ",";
    sql += "\n";
  }
  for (size_t i = 0; i < uniques_.size(); ++i) {
    sql +=
        "\tCONSTRAINT " + uniques_[i].first + " UNIQUE (" + join_columns(uniques_[i].second) + ")";
    if (i + 1 < uniques_.size()) sql += ",";
    sql += "\n";
  }
  sql += ")";
  return sql;
}

std::vector<IndexSpec> Table::all_indexes() const {
  std::vector<IndexSpec> out;
  for (const auto& c : columns_) {
    // A column that is both unique and indexed gets one index, which is unique. For a table
    // "orders", tenant() leads to ix_orders_tenant_id. These names share one namespace with those
    // given to add_index.
    if (c.unique || c.indexed) {
      out.push_back(IndexSpec{"ix_" + name_ + "_" + c.name, name_, {c.name}, c.unique, ""});
    }
  }
  out.insert(out.end(), indexes_.begin(), indexes_.end());
  return out;
}

// ---- Registry ----

struct Registry::State {
  mutable std::mutex mu;
  // Held through unique_ptr, so the references handed out by add() stay valid as more tables
  // arrive.
  std::deque<std::unique_ptr<Table>> tables;
  std::unordered_map<std::string, const Table*> by_name;
  std::unordered_map<std::string, std::string> index_owner;  // index name -> table
  std::vector<std::pair<std::string, std::function<void()>>> modules;
};

Registry::State& Registry::state() const {
  // Created on first use, so declarations in other source files can register during static
  // initialisation whatever order those files are initialised in.
  static State s;
  return s;
}

const Table& Registry::add(Table table) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.by_name.find(table.name());
  // The first declaration of a name wins. A later one is dropped without comparing the two, which
  // makes repeated registration harmless but hides a differing declaration.
  if (it != s.by_name.end()) return *it->second;
  // Index names are one namespace per database file; a second index of one
  // name would be skipped by "IF NOT EXISTS" without a word.
  std::vector<std::string> names;
  for (const auto& ix : table.all_indexes()) {
    auto owner = s.index_owner.find(ix.name);
    bool twice = std::find(names.begin(), names.end(), ix.name) != names.end();
    if (twice || owner != s.index_owner.end()) {
      throw std::invalid_argument("index " + ix.name + " of table " + table.name() +
                                  " is already declared" +
                                  (twice ? " by that table" : " by table " + owner->second));
    }
    names.push_back(ix.name);
  }
  // Index names are claimed only after each one has passed, so a table refused above leaves the
  // registry as it was.
  for (const auto& n : names) s.index_owner.emplace(n, table.name());
  auto owned = std::make_unique<Table>(std::move(table));
  // Built once here because plain selects use it often. A Table that has not gone through add()
  // has an empty text, and select_sql then builds the list itself.
  owned->select_all_sql_ = "SELECT ";
  for (size_t i = 0; i < owned->columns_.size(); ++i) {
    if (i) owned->select_all_sql_ += ", ";
    owned->select_all_sql_ += owned->columns_[i].name;
  }
  owned->select_all_sql_ += " FROM " + owned->name_;
  s.tables.push_back(std::move(owned));
  const Table* t = s.tables.back().get();
  s.by_name[t->name()] = t;
  return *t;
}

const Table* Registry::find(std::string_view name) const {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.by_name.find(std::string(name));
  return it == s.by_name.end() ? nullptr : it->second;
}

const Table& Registry::get(std::string_view name) const {
  const Table* t = find(name);
  if (!t) throw std::invalid_argument("unknown table " + std::string(name));
  return *t;
}

// Returns a copy in registration order, so callers can loop without holding the lock.
// ensure_record_id_marks relies on that, as it may reach add(), which takes the same non-recursive
// mutex.
std::vector<const Table*> Registry::tables() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  std::vector<const Table*> out;
  for (const auto& t : s.tables) out.push_back(t.get());
  return out;
}

void Registry::add_module(std::string name, std::function<void()> register_tables) {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (const auto& m : s.modules)
    if (m.first == name) return;
  s.modules.emplace_back(std::move(name), std::move(register_tables));
}

// Copied out so that the functions can run after the lock is released; one that calls add() under
// the lock would block on itself.
std::vector<std::pair<std::string, std::function<void()>>> Registry::modules() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.modules;
}

Registry& registry() {
  static Registry r;
  return r;
}

// ---- Where ----

Where& Where::eq(std::string column, Json value) {
  // In SQL "column = NULL" is true for no row, so a null turns into IS NULL.
  if (value.is_null()) return is_null(std::move(column));
  parts_.push_back(Part{std::move(column), "=", {std::move(value)}, {}});
  return *this;
}
// An equality that should filter rows but not steer the choice of index; keyed_where decides when
// to use it.
Where& Where::eq_filter(std::string column, Json value) {
  if (value.is_null()) return is_null(std::move(column));
  parts_.push_back(Part{std::move(column), "+=", {std::move(value)}, {}});
  return *this;
}
Where& Where::ne(std::string column, Json value) {
  if (value.is_null()) return not_null(std::move(column));
  parts_.push_back(Part{std::move(column), "!=", {std::move(value)}, {}});
  return *this;
}
Where& Where::lt(std::string column, Json value) {
  // Unlike eq() and ne(), the ordering comparisons do not treat null specially: it is bound as
  // NULL and the condition then matches no row.
  parts_.push_back(Part{std::move(column), "<", {std::move(value)}, {}});
  return *this;
}
Where& Where::le(std::string column, Json value) {
  parts_.push_back(Part{std::move(column), "<=", {std::move(value)}, {}});
  return *this;
}
Where& Where::gt(std::string column, Json value) {
  parts_.push_back(Part{std::move(column), ">", {std::move(value)}, {}});
  return *this;
}
Where& Where::ge(std::string column, Json value) {
  parts_.push_back(Part{std::move(column), ">=", {std::move(value)}, {}});
  return *this;
}
Where& Where::in(std::string column, std::vector<Json> values) {
  parts_.push_back(Part{std::move(column), "IN", std::move(values), {}});
  return *this;
}
Where& Where::not_in(std::string column, std::vector<Json> values) {
  // A null among the values keeps the condition from being true for any row, by SQL's rules for
  // NOT IN.
  parts_.push_back(Part{std::move(column), "NOT IN", std::move(values), {}});
  return *this;
}
Where& Where::is_null(std::string column) {
  parts_.push_back(Part{std::move(column), "IS NULL", {}, {}});
  return *this;
}
Where& Where::not_null(std::string column) {
  parts_.push_back(Part{std::move(column), "IS NOT NULL", {}, {}});
  return *this;
}
Where& Where::like(std::string column, Json pattern) {
  parts_.push_back(Part{std::move(column), "LIKE", {std::move(pattern)}, {}});
  return *this;
}
// The text goes in as written and the values are bound unconverted, so it needs one placeholder
// for each value, in the same order.
Where& Where::raw(std::string sql, std::vector<Json> params) {
  parts_.push_back(Part{{}, "RAW", std::move(params), std::move(sql)});
  return *this;
}

std::string Where::render(const Table& table, Params& params) const {
  std::string sql;
  render_to(table, params, sql);
  return sql;
}

// Appends to params and never clears them. Callers rely on this: update() has already pushed its
// SET values, whose placeholders come earlier in the statement.
void Where::render_to(const Table& table, Params& params, std::string& sql) const {
  if (parts_.empty()) return;
  sql += " WHERE ";
  for (size_t i = 0; i < parts_.size(); ++i) {
    const Part& p = parts_[i];
    if (i) sql += " AND ";
    if (p.op == "RAW") {
      // The parentheses keep an OR inside the raw text together. Without them, "a = 1 OR b = 2"
      // next to a tenant condition would match rows of other tenants.
      sql += '(';
      sql += p.sql;
      sql += ')';
      for (const auto& v : p.values) params.push_back(v);
      continue;
    }
    // Throws for a column the table does not declare, so a misspelt condition fails before any SQL
    // runs.
    const Column& col = table.column(p.column);
    if (p.op == "IS NULL" || p.op == "IS NOT NULL") {
      sql += col.name;
      sql += ' ';
      sql += p.op;
    } else if (p.op == "IN" || p.op == "NOT IN") {
      // An empty list becomes a constant: IN () matches no row and NOT IN () matches every row,
      // with nothing to bind.
      if (p.values.empty()) {
        sql += p.op == "IN" ? "0" : "1";
        continue;
      }
      sql += col.name;
      sql += ' ';
      sql += p.op;
      sql += " (";
      for (size_t k = 0; k < p.values.size(); ++k) {
        sql += k ? ", ?" : "?";
        params.push_back(to_stored(col, p.values[k]));
      }
      sql += ")";
    } else if (p.op == "+=") {
      // The unary plus hides the column from the planner; the comparison
      // itself is unchanged for the text and integer values bound here.
      sql += '+';
      sql += col.name;
      sql += " = ?";
      params.push_back(to_stored(col, p.values[0]));
    } else {
      sql += col.name;
      sql += ' ';
      sql += p.op;
      sql += " ?";
      // A LIKE pattern is bound as given, because converting it could change text that is a
      // pattern and not a value, on a date column for instance.
      params.push_back(p.op == "LIKE" ? p.values[0] : to_stored(col, p.values[0]));
    }
  }
}

// Tells whether an index can find rows by this column alone, which needs the column to come first
// in it. In tenant_secrets, with the key (tenant_id, secret_name), tenant_id gives true and
// secret_name false. Partial indexes are not counted, since they hold only some of the rows.
bool leads_index(const Table& t, std::string_view column) {
  const Column* col = t.find(column);
  if (!col) return false;
  if (col->unique || col->indexed) return true;
  if (col->primary_key) {
    for (const Column& c : t.columns())
      if (c.primary_key) return c.name == column;  // the key's index leads with its first column
  }
  for (const IndexSpec& ix : t.indexes())
    if (ix.where.empty() && !ix.columns.empty() && ix.columns.front() == column) return true;
  for (const auto& [name, cols] : t.unique_constraints())
    if (!cols.empty() && cols.front() == column) return true;
  return false;
}

Where keyed_where(const Table& t, const std::string& key, std::vector<Json> keys,
                  const std::optional<std::string>& tenant_id) {
  // When the key column leads an index, the tenant condition is hidden from the planner, so SQLite
  // searches by the keys instead of walking the tenant's rows. Two ids then give " WHERE
  // +tenant_id = ? AND id IN (?, ?)". Without a tenant_id no tenant condition is added at all, and
  // an empty key list matches nothing.
  Where where;
  if (tenant_id) {
    if (leads_index(t, key))
      where.eq_filter("tenant_id", *tenant_id);
    else
      where.eq("tenant_id", *tenant_id);
  }
  where.in(key, std::move(keys));
  return where;
}

// ---- Row mapping ----

Json stored_from_text(const Json& text) {
  // The stored form is a 10-character date, a blank, 8 characters of time, a point and 6 digits:
  // 10 + 1 + 8 + 1 + 6 = 26. Text that cannot be parsed as a time is kept unchanged, not refused.
  if (!text.is_string()) return text;
  const auto& s = text.get_ref<const std::string&>();
  // Already in stored form: keep as is (the common case, no reparse).
  if (s.size() == 26 && s[4] == '-' && s[10] == ' ' && s[19] == '.') return text;
  auto ts = core::parse_timestamp(s);
  if (!ts) return text;
  return core::to_stored_text(*ts);
}

Json iso_from_stored(const Json& stored) {
  if (!stored.is_string()) return stored;
  auto ts = core::parse_timestamp(stored.get_ref<const std::string&>());
  if (!ts) return stored;
  return core::to_iso(*ts);
}

// Always yields an object: broken text, a JSON array and a value of another kind all become {}, so
// callers can look up keys without a check. parse_json_list does the same for arrays.
Json parse_json_object(const Json& text) {
  if (text.is_object()) return text;
  if (!text.is_string()) return Json::object();
  Json v = parse_json_or(text.get_ref<const std::string&>(), Json::object());
  return v.is_object() ? v : Json::object();
}

Json parse_json_list(const Json& text) {
  if (text.is_array()) return text;
  if (!text.is_string()) return Json::array();
  Json v = parse_json_or(text.get_ref<const std::string&>(), Json::array());
  return v.is_array() ? v : Json::array();
}

Json to_stored(const Column& col, const Json& value) {
  // Null stays null for each kind of column, so a missing JSON value is stored as NULL and not as
  // the text "null".
  if (value.is_null()) return value;
  switch (col.type.kind) {
    case Kind::kBoolean:
      if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
      return value;
    case Kind::kDateTime:
      return stored_from_text(value);
    case Kind::kJsonObject:
    case Kind::kJsonList:
      if (value.is_object() || value.is_array()) return dump_stored(value);
      // A string is taken to be JSON text already. Dumping it again would store a quoted string,
      // which parse_json_object would read back as {}.
      return value;
    default:
      // Other columns store an object or an array as its JSON text too, but read_form does not
      // parse it again on the way out.
      if (value.is_object() || value.is_array()) return dump_stored(value);
      return value;
  }
}

namespace {

// Undoes to_stored for one value read from the database. Times are left in their stored form, and
// only to_api_row turns them into ISO text. A NULL in a JSON column stays null and does not become
// an empty object or list.
Json read_form(const Column& col, Json v) {
  if (v.is_null()) return v;
  switch (col.type.kind) {
    case Kind::kBoolean:
      if (v.is_number_integer()) return v.get<int64_t>() != 0;
      if (v.is_number_float()) return v.get<double>() != 0.0;
      return v;
    case Kind::kJsonObject:
      return parse_json_object(v);
    case Kind::kJsonList:
      return parse_json_list(v);
    default:
      return v;
  }
}

}  // namespace

namespace {

// The two overloads let read_row run over a table's own columns and over a list of pointers with
// the same code.
const Column& column_of(const Column& col) { return col; }
const Column& column_of(const Column* col) { return *col; }

}  // namespace

Json map_row(const Table& t, Json raw) {
  if (!raw.is_object()) return raw;
  for (auto& [key, value] : raw.items()) {
    // Keys that are not declared columns, such as computed values in a hand-written query, pass
    // through unchanged.
    if (const Column* col = t.find(key)) value = read_form(*col, std::move(value));
  }
  return raw;
}

Json to_api_row(const Table& t, Json row) {
  if (!row.is_object()) return row;
  for (auto& [key, value] : row.items()) {
    const Column* col = t.find(key);
    if (col && col->type.kind == Kind::kDateTime) value = iso_from_stored(value);
  }
  return row;
}

// ---- Operations ----

namespace {

std::string column_list(const Table& t, const std::vector<std::string>& wanted) {
  std::string out;
  if (wanted.empty()) {
    for (size_t i = 0; i < t.columns().size(); ++i) {
      if (i) out += ", ";
      out += t.columns()[i].name;
    }
    return out;
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (i) out += ", ";
    // The declared name is written, not the caller's text, so an unknown column throws instead of
    // reaching the SQL.
    out += t.column(wanted[i]).name;
  }
  return out;
}

// Takes items like "created_at desc, id" and gives " ORDER BY created_at DESC, id". Only declared
// columns and the words asc and desc are accepted, so expressions are refused.
std::string order_clause(const Table& t, const std::string& order_by) {
  if (order_by.empty()) return {};
  std::string out = " ORDER BY ";
  auto items = core::split(order_by, ",");
  for (size_t i = 0; i < items.size(); ++i) {
    auto words = core::split(core::trim(items[i]), " ");
    // Splitting at each blank can leave empty words between double blanks; they are dropped here
    // before the words are counted.
    std::vector<std::string> kept;
    for (auto& w : words)
      if (!w.empty()) kept.push_back(w);
    if (kept.empty() || kept.size() > 2) throw std::invalid_argument("bad order_by: " + order_by);
    std::string dir;
    if (kept.size() == 2) {
      dir = core::lower(kept[1]);
      if (dir != "asc" && dir != "desc") throw std::invalid_argument("bad order_by: " + order_by);
    }
    if (i) out += ", ";
    out += t.column(kept[0]).name;
    if (!dir.empty()) out += dir == "asc" ? " ASC" : " DESC";
  }
  return out;
}

// One result row as an object, in column order. `distinct` says the columns
// are known to have different names, so each key is appended without the
// ordered map's search for an earlier one.
template <class Columns>
Json read_row(const Statement& st, const Columns& cols, bool distinct) {
  Json row = Json::object();
  auto& obj = row.get_ref<Json::object_t&>();
  obj.reserve(cols.size());
  int i = 0;
  for (const auto& entry : cols) {
    // Values are matched to columns by position, so `cols` has to list them in the order of the
    // SELECT.
    const Column& col = column_of(entry);
    if (distinct) {
      obj.emplace_back(col.name, read_form(col, st.get(i)));
    } else {
      obj.emplace(col.name, read_form(col, st.get(i)));
    }
    ++i;
  }
  return row;
}

// Runs a select; `sink` takes each row.
template <class Sink>
void run_select(Connection& c, std::string_view sql, const Params& params, const Table& t,
                const std::vector<const Column*>& picked, Sink&& sink) {
  // An empty list means every declared column, the same reading select_sql gives to empty
  // opts.columns. The two must agree, or values would land under the wrong names.
  if (picked.empty()) {
    c.run_cached(sql, params, [&](const Statement& st) { sink(read_row(st, t.columns(), true)); });
  } else {
    bool distinct = true;
    for (size_t i = 0; i < picked.size() && distinct; ++i) {
      for (size_t k = 0; k < i; ++k) {
        // Comparing addresses is enough, because selected_columns takes each pointer from the same
        // table.
        if (picked[k] == picked[i]) {
          distinct = false;
          break;
        }
      }
    }
    c.run_cached(sql, params, [&](const Statement& st) { sink(read_row(st, picked, distinct)); });
  }
}

// The requested columns (empty: every declared column, in declared order).
std::vector<const Column*> selected_columns(const Table& t,
                                            const std::vector<std::string>& wanted) {
  std::vector<const Column*> cols;
  cols.reserve(wanted.size());
  for (const auto& w : wanted) cols.push_back(&t.column(w));
  return cols;
}

}  // namespace

namespace {

// Name columns by table; entries are only ever added, so a pointer to a
// table's set stays valid.
struct NameColumns {
  // Writers of rows take it shared, the mark functions take it exclusively. The maps compare with
  // std::less<>, so a string_view can be looked up without making a string.
  std::shared_mutex mu;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> by_table;
  // Search key columns by table: the name column, its key column.
  std::map<std::string, std::vector<std::pair<std::string, std::string>>, std::less<>> keys;
};
NameColumns& name_columns() {
  static NameColumns* n = new NameColumns();  // never destroyed: used until exit
  return *n;
}

// The name columns of `t` (null: none).
const std::set<std::string, std::less<>>* names_of(const Table& t) {
  // The lock covers the lookup only, and callers read the set after it is released. All marks for
  // a table therefore have to be in place before rows are written to it.
  NameColumns& n = name_columns();
  std::shared_lock lock(n.mu);
  auto it = n.by_table.find(t.name());
  return it == n.by_table.end() ? nullptr : &it->second;
}

// The search key columns of `t` (null: none).
const std::vector<std::pair<std::string, std::string>>* keys_of(const Table& t) {
  NameColumns& n = name_columns();
  std::shared_lock lock(n.mu);
  auto it = n.keys.find(t.name());
  return it == n.keys.end() ? nullptr : &it->second;
}

// The name column whose search key `column` holds (null: not a key).
const std::string* key_source(const std::vector<std::pair<std::string, std::string>>* keys,
                              std::string_view column) {
  if (keys)
    for (const auto& [source, key] : *keys)
      if (key == column) return &source;
  return nullptr;
}

// The stored form of a value written by insert or update: a name column
// holds text, cleaned by core::clean_name whoever writes it; a value of
// another kind (a list, an object, a number) is stored as its JSON text.
Json written(const std::set<std::string, std::less<>>* names, const Column& col,
             const Json& value) {
  if (names && !value.is_null() && names->count(col.name)) {
    if (value.is_string())
      return to_stored(col, core::clean_name(value.get_ref<const std::string&>()));
    // The result is text for other kinds too: the number 42 goes to clean_name as "42", and a list
    // as its stored JSON text.
    const Json text = to_stored(col, value);
    return core::clean_name(text.is_string() ? text.get_ref<const std::string&>() : value.dump());
  }
  return to_stored(col, value);
}

// The search key of what a name column stores for `name`: of exactly the
// text written (written() above), of "" for no name.
Json name_key_of(const std::set<std::string, std::less<>>* names, const Column& col,
                 const Json& name) {
  // Going through written() makes the key follow the cleaned text that is stored. Deriving it from
  // the caller's raw value could give a key that does not match the row's own name.
  const Json stored = written(names, col, name);
  if (stored.is_string()) return core::name_search_key(stored.get_ref<const std::string&>());
  return core::name_search_key(stored.is_null() ? std::string() : stored.dump());
}

}  // namespace

const Table& mark_name_columns(const Table& t, std::initializer_list<std::string_view> columns) {
  // Checked before the lock is taken and before anything is marked, so an unknown column throws
  // with no marks made. Repeated calls add to the set.
  for (std::string_view c : columns) t.column(c);
  NameColumns& n = name_columns();
  std::unique_lock lock(n.mu);
  auto& set = n.by_table[t.name()];
  for (std::string_view c : columns) set.emplace(c);
  return t;
}

const Table& mark_name_key_columns(
    const Table& t, std::initializer_list<std::pair<std::string_view, std::string_view>> keys) {
  for (const auto& [source, key] : keys) {
    t.column(source);
    t.column(key);
  }
  NameColumns& n = name_columns();
  std::unique_lock lock(n.mu);
  auto& list = n.keys[t.name()];
  for (const auto& [source, key] : keys) {
    std::pair<std::string, std::string> pair{source, key};
    // Registering the same pair again must not add it twice, or update() would assign the key
    // column twice in one statement.
    if (std::find(list.begin(), list.end(), pair) == list.end()) list.push_back(std::move(pair));
  }
  return t;
}

bool is_name_column(std::string_view table, std::string_view column) {
  NameColumns& n = name_columns();
  std::shared_lock lock(n.mu);
  auto it = n.by_table.find(table);
  return it != n.by_table.end() && it->second.count(column) > 0;
}

int64_t insert(Connection& c, const Table& t, const Json& values) {
  if (!values.is_object())
    throw std::invalid_argument("insert into " + t.name() + ": not an object");
  // The loop below walks the declared columns and would silently pass over a misspelt key, so
  // unknown names are caught here.
  for (const auto& [key, _] : values.items()) t.column(key);
  std::string cols, marks;
  cols.reserve(128);
  Params params;
  params.reserve(t.columns().size());
  std::optional<Json> now;  // one "now" for every default of the row
  const auto* names = names_of(t);
  const auto* keys = keys_of(t);
  for (const auto& col : t.columns()) {
    auto it = values.find(col.name);
    Json v;
    // A given id that is not null skips this branch and is written as it stands.
    if (t.keeps_ids() && col.name == "id" && (it == values.end() || it->is_null())) {
      // One statement: the id is chosen under the write lock of the insert.
      if (!cols.empty()) {
        cols += ", ";
        marks += ", ";
      }
      cols += "id";
      // Takes the higher of the largest id present and the table's mark, plus one: with a largest
      // id of 7 and a mark of 9 the row gets 10, and an empty table without a mark starts at 1.
      // The inner max(id) is the aggregate, the outer max with two arguments is SQLite's scalar
      // function. It adds no entry to params.
      marks += "(SELECT max(coalesce(max(id), 0), coalesce((SELECT high_id FROM "
               "record_id_marks WHERE table_name = '" +
               t.name() + "'), 0)) + 1 FROM " + t.name() + ")";
      continue;
    }
    // Tested before the caller's own value, so a search key passed in `values` is ignored and the
    // key is computed from the name. Without a name the key is that of an empty text.
    if (const std::string* source = key_source(keys, col.name)) {
      auto name = values.find(*source);
      v = name_key_of(names, t.column(*source), name == values.end() ? Json() : *name);
    } else if (it != values.end()) {
      // An explicit null is written as null; defaults apply only to columns that are absent from
      // `values`.
      v = written(names, col, *it);
    } else if (col.default_kind == DefaultKind::kNow) {
      if (!now) now = now_text();
      v = *now;
    } else if (col.default_kind != DefaultKind::kNone) {
      v = to_stored(col, default_for(col));
    } else {
      continue;  // left to the database (NULL, an assigned key, a declared DEFAULT)
    }
    if (!cols.empty()) {
      cols += ", ";
      marks += ", ";
    }
    cols += col.name;
    marks += "?";
    params.push_back(std::move(v));
  }
  // SQLite does not accept an empty column list, so a row with nothing to write needs the DEFAULT
  // VALUES form.
  std::string sql = cols.empty()
                        ? "INSERT INTO " + t.name() + " DEFAULT VALUES"
                        : "INSERT INTO " + t.name() + " (" + cols + ") VALUES (" + marks + ")";
  c.run_cached(sql, params, nullptr);
  return c.last_insert_rowid();
}

// Placeholders are filled in four steps that must keep this order: the given values, the derived
// search keys, the update times, and last the conditions. An empty Where changes every row of the
// table.
int update(Connection& c, const Table& t, const Json& values, const Where& where) {
  if (!values.is_object()) throw std::invalid_argument("update of " + t.name() + ": not an object");
  std::string sets;
  Params params;
  const auto* names = names_of(t);
  const auto* keys = keys_of(t);
  for (const auto& [key, value] : values.items()) {
    const Column& col = t.column(key);
    if (key_source(keys, col.name)) continue;  // written with its name below
    if (!sets.empty()) sets += ", ";
    sets += col.name + " = ?";
    params.push_back(written(names, col, value));
  }
  if (keys)
    for (const auto& [source, key] : *keys) {
      auto name = values.find(source);
      // Without a new name the stored key stays as it is. A key given without its name was passed
      // over above, so it has no effect.
      if (name == values.end()) continue;
      if (!sets.empty()) sets += ", ";
      sets += key + " = ?";
      params.push_back(name_key_of(names, t.column(source), *name));
    }
  for (const auto& col : t.columns()) {
    // A time supplied by the caller, even null, is kept. Otherwise the column is set to now, so an
    // empty `values` still updates the time in a table with such a column.
    if (col.on_update_now && !values.contains(col.name)) {
      if (!sets.empty()) sets += ", ";
      sets += col.name + " = ?";
      params.push_back(now_text());
    }
  }
  // With no assignments the statement would not be valid SQL; no row counts as changed.
  if (sets.empty()) return 0;
  std::string sql = "UPDATE " + t.name() + " SET " + sets + where.render(t, params);
  return c.run_cached(sql, params, nullptr);
}

// An empty Where renders to nothing, and the statement then deletes every row.
int remove(Connection& c, const Table& t, const Where& where) {
  Params params;
  std::string sql = "DELETE FROM " + t.name() + where.render(t, params);
  return c.run_cached(sql, params, nullptr);
}

namespace {

// The select text and its parameters, the column list checked.
std::string select_sql(const Table& t, const Where& where, const SelectOptions& opts, int64_t limit,
                       Params& params) {
  std::string sql;
  sql.reserve(256);
  params.reserve(4);
  if (opts.columns.empty() && !t.select_all_sql().empty()) {
    sql = t.select_all_sql();
  } else {
    sql = "SELECT " + column_list(t, opts.columns) + " FROM " + t.name();
  }
  where.render_to(t, params, sql);
  sql += order_clause(t, opts.order_by);
  // SQLite has no OFFSET without a LIMIT. A negative limit means no limit there, so the usual -1
  // with an offset of 20 returns all rows from the 21st on.
  if (opts.offset > 0) {
    sql += " LIMIT ? OFFSET ?";
    params.push_back(limit);
    params.push_back(opts.offset);
  } else if (limit >= 0) {
    sql += " LIMIT ?";
    params.push_back(limit);
  }
  return sql;
}

}  // namespace

std::vector<Json> select(Connection& c, const Table& t, const Where& where,
                         const SelectOptions& opts) {
  Params params;
  std::string sql = select_sql(t, where, opts, opts.limit, params);
  std::vector<Json> rows;
  run_select(c, sql, params, t, selected_columns(t, opts.columns),
             [&](Json&& row) { rows.push_back(std::move(row)); });
  return rows;
}

std::optional<Json> select_one(Connection& c, const Table& t, const Where& where,
                               const SelectOptions& opts) {
  Params params;
  // The limit is fixed at 1 whatever opts.limit says, while the order and the offset from opts
  // still apply.
  std::string sql = select_sql(t, where, opts, 1, params);
  std::optional<Json> out;
  run_select(c, sql, params, t, selected_columns(t, opts.columns), [&](Json&& row) {
    if (!out) out = std::move(row);
  });
  return out;
}

int64_t count(Connection& c, const Table& t, const Where& where) {
  Params params;
  std::string sql = "SELECT COUNT(*) FROM " + t.name() + where.render(t, params);
  auto v = c.query_value(sql, params);
  return v && v->is_number_integer() ? v->get<int64_t>() : 0;
}

// The forms without a connection each use a db() call of their own. Steps that have to succeed or
// fail together need the connection forms inside one transaction, as in write_secret.
int64_t insert(const Table& t, const Json& values) {
  return db().transaction([&](Connection& c) { return insert(c, t, values); });
}
int update(const Table& t, const Json& values, const Where& where) {
  return db().transaction([&](Connection& c) { return update(c, t, values, where); });
}
int remove(const Table& t, const Where& where) {
  return db().transaction([&](Connection& c) { return remove(c, t, where); });
}
std::vector<Json> select(const Table& t, const Where& where, const SelectOptions& opts) {
  return db().read([&](Connection& c) { return select(c, t, where, opts); });
}
std::optional<Json> select_one(const Table& t, const Where& where, const SelectOptions& opts) {
  return db().read([&](Connection& c) { return select_one(c, t, where, opts); });
}
int64_t count(const Table& t, const Where& where) {
  return db().read([&](Connection& c) { return count(c, t, where); });
}

// ---- Schema ----

bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  auto c0 = static_cast<unsigned char>(name[0]);
  // A digit may not come first: "_x1" passes and "2fa" does not. Blanks, quotes and dots are
  // refused, so a name with a schema prefix fails as well.
  if (!std::isalpha(c0) && name[0] != '_') return false;
  for (char ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') return false;
  }
  return true;
}

bool is_safe_type_spec(std::string_view spec) {
  if (is_type_head(spec)) return true;
  // head, blanks, DEFAULT, blanks, value
  std::string upper(spec);
  // Upper-casing keeps the length, so positions found in `upper` are valid in `spec`.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // For "INTEGER NOT NULL DEFAULT 0" the word is found at 17, the head is "INTEGER NOT NULL", and
  // the value starts at 25 with "0". Each occurrence is tried, because the letters may also be
  // part of another word, which the blank checks on both sides rule out.
  for (size_t pos = upper.find("DEFAULT"); pos != std::string::npos;
       pos = upper.find("DEFAULT", pos + 1)) {
    size_t head_end = pos;
    if (head_end == 0 || !is_blank(spec[head_end - 1])) continue;
    while (head_end > 0 && is_blank(spec[head_end - 1])) --head_end;
    size_t value_start = pos + 7;
    if (value_start >= spec.size() || !is_blank(spec[value_start])) continue;
    while (value_start < spec.size() && is_blank(spec[value_start])) ++value_start;
    std::string_view head = spec.substr(0, head_end);
    // The head's letters may end in blanks that belong to it: accept either.
    if ((is_type_head(head) || is_type_head(spec.substr(0, pos))) &&
        is_default_value(spec.substr(value_start)))
      return true;
  }
  return false;
}

bool table_exists(Connection& c, std::string_view table) {
  return c
      .query_value("SELECT name FROM sqlite_master WHERE type='table' AND name=?",
                   {std::string(table)})
      .has_value();
}

std::vector<std::string> column_names(Connection& c, std::string_view table) {
  require_identifier(table, "unsafe table name: ");
  std::vector<std::string> out;
  for (const auto& row : c.query("PRAGMA table_info(" + std::string(table) + ")")) {
    out.push_back(json_str(row, "name"));
  }
  return out;
}

ColumnLookup::ColumnLookup(Connection& c) : c_(c) {
  // Stepping a statement over the schema table checks the file's schema
  // cookie and reads the schema again when another connection changed it;
  // the lookups below see only the schema this connection has read.
  c_.query_value("SELECT 1 FROM sqlite_master LIMIT 0");
}

bool ColumnLookup::has(std::string_view table, std::string_view column) const {
  require_identifier(table, "unsafe table name: ");
  auto* handle = static_cast<sqlite3*>(c_.raw_handle());
  const std::string t(table), col(column);
  // SQLite matches names without regard to case, so "ROWID" has to be recognised here too.
  std::string lower = col;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // SQLite's parsed schema answers for a table without listing its columns.
  // It answers the rowid's names for every rowid table, though, and knows
  // no views: those (and missing tables) go by PRAGMA table_info's list.
  const bool rowid_name = lower == "rowid" || lower == "oid" || lower == "_rowid_";
  // The first call passes no column and only asks whether the table is known. Its failure leads to
  // the list below, while a failure of the second call is a definite no.
  if (!rowid_name &&
      sqlite3_table_column_metadata(handle, nullptr, t.c_str(), nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr) == SQLITE_OK) {
    return sqlite3_table_column_metadata(handle, nullptr, t.c_str(), col.c_str(), nullptr, nullptr,
                                         nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  for (const auto& name : column_names(c_, table))
    if (name == column) return true;
  return false;
}

bool column_exists(Connection& c, std::string_view table, std::string_view column) {
  // Reads the schema state anew for each call; code that checks many columns should keep one
  // ColumnLookup, as auto_add_columns does.
  return ColumnLookup(c).has(table, column);
}

std::vector<std::string> create_all(Connection& c) {
  // The file's tables in one read rather than one query per registered table.
  std::unordered_set<std::string> present;
  for (const auto& row : c.query("SELECT name FROM sqlite_master WHERE type='table'"))
    present.insert(json_str(row, "name"));
  std::vector<std::string> created;
  for (const Table* t : registry().tables()) {
    // A table already in the file is skipped with its indexes, so columns or indexes added to a
    // declaration later do not reach it from here. auto_add_columns and create_index serve that
    // purpose.
    if (present.count(t->name()) > 0) continue;
    c.exec_script(t->create_sql());
    for (const auto& ix : t->all_indexes()) create_index(c, ix);
    created.push_back(t->name());
  }
  // The triggers name their tables, so both steps have to run after the tables exist.
  ensure_record_id_marks(c);
  ensure_name_key_triggers(c);
  return created;
}

void ensure_name_key_triggers(Connection& c) {
  // Copied under the lock so that the SQL below runs without holding it.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> all;
  {
    NameColumns& n = name_columns();
    std::shared_lock lock(n.mu);
    for (const auto& [table, pairs] : n.keys) all.emplace_back(table, pairs);
  }
  std::optional<ColumnLookup> lookup;
  for (const auto& [table, pairs] : all) {
    if (!table_exists(c, table)) continue;
    for (const auto& [source, key] : pairs) {
      if (!lookup) lookup.emplace(c);
      // A table from before one of the columns was added is passed over; a later call makes the
      // trigger once both columns exist.
      if (!lookup->has(table, source) || !lookup->has(table, key)) continue;
      // Registered identifiers only.
      const std::string name = "trg_" + table + "_" + key + "_follows_" + source;
      // Covers statements that change a name without going through update(): when the name differs
      // and the key is unchanged, the key is set to NULL instead of keeping one made for the old
      // name. Its inner UPDATE touches only the key column, so it does not fire this trigger,
      // which watches the name column.
      const std::string sql = "CREATE TRIGGER " + name + " AFTER UPDATE OF " + source + " ON " +
                              table + " WHEN NEW." + source + " IS NOT OLD." + source +
                              " AND NEW." + key + " IS OLD." + key + " BEGIN UPDATE " + table +
                              " SET " + key + " = NULL WHERE rowid = NEW.rowid; END";
      const auto stored = c.query_value(
          "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", {name});
      // SQLite keeps the text of the CREATE statement, so an equal text means the trigger is
      // current and the schema need not be written. A changed definition is dropped and made
      // again.
      if (stored && stored->is_string() && stored->get_ref<const std::string&>() == sql) continue;
      c.exec_script("DROP TRIGGER IF EXISTS " + name);
      c.exec_script(sql);
    }
  }
}

// Holds one row per table with the highest id that was deleted or changed there, which insert()
// reads so that such an id is not given out again.
const Table& record_id_marks_table() {
  static const Table& t = registry().add(Table("record_id_marks")
                                             .col("table_name", Varchar(64)).pk()
                                             .col("high_id", Int).not_null());
  return t;
}

void ensure_record_id_marks(Connection& c) {
  std::vector<const Table*> keeping;
  for (const Table* t : registry().tables())
    if (t->keeps_ids()) keeping.push_back(t);
  if (keeping.empty()) return;
  if (!table_exists(c, "record_id_marks")) {
    c.exec_script(record_id_marks_table().create_sql());
    for (const auto& ix : record_id_marks_table().all_indexes()) create_index(c, ix);
  }
  for (const Table* t : keeping) {
    if (!table_exists(c, t->name())) continue;
    const std::string& n = t->name();  // a registered identifier
    // The mark only rises: at 9, deleting id 5 leaves it at 9 and deleting id 12 moves it to 12.
    // The next insert then takes at least 13, even if the largest id left is 11.
    const std::string keep =
        "INSERT INTO record_id_marks (table_name, high_id) VALUES ('" + n +
        "', OLD.id) ON CONFLICT (table_name) DO UPDATE SET high_id = "
        "max(high_id, excluded.high_id); END";
    // An id can leave a table in two ways, by deletion or by an update of the id itself, so each
    // has its trigger with the same body.
    const std::vector<std::pair<std::string, std::string>> triggers = {
        {"trg_" + n + "_keep_deleted_id",
         "CREATE TRIGGER trg_" + n + "_keep_deleted_id AFTER DELETE ON " + n + " BEGIN " + keep},
        {"trg_" + n + "_keep_changed_id", "CREATE TRIGGER trg_" + n +
                                              "_keep_changed_id AFTER UPDATE OF id ON " + n +
                                              " WHEN OLD.id IS NOT NEW.id BEGIN " + keep},
    };
    for (const auto& [name, sql] : triggers) {
      const auto stored = c.query_value(
          "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", {name});
      if (stored && stored->is_string() && stored->get_ref<const std::string&>() == sql) continue;
      c.exec_script("DROP TRIGGER IF EXISTS " + name);
      c.exec_script(sql);
    }
  }
}

void auto_add_columns(Connection& c, const SchemaAdditions& schema) {
  // One look at the schema for every check: an ALTER below is made on this
  // connection, whose parsed schema it updates.
  std::optional<ColumnLookup> lookup;
  for (const auto& [table, columns] : schema) {
    require_identifier(table, "unsafe table name: ");
    for (const auto& [column, type] : columns) {
      require_identifier(column, "unsafe column name: ");
      // The type goes into the ALTER as text. A refused type throws and ends the whole run, with
      // the columns added before it kept, whereas a database error below skips just one column.
      if (!is_safe_type_spec(type)) throw std::invalid_argument("unsafe type spec: " + type);
      try {
        // An unreadable table counts as one without columns; the ALTER
        // below then fails and is skipped.
        if (!lookup) lookup.emplace(c);
        if (lookup->has(table, column)) continue;
      } catch (const DbError&) {
      }
      try {
        c.exec_script("ALTER TABLE " + table + " ADD COLUMN " + column + " " + type);
      } catch (const DbError&) {
        // A missing table or a refused column: skipped by design.
      }
    }
  }
}

void create_index(Connection& c, const IndexSpec& spec) {
  require_identifier(spec.name, "unsafe index name: ");
  require_identifier(spec.table, "unsafe table name: ");
  if (spec.columns.empty()) throw std::invalid_argument("index without columns: " + spec.name);
  for (const auto& col : spec.columns) require_identifier(col, "unsafe column name: ");
  // IF NOT EXISTS looks at the name alone. An existing index keeps its old columns even if `spec`
  // differs, so a changed definition needs drop_index first or a new name.
  std::string sql = std::string("CREATE ") + (spec.unique ? "UNIQUE " : "") +
                    "INDEX IF NOT EXISTS " + spec.name + " ON " + spec.table + " (" +
                    join_columns(spec.columns) + ")";
  // Makes a partial index. The condition is added as written, without a check like the one the
  // names get above.
  if (!spec.where.empty()) sql += " WHERE " + spec.where;
  c.exec_script(sql);
}

void drop_index(Connection& c, std::string_view name) {
  require_identifier(name, "unsafe index name: ");
  // An index that does not exist is no error, so this can be repeated.
  c.exec_script("DROP INDEX IF EXISTS " + std::string(name));
}

}  // namespace korvana::storage
