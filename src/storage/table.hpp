// The table registry and the table layer.
//
// Each table is declared once, in code, and registered with the process-wide
// registry; creation, the added columns of older files and row mapping all
// read the declaration:
//
//   const Table& users_table() {
//     static const Table& t = registry().add(
//         Table("users")
//             .col("id", Int).pk()
//             .col("company_id", Varchar(32)).not_null().index()
//             .col("phone", Varchar(20)).unique()
//             .col("role", Varchar(16)).default_value("hr").index()
//             .col("created_at", DateTime).default_now());
//     return t;
//   }
//
// Declare tables in accessor functions like this one (registration on first
// call, no static-initialisation order issue) and call the accessors from
// the module's `register_..._tables()` function.
//
// Rows are Json objects keyed by column name. Writes through this layer
// apply insert defaults (values, "now", the tenant default "default") and
// refresh "now, on update" columns. Stored forms: DATETIME as naive UTC text
// "YYYY-MM-DD HH:MM:SS.ffffff", BOOLEAN as 0/1, JSON columns as stored JSON
// text. Reads give booleans as bool, JSON columns parsed (text that does not
// parse reads as the empty value of the column's shape), DATETIME as the
// stored text (`to_api_row` turns them into ISO text).
//
// SQL text is built only from registered identifiers and code constants;
// every value is bound. A column name that the table does not declare is
// refused with std::invalid_argument.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/core/json.hpp"
#include "src/storage/db.hpp"

namespace korvana::storage {

// ---- Column types ----

enum class Kind {
  kInteger,
  kText,
  kFloat,
  kBoolean,
  kDateTime,
  kDate,
  kBlob,
  kJsonObject,
  kJsonList
};

struct ColumnType {
  Kind kind;
  int width = 0;              // VARCHAR(width); 0 for none
  const char* sql = nullptr;  // declared type text; null: derived from kind
};

inline constexpr ColumnType Int{Kind::kInteger};
inline constexpr ColumnType Text{Kind::kText, 0, "TEXT"};
inline constexpr ColumnType Float{Kind::kFloat};
inline constexpr ColumnType Bool{Kind::kBoolean};
inline constexpr ColumnType DateTime{Kind::kDateTime};
inline constexpr ColumnType Date{Kind::kDate};  // "YYYY-MM-DD" text
inline constexpr ColumnType Blob{Kind::kBlob};
// JSON text columns (declared TEXT), read defensively as an object / a list.
inline constexpr ColumnType JsonObject{Kind::kJsonObject};
inline constexpr ColumnType JsonList{Kind::kJsonList};
// VARCHAR(width) (VARCHAR without a width when 0).
constexpr ColumnType Varchar(int width = 0) {
  return width > 0 ? ColumnType{Kind::kText, width, nullptr}
                   : ColumnType{Kind::kText, 0, "VARCHAR"};
}

enum class DefaultKind { kNone, kValue, kNow };

struct Column {
  std::string name;
  ColumnType type;
  bool primary_key = false;
  bool autoincrement = false;  // INTEGER key assigned by the database
  bool nullable = true;
  bool unique = false;   // unique index "ix_<table>_<column>"
  bool indexed = false;  // index "ix_<table>_<column>"
  DefaultKind default_kind = DefaultKind::kNone;
  Json default_value;  // for kValue
  bool on_update_now = false;
  std::string sql_default;  // optional DEFAULT clause of the declaration (code constant)

  std::string type_sql() const;  // "INTEGER", "VARCHAR(32)", "TEXT", ...
};

// An index the column flags cannot express: several columns, a partial
// WHERE clause (a code constant), or both.
struct IndexSpec {
  std::string name;
  std::string table;
  std::vector<std::string> columns;
  bool unique = false;
  std::string where;  // SQL condition without "WHERE"; empty for none
};

class Table {
 public:
  explicit Table(std::string name);

  // Starts a column; the modifiers below apply to the last column started.
  Table& col(std::string name, ColumnType type);
  Table& pk();  // part of the primary key (several: a composite key); NOT NULL
  Table& autoinc();
  Table& not_null();
  Table& unique();
  Table& index();
  Table& default_value(Json value);
  Table& default_now();
  // Insert default now and refreshed at every update through this layer.
  Table& on_update_now();
  // A DEFAULT clause in the CREATE TABLE text (for raw SQL writers).
  Table& sql_default(std::string clause);
  // The shared tenant column: tenant_id VARCHAR(32) NOT NULL, default
  // "default", indexed.
  Table& tenant();
  // The table's ids are never given again: a row inserted without an id
  // gets one above every id the table ever held, so an address naming a
  // removed row never reaches a later one. The table needs an INTEGER
  // primary key "id". The mark is kept by the file itself (see
  // record_id_marks_table), whoever deletes.
  Table& keep_ids();

  // UNIQUE (cols) table constraint named `name`.
  Table& unique_constraint(std::string name, std::vector<std::string> columns);
  // An extra index created with the table (multi-column or partial).
  Table& add_index(std::string name, std::vector<std::string> columns, bool unique = false,
                   std::string where = "");

  const std::string& name() const { return name_; }
  const std::vector<Column>& columns() const { return columns_; }
  const Column* find(std::string_view column) const;
  // The column, or std::invalid_argument naming table and column.
  const Column& column(std::string_view column) const;
  bool has(std::string_view column) const { return find(column) != nullptr; }
  bool is_tenant_owned() const { return has("tenant_id"); }
  bool keeps_ids() const { return keeps_ids_; }
  const std::vector<std::pair<std::string, std::vector<std::string>>>& unique_constraints() const {
    return uniques_;
  }
  const std::vector<IndexSpec>& indexes() const { return indexes_; }

  std::string create_sql() const;
  // "SELECT <every column> FROM <table>", built once at registration.
  const std::string& select_all_sql() const { return select_all_sql_; }
  // Single-column indexes, then the extra indexes.
  std::vector<IndexSpec> all_indexes() const;

 private:
  Column& last();
  std::string name_;
  std::vector<Column> columns_;
  std::unordered_map<std::string, size_t> by_name_;
  std::vector<std::pair<std::string, std::vector<std::string>>> uniques_;
  std::vector<IndexSpec> indexes_;
  std::string select_all_sql_;
  bool keeps_ids_ = false;
  friend class Registry;
};

// The process-wide table registry. Thread-safe; references to registered
// tables stay valid for the process.
class Registry {
 public:
  // Registers `table` (a second table of the same name replaces nothing and
  // gives the first one back). Throws std::invalid_argument, registering
  // nothing, when two of its indexes share a name or one of them has the
  // name of an index of a registered table.
  const Table& add(Table table);
  const Table* find(std::string_view name) const;
  // The table, or std::invalid_argument.
  const Table& get(std::string_view name) const;
  std::vector<const Table*> tables() const;

  // Registration functions of table modules (products, HR) that init_db
  // runs before creating tables. Adding the same name twice keeps one.
  void add_module(std::string name, std::function<void()> register_tables);
  std::vector<std::pair<std::string, std::function<void()>>> modules() const;

 private:
  struct State;
  State& state() const;
};

Registry& registry();

// ---- Conditions ----

// A WHERE clause over columns of one table: conditions joined by AND.
// Column names are checked against the table when the statement is built.
class Where {
 public:
  Where() = default;
  // A null value means IS NULL.
  Where& eq(std::string column, Json value);
  // Equality checked on the rows the other conditions find, never used to
  // choose an index ("+column = ?"): a keyed read adds its company this way
  // so that SQLite searches by the key instead of walking the company's
  // whole index. Text and integer values only.
  Where& eq_filter(std::string column, Json value);
  Where& ne(std::string column, Json value);  // null: IS NOT NULL
  Where& lt(std::string column, Json value);
  Where& le(std::string column, Json value);
  Where& gt(std::string column, Json value);
  Where& ge(std::string column, Json value);
  Where& in(std::string column, std::vector<Json> values);  // empty list: matches nothing
  Where& not_in(std::string column, std::vector<Json> values);
  Where& is_null(std::string column);
  Where& not_null(std::string column);
  Where& like(std::string column, Json pattern);
  // A code-constant SQL condition with "?" placeholders, wrapped in
  // parentheses. Never build `sql` from input.
  Where& raw(std::string sql, std::vector<Json> params = {});

  bool empty() const { return parts_.empty(); }
  // " WHERE ..." (empty when no condition); appends the parameters.
  std::string render(const Table& table, Params& params) const;
  // The same, appended to `sql`.
  void render_to(const Table& table, Params& params, std::string& sql) const;

 private:
  struct Part {
    std::string column;  // empty for raw
    std::string op;      // "=", "IN", "IS NULL", "RAW", ...
    std::vector<Json> values;
    std::string sql;
  };
  std::vector<Part> parts_;
};

struct SelectOptions {
  // Column list to read; empty: all declared columns.
  std::vector<std::string> columns{};
  // "col", "col DESC", "col ASC, other DESC": registered columns only.
  std::string order_by{};
  int64_t limit = -1;
  int64_t offset = 0;
};

// Whether a search by `column` alone can use an index: the column is the
// first of the primary key, unique, indexed, or leads a full (not partial)
// extra index or unique constraint.
bool leads_index(const Table& t, std::string_view column);

// The conditions of a keyed batch read: `key` among `keys`, within the
// company when `tenant_id` is given. When the key leads an index of its own
// the company is a filter (`eq_filter`), so the read costs what its keys
// cost however large the company is.
Where keyed_where(const Table& t, const std::string& key, std::vector<Json> keys,
                  const std::optional<std::string>& tenant_id);

// ---- Operations on a connection ----

// Applies defaults and the stored forms; returns the new row id.
int64_t insert(Connection& c, const Table& t, const Json& values);
// Sets `values` (plus "on update" columns not given) on matching rows;
// returns the rows changed. A conditional update is one call whose Where
// carries the condition; a result of 0 means the condition did not hold.
int update(Connection& c, const Table& t, const Json& values, const Where& where);
int remove(Connection& c, const Table& t, const Where& where);
std::vector<Json> select(Connection& c, const Table& t, const Where& where = {},
                         const SelectOptions& opts = {});
std::optional<Json> select_one(Connection& c, const Table& t, const Where& where = {},
                               const SelectOptions& opts = {});
int64_t count(Connection& c, const Table& t, const Where& where = {});

// The same on the main database (`db()`): reads through `read`, writes in
// their own transaction (or the thread's open one).
int64_t insert(const Table& t, const Json& values);
int update(const Table& t, const Json& values, const Where& where);
int remove(const Table& t, const Where& where);
std::vector<Json> select(const Table& t, const Where& where = {}, const SelectOptions& opts = {});
std::optional<Json> select_one(const Table& t, const Where& where = {},
                               const SelectOptions& opts = {});
int64_t count(const Table& t, const Where& where = {});

// ---- Row mapping ----

// A raw row (as Connection::query returns it) in the table's read forms.
// Keys that are not columns pass through unchanged.
Json map_row(const Table& t, Json raw);
// A value in the stored form of `col` (for raw SQL writers).
Json to_stored(const Column& col, const Json& value);
// The row with DATETIME columns as ISO text (null stays null).
Json to_api_row(const Table& t, Json row);
// Stored datetime text as ISO text; text that does not parse is returned
// unchanged, null stays null.
Json iso_from_stored(const Json& stored);
// Any parseable time text (stored or ISO, offset converted to UTC) as
// stored text; other values unchanged.
Json stored_from_text(const Json& text);
// Reads JSON text defensively: the parsed value when it has the expected
// shape, else the empty value of that shape.
Json parse_json_object(const Json& text);
Json parse_json_list(const Json& text);

// ---- Schema ----

// A letter or "_" followed by letters, digits or "_".
bool is_identifier(std::string_view name);
// Letters and blanks, optional "(digits,commas)", optional
// "DEFAULT <word characters, quotes, dots, hyphens>"; case-insensitive.
bool is_safe_type_spec(std::string_view spec);

bool table_exists(Connection& c, std::string_view table);
// Column names from the table-info pragma (empty for a missing table).
std::vector<std::string> column_names(Connection& c, std::string_view table);
bool column_exists(Connection& c, std::string_view table, std::string_view column);

// Answers many column questions from one look at the file's schema: the
// constructor brings the connection's parsed schema up to date (once), and
// `has` then asks it with no statement of its own. A schema changed by
// another connection after the construction is not seen; a caller that acts
// on an answer checks again inside its write transaction.
class ColumnLookup {
 public:
  explicit ColumnLookup(Connection& c);
  bool has(std::string_view table, std::string_view column) const;

 private:
  Connection& c_;
};

// The highest id each keep_ids() table has given up (deleted, or changed
// to another id): one row per table. Triggers of the file keep it, so a
// row removed by any program (the operator's sqlite3 included) counts;
// insert gives such a table's new row max(highest id held, mark) + 1.
const Table& record_id_marks_table();
// The triggers that keep record_id_marks for every registered keep_ids()
// table present in the file; a trigger whose text changed is made anew.
// Safe to run any number of times (create_all runs it).
void ensure_record_id_marks(Connection& c);

// The triggers that keep a name's search key (mark_name_key_columns) from
// outliving its name: a statement that changes the name without writing
// its key (the operator's sqlite3, another program) clears the key, and
// the row is folded as read until the key is filled again. Installed for
// every registered key pair whose table and columns the file has; a
// trigger whose text changed is made anew. Safe to run any number of
// times (create_all runs it; run it again after columns are added).
void ensure_name_key_triggers(Connection& c);

// Creates every registered table that does not exist yet, with its indexes
// and constraints; existing tables are not altered. Returns the names of
// the tables created. Ends with ensure_record_id_marks and
// ensure_name_key_triggers.
std::vector<std::string> create_all(Connection& c);

using ColumnList = std::vector<std::pair<std::string, std::string>>;      // column, type text
using SchemaAdditions = std::vector<std::pair<std::string, ColumnList>>;  // table, columns

// Adds each missing column with "ALTER TABLE t ADD COLUMN c <type>", each in
// its own statement. Identifier and type checks throw std::invalid_argument
// ("unsafe table name: x", "unsafe column name: x", "unsafe type spec: x")
// before any statement for that entry; a failing statement (a missing table
// among them) is skipped silently. Existing columns are never compared.
void auto_add_columns(Connection& c, const SchemaAdditions& schema);

// The index hook: "CREATE [UNIQUE] INDEX IF NOT EXISTS ..." for `spec`
// (identifiers checked; `where` is a code constant). Errors are thrown.
void create_index(Connection& c, const IndexSpec& spec);
void drop_index(Connection& c, std::string_view name);  // IF EXISTS

}  // namespace korvana::storage
