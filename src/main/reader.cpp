// ai-korvana-reader: reads one outside document for the program, under the
// limits the program gives it (src/core/reader_process.hpp), and answers
// with frames on standard output.
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "src/core/reader_process.hpp"
#include "src/reader/reader_commands.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out;
  int status = 1;
  try {
    korvana::core::apply_reader_limits(args);
    std::string input;
    if (!args.empty() && (args[0] == "mime" || args[0] == "ocr-png"))
      input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    status = korvana::reader::run_command(args, input, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    status = korvana::reader::refuse(out, "memory limit reached");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) return 1;
  return std::fflush(stdout) == 0 ? status : 1;
}
