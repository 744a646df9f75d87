// The commands of the reader executable. Each reads its input (a file path
// in `args`, or standard input), answers with frames appended to `out` and
// returns the exit status: 0, core::kReaderExitRefused (one frame: the bound
// that refused the input), core::kReaderExitUnreadable (one frame: why the
// input is no readable document) or 1 (the error on standard error).
//
//   pdf-text <path> <max pages>                 total pages, then each page's text
//   pdf-render <path> <dpi> <max pages> <max page sq in>   total, then PNG per page
//   pdf-ocr <path> <dpi> <max pages> <max page sq in>      total, then rows per page
//                                               (each sent as soon as read)
//   ocr-png (PNG on stdin) <max pixels>         rows
//   ocr-file <path> <max pixels>                rows
//   mime (message on stdin) <max depth> <max parts>        7 frames per leaf part
//
// Rows: one frame per row holding the frames text, score, x1, y1, x2, y2.
#pragma once
#include <string>
#include <vector>

namespace korvana::reader {

int run_command(const std::vector<std::string>& args, const std::string& input, std::string& out);

// The command families (one file each).
int pdf_command(const std::vector<std::string>& args, std::string& out);
int ocr_command(const std::vector<std::string>& args, const std::string& input, std::string& out);
int mime_command(const std::vector<std::string>& args, const std::string& input, std::string& out);

// A refusal: the bound's text as the one frame (after whatever was sent).
int refuse(std::string& out, const std::string& why);

// An input that is no readable document: `why` as the one frame.
int unreadable(std::string& out, const std::string& why);

// Sends the frames in `out` now and empties it: a command that answers
// page by page, so a limit that ends it leaves the pages read.
void send_answered(std::string& out);

}  // namespace korvana::reader
