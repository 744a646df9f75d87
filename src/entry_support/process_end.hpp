// The end of the program's process.
#pragma once

namespace korvana::entry_support {

// Flushes the logs and the standard streams, then ends the process with
// `status` at once. The daemon threads (the scheduler, its watchdog, the
// event pusher, the account lock's heartbeat) end with the process: no
// static object is destroyed while one of them may still use it, and no
// thread of theirs is joined.
[[noreturn]] void end_process(int status);

}  // namespace korvana::entry_support
