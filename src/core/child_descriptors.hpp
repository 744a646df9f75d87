// Child processes get only the descriptors they are given: standard input,
// output and error (often our pipes, set up first). Everything else the
// program holds (the listening socket, client connections, database files)
// is closed in the child before it runs, so a child that outlives the
// program never keeps its port or files.
//
//   posix_spawn_file_actions_adddup2(&actions, pipe_write, STDOUT_FILENO);
//   core::add_close_inherited(&actions);   // last of the file actions
//
//   if (::fork() == 0) { ::dup2(fd, 1); core::close_inherited_from(3); ::execve(...); }
//
// A child that reads documents from outside (a reader, the Word converter,
// the probes that check what the converter can be given) is started by
// spawn_document_child, with an environment made from a list: what finds
// programs, locale, time zone and the readers' own settings; the server's
// keys, passwords and any other variable stay out.
//
//   int rc = core::spawn_document_child(&pid, argv, &actions, &attr, core::DocumentChild::kReader,
//                                      {{"OMP_THREAD_LIMIT", "1"}});
#pragma once
#include <spawn.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvana::core {

// Adds to `actions`, after those already added, the closing of every
// descriptor above 2. Returns 0 or the error posix_spawn would report.
int add_close_inherited(posix_spawn_file_actions_t* actions);

// In a forked child before exec (async-signal-safe): closes every
// descriptor from `first` on.
void close_inherited_from(int first) noexcept;

// What a document child is: a reader (PDF text, page drawing, OCR, MIME),
// or the Word converter and its jail (which also gets LibreOffice's SAL_*
// and fontconfig's FONTCONFIG_* settings).
enum class DocumentChild { kReader, kConverter };

// Whether the program's variable `key` reaches a child of `kind`: PATH,
// LANG, LANGUAGE, LC_*, TZ, TESSDATA_PREFIX, OMP_THREAD_LIMIT,
// MALLOC_ARENA_MAX and the sanitizers' *SAN_OPTIONS; for the converter also
// SAL_* and FONTCONFIG_*. Nothing else.
bool document_child_passes(DocumentChild kind, std::string_view key);

// The environment ("KEY=value" entries) of a child of `kind`: the listed
// variables of the program's environment (read through korvana::env), then
// `set`, each replacing a listed one of the same name.
std::vector<std::string> document_child_environment(
    DocumentChild kind, const std::vector<std::pair<std::string, std::string>>& set = {});

// Starts `argv` (an absolute program, then its arguments) with `actions`
// and `attr` (either may be null) and document_child_environment(kind,
// set). Returns 0 with `*pid` set, or posix_spawn's error.
int spawn_document_child(pid_t* pid, const std::vector<std::string>& argv,
                         const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                         DocumentChild kind,
                         const std::vector<std::pair<std::string, std::string>>& set = {});

}  // namespace korvana::core
