#include "src/entry_support/process_end.hpp"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace korvana::entry_support {

void end_process(int status) {
  try {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  } catch (...) {
    // A log that cannot be flushed does not change the exit status.
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace korvana::entry_support
