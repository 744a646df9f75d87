// A small parent for the tests of children that must not outlive their
// parent: it starts a reader or a conversion the way the program does and
// waits for it, until the test kills it.
//
//   reader_parent read <pdf> [n]                    OCR of every page, n at once
//   reader_parent convert <converter> <docx> <dir>  one Word conversion
//   reader_parent peak <MB> <s> <input|-> <command...>
//       one reader under those limits, input from a file; prints its status
//       (0 answered, 1 refused, 2 failed) and its peak resident kB. Run
//       from this small process, the peak is the reader's own.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "src/core/reader_process.hpp"
#include "src/storage/docx_convert.hpp"

int main(int argc, char** argv) {
  using namespace korvana;
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::chrono::seconds long_time(600);
  if (mode == "read" && (argc == 3 || argc == 4)) {
    const int n = argc == 4 ? std::stoi(argv[3]) : 1;
    std::vector<std::thread> readers;
    for (int i = 0; i < n; ++i)
      readers.emplace_back([&] {
        core::ReaderLimits limits;
        limits.time = long_time;
        const auto r =
            core::run_reader({"pdf-ocr", argv[2], "200", "60", "2900", "0"}, "", limits);
        std::printf("%s\n", r.message.c_str());
      });
    for (auto& t : readers) t.join();
    return 0;
  }
  if (mode == "convert" && argc == 5) {
    // In its jail, which shows the converter's folder (its notes go there).
    storage::set_soffice_jail_folder_for_tests(std::filesystem::path(argv[2]).parent_path());
    storage::set_soffice_program_for_tests(argv[2]);
    storage::soffice_convert(argv[3], argv[4], long_time);
    return 0;
  }
  if (mode == "peak" && argc >= 6) {
    core::ReaderLimits limits;
    limits.memory_bytes = std::stoull(argv[2]) << 20;
    limits.time = std::chrono::seconds(std::stoll(argv[3]));
    std::string input;
    if (std::string(argv[4]) != "-") {
      std::ifstream in(argv[4], std::ios::binary);
      input.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto r = core::run_reader(std::vector<std::string>(argv + 5, argv + argc), input, limits);
    std::printf("%d %ld %s\n", static_cast<int>(r.status), r.peak_rss_kb, r.message.c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: reader_parent read <pdf> | convert <converter> <docx> <dir> | peak ...\n");
  return 2;
}
