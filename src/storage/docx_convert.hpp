// Word resumes (DOC, DOCX) in storage converted once to PDF with
// LibreOffice's `soffice` (run directly, no shell, absolute paths, its own
// throw-away profile, 120 s limit), stored next to the source.
//
//   if (is_docx_uri(uri)) pdf = to_pdf_uri(uri, tenant);   // nothing on failure
#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::storage {

// A storage address whose part before any "?" ends in ".doc"/".docx".
bool is_docx_uri(std::string_view uri);
// The address with its final ".doc"/".docx" (any case, at the very end)
// replaced by ".pdf"; unchanged when it has none there.
std::string converted_uri(std::string_view docx_uri);

// The PDF's storage address: the stored one when it already exists, else
// the upload of a fresh conversion. Nothing (with a warning) when the
// address is no Word storage address, has no derived address, or any step
// fails; both temporary folders are always removed. A conversion ended by
// a bound (time, CPU, memory) is remembered per address: later calls give
// nothing at once. Any other failure is tried again at the next call.
// Throws core::Overloaded when no converter slot is free in time.
std::optional<std::string> to_pdf_uri(const std::string& docx_uri, const std::string& tenant_id);

// Converts a local file into `out_dir` with `soffice`; the PDF's path, or
// nothing (with a warning naming the exit code and the start of the error
// output) on failure or when `limit` passes. The converter runs only in a
// jail: user, network, mount and PID namespaces of its own and a file
// system of its own (the system's files read-only, its input, profile and
// output, nothing else: ai-korvana-reader --jail). Where the jail cannot be
// made no Word file is converted (nothing, logged) and the preview offers
// the Word file. It runs under the reader rules: one of the shared reader
// slots (kind "soffice"), taken before any byte of the document is parsed,
// an address-space and a CPU limit; a .docx always from the cleaned copy
// (docx_convert_stripped: only what is known to be inert), a legacy .doc,
// which cannot be cleaned, as it is. Its home and temporary files are in a
// folder removed after the run; it ends with this process (ai-korvana-reader
// --guard-group). `bound_hit`: set when a bound ended the run: a signal of a
// limit, the time limit, or an exit with an error after a refused
// allocation or 90 % of the CPU limit.
std::optional<std::filesystem::path> soffice_convert(const std::filesystem::path& source,
                                                     const std::filesystem::path& out_dir,
                                                     std::chrono::seconds limit,
                                                     bool* bound_hit = nullptr);

// Whether a run that exited with an error was ended by a bound all the
// same, and is to be remembered like one: its error output names a refused
// allocation ("std::bad_alloc"), or it spent 90 % of its CPU limit.
bool conversion_hit_bound(std::string_view error_output, double cpu_seconds,
                          std::chrono::seconds limit);

// Test seams: the converter program (absolute path; "" restores
// /usr/bin/soffice; either way the remembered refusals are forgotten) and
// its time limit (0 restores 120 s).
void set_soffice_program_for_tests(std::string program);
void set_soffice_limit_for_tests(std::chrono::seconds limit);
// Test seam: whether namespaces can be made (nothing: ask the system).
void set_soffice_isolation_for_tests(std::optional<bool> can);
// Test seam: one more writable folder in the converter's own file system,
// for a stand-in converter's notes ("" none).
void set_soffice_jail_folder_for_tests(std::filesystem::path folder);

}  // namespace korvana::storage
