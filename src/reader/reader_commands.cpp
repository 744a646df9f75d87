/*
 * Chooses a command family by the first argument and holds the answer helpers the families share.
 * `refuse` and `unreadable` drop unsent frames first, so their reason is the one frame left in
 * `out`.
 */
#include "src/reader/reader_commands.hpp"

#include <stdexcept>

#include "src/core/reader_process.hpp"

namespace korvana::reader {

int refuse(std::string& out, const std::string& why) {
  out.clear();
  core::put_frame(out, why);
  return core::kReaderExitRefused;
}

int unreadable(std::string& out, const std::string& why) {
  out.clear();
  core::put_frame(out, why);
  return core::kReaderExitUnreadable;
}

void send_answered(std::string& out) {
  core::write_answer(out);
  out.clear();
}

int run_command(const std::vector<std::string>& args, const std::string& input, std::string& out) {
  if (args.empty()) throw std::invalid_argument("no command");
  const std::string& cmd = args[0];
  // `rfind` from position 0 can match only at the start, so this is a prefix test: `pdf-text`
  // passes, `x-pdf-text` does not.
  if (cmd.rfind("pdf-", 0) == 0) return pdf_command(args, out);
  if (cmd.rfind("ocr-", 0) == 0) return ocr_command(args, input, out);
  if (cmd == "mime") return mime_command(args, input, out);
  throw std::invalid_argument("unknown command " + cmd);
}

}  // namespace korvana::reader
