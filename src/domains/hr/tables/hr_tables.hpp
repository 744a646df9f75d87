// The HR table set: the 29 recruiting tables as one registration unit.
#pragma once
#include <string>
#include <vector>

#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"

namespace korvana::domains::hr {

// Registers every HR table with the table registry (idempotent).
void register_hr_tables();

// Adds register_hr_tables as the "hr" table module, so that init_db creates
// the HR tables (idempotent).
void install_hr_table_module();

// The names of the HR tables, in registration order.
std::vector<std::string> hr_table_names();

}  // namespace korvana::domains::hr
