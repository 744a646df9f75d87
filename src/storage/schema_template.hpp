// A new data root starts from an empty copy of the schema instead of
// running several hundred CREATE statements. The copy is made by the
// program itself when it is built (`--write-schema-template`), lies beside
// the executable, and carries the build id of the executable that made it:
// a copy from any other build is ignored and the tables are created as
// usual, so the copy can never drift from the declarations.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace korvana::storage {

// The template's file name beside the executable; its identity file has
// ".id" appended.
inline constexpr const char* kSchemaTemplateName = "schema_template.db";

// The GNU build id of the running executable, as lower-case hex; empty
// when the executable carries none.
std::string own_build_id();

// The identity a template made for `mode` by this build carries.
std::string schema_template_identity(std::string_view build_id, std::string_view mode);

// Where the running executable keeps its template.
std::filesystem::path schema_template_path();

// When `db_file` does not exist yet and `tmpl` carries `identity`, places a
// copy of `tmpl` at `db_file` (mode 0600, written in full and synced before
// it appears under its name). Returns whether it did. Any other case, and
// any failure, leaves `db_file` untouched and returns false.
bool seed_from_template(const std::filesystem::path& db_file, const std::filesystem::path& tmpl,
                        std::string_view identity);

// Turns the migrated database `db_file` (whose connections are all idle)
// into a template at `out`: every row removed (AUTOINCREMENT counters
// included), compacted, in WAL mode, with `identity` written beside it.
// Throws on failure and leaves no half-written template behind.
void write_schema_template(const std::filesystem::path& db_file,
                           const std::filesystem::path& out, std::string_view identity);

}  // namespace korvana::storage
