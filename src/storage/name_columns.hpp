// Columns that hold names: a person's, a company's, a job's title, an
// uploaded file's. Whatever writes one through insert or update (table.hpp)
// stores core::clean_name of its text: no control or format characters
// (bidirectional overrides, zero-width characters, ...), no blanks at the
// ends. Rows stored before are read as they are.
//
//   const Table& teams_table() {
//     static const Table& t = mark_name_columns(registry().add(Table("teams")...), {"name"});
//     return t;
//   }
#pragma once
#include <initializer_list>
#include <string_view>
#include <utility>

namespace korvana::storage {

class Table;

// Marks `columns` of the registered table `t` as names and returns `t`.
// Throws std::invalid_argument for a column the table does not declare.
const Table& mark_name_columns(const Table& t, std::initializer_list<std::string_view> columns);

// Marks, for each pair, the second column of the registered table `t` as
// the search key of the first, a name column: whatever writes the name
// through insert or update stores core::name_search_key of its stored text
// in the key, in the same statement (an insert without the name, the key
// of ""). A key a writer hands in is never stored. Returns `t`; throws
// std::invalid_argument for a column the table does not declare.
//
//   mark_name_key_columns(candidates, {{"name", "name_key"}, {"real_name", "real_name_key"}});
const Table& mark_name_key_columns(
    const Table& t, std::initializer_list<std::pair<std::string_view, std::string_view>> keys);

// Whether `column` of table `table` was marked as a name.
bool is_name_column(std::string_view table, std::string_view column);

}  // namespace korvana::storage
