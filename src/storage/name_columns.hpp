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

namespace korvana::storage {

class Table;

// Marks `columns` of the registered table `t` as names and returns `t`.
// Throws std::invalid_argument for a column the table does not declare.
const Table& mark_name_columns(const Table& t, std::initializer_list<std::string_view> columns);

// Whether `column` of table `table` was marked as a name.
bool is_name_column(std::string_view table, std::string_view column);

}  // namespace korvana::storage
