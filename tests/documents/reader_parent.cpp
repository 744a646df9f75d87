// A small parent for the tests of children that must not outlive their
// parent: it starts a reader or a conversion the way the program does and
// waits for it, until the test kills it.
//
//   reader_parent read <pdf>                        OCR of every page
//   reader_parent convert <converter> <docx> <dir>  one Word conversion
#include <chrono>
#include <cstdio>
#include <string>

#include "src/core/reader_process.hpp"
#include "src/storage/docx_convert.hpp"

int main(int argc, char** argv) {
  using namespace korvana;
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::chrono::seconds long_time(600);
  if (mode == "read" && argc == 3) {
    core::ReaderLimits limits;
    limits.time = long_time;
    const auto r = core::run_reader({"pdf-ocr", argv[2], "200", "60", "2900", "0"}, "", limits);
    std::printf("%s\n", r.message.c_str());
    return 0;
  }
  if (mode == "convert" && argc == 5) {
    storage::set_soffice_isolation_for_tests(false);
    storage::set_soffice_program_for_tests(argv[2]);
    storage::soffice_convert(argv[3], argv[4], long_time);
    return 0;
  }
  std::fprintf(stderr, "usage: reader_parent read <pdf> | convert <converter> <docx> <dir>\n");
  return 2;
}
