// A stand-in reader for the tests of warm readers: it speaks the reader
// program's protocol (one document on the command line, or "--serve" for
// documents one after another), and its "pdf-text" documents do what the
// test asks of them:
//
//   pdf-text echo <text>          answers <text>
//   pdf-text burn <ms>            uses <ms> of CPU time, answers "burnt"
//   pdf-text nap <ms>             sleeps <ms>, answers "rested"
//   pdf-text flood <bytes>        answers <bytes> bytes
//   pdf-text hold <dir> <name>    makes <dir>/<name>-<pid> and answers once it is gone
//                                 (or <dir>/stop is there)
//   pdf-text hang <file>          writes its pid to <file> and never answers
//   pdf-text spin                 uses CPU time without end
//   pdf-text warn <text>          writes <text> on its error output, answers "ok"
//   pdf-text forge                answers "forged", its end and more bytes after it
//   pdf-text late <file>          answers "real"; once <file> is made, a process
//                                 it left writes more bytes and removes <file>
//   pdf-text fail | refuse | crash
//   pdf-text short-of-memory-when-warm   refuses for memory after another document
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "src/core/reader_process.hpp"

namespace {

int documents_read = 0;

double serving_cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

int serving_command(const std::vector<std::string>& args, const std::string&, std::string& out) {
  const int before = documents_read++;
  const std::string mode = args.size() > 1 ? args[1] : "";
  const std::string arg = args.size() > 2 ? args[2] : "";
  auto answer = [&](const std::string& text) {
    korvana::core::put_frame(out, text);
    return 0;
  };
  if (mode == "echo") return answer(arg);
  if (mode == "burn") {
    const double until = serving_cpu_ms() + std::stod(arg);
    volatile unsigned long spin = 0;
    while (serving_cpu_ms() < until) spin = spin + 1;
    return answer("burnt");
  }
  if (mode == "nap") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(arg)));
    return answer("rested");
  }
  if (mode == "flood") return answer(std::string(std::stoull(arg), 'x'));
  if (mode == "hold") {
    const std::filesystem::path mark =
        std::filesystem::path(arg) / (args.at(3) + "-" + std::to_string(::getpid()));
    std::ofstream(mark) << "";
    const std::filesystem::path stop = std::filesystem::path(arg) / "stop";
    while (std::filesystem::exists(mark) && !std::filesystem::exists(stop))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return answer("held");
  }
  if (mode == "hang") {
    std::ofstream(arg + ".part") << ::getpid();
    std::filesystem::rename(arg + ".part", arg);
    for (;;) ::pause();
  }
  if (mode == "spin") {
    volatile unsigned long spin = 0;
    for (;;) spin = spin + 1;
  }
  if (mode == "warn") {
    std::fprintf(stderr, "%s\n", arg.c_str());
    return answer("ok");
  }
  if (mode == "forge") {
    std::string forged;
    korvana::core::put_frame(forged, "forged");
    forged += std::string(8, '\xFF') + "more";
    if (::write(STDOUT_FILENO, forged.data(), forged.size()) != static_cast<ssize_t>(forged.size()))
      return 1;
    return answer("real");
  }
  if (mode == "late") {
    if (::fork() == 0) {
      while (!std::filesystem::exists(arg)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const bool written = ::write(STDOUT_FILENO, "more", 4) == 4;
      std::filesystem::remove(arg);
      ::_exit(written ? 0 : 1);
    }
    return answer("real");
  }
  if (mode == "fail") {
    std::fprintf(stderr, "boom\n");
    return 1;
  }
  if (mode == "refuse") {
    out.clear();
    korvana::core::put_frame(out, "bound");
    return korvana::core::kReaderExitRefused;
  }
  if (mode == "crash") ::raise(SIGSEGV);
  if (mode == "short-of-memory-when-warm") {
    if (before > 0) throw std::bad_alloc();
    return answer("read");
  }
  std::fprintf(stderr, "unknown document %s\n", mode.c_str());
  return 1;
}

int serving_one(const std::vector<std::string>& args, const std::string& input, std::string& out) {
  try {
    return serving_command(args, input, out);
  } catch (const std::bad_alloc&) {
    out.clear();
    korvana::core::put_frame(out, "memory limit reached");
    return korvana::core::kReaderExitRefused;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  korvana::core::apply_reader_limits(args);
  if (args.size() == 1 && args[0] == "--serve")
    return korvana::core::serve_reader_requests(serving_one);
  std::string out;
  const int status = serving_one(args, "", out);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}
