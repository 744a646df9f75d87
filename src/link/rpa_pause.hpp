// The client-wide RPA pause: a flag with an end time in the file
// "rpa_pause.flag" in ~/.ai-korvana (whatever the user data root), so it
// also survives a restart. Every call reads the file afresh; nothing is
// cached, so all threads and a restarted process see the same state. The
// file is written whole; a missing, unreadable or malformed file (or one
// without `paused_until`) means no pause holds.
//
//   if (link::is_paused()) return skipped("rpa_paused");
//   link::pause(300, "账号异常");   // raises the pause and alerts HR
//   link::resume();                  // HR's resume, relayed by the server
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/json.hpp"

namespace korvana::link {

inline constexpr int kDefaultPauseSeconds = 300;

// The flag file's path.
std::filesystem::path rpa_pause_flag_path();

// True while the current time is before `paused_until`.
bool is_paused();

// Nothing when not paused; else {paused_until, remaining_seconds (whole,
// rounded down), reason ("" when absent), triggered_at (null when absent)}.
std::optional<Json> pause_info();

// Starts or extends the pause: the end becomes the later of the current end
// and now + `seconds` (a pause never shortens a running one); reason and
// trigger time are replaced. A write failure is logged and the call goes
// on. Always pushes the "RPA 已暂停 {seconds}s" warning alert.
void pause(int seconds = kDefaultPauseSeconds, std::string_view reason = "");

// Removes the flag file: true when one existed and was removed (also when
// the pause had already run out), with the "RPA 已恢复" info alert; false
// without a file or when the removal failed.
bool resume();

// The first risk keyword (in list order) found in a site dialog's text, as
// is or ASCII case-insensitively; nothing for an empty text or no hit.
std::optional<std::string> check_risk_in_message(std::string_view text);

}  // namespace korvana::link
