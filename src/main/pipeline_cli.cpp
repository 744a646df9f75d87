// The candidate pipeline on its own: a polling pass, a mailbox run, or
// both on their schedule, without the web application.
#include <pthread.h>

#include <csignal>
#include <thread>

#include "src/config/config.hpp"
#include "src/core/cancel.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/site_pipeline/command_line.hpp"
#include "webapp/app.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  korvana::site_pipeline::CliOptions options;
  if (int rc = korvana::site_pipeline::parse_command_line(argc, argv, options); rc >= 0) return rc;

  // An interrupt or termination request ends the schedule: the signals are
  // blocked in every thread and taken by one waiter that cancels the run.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  korvana::core::CancelToken stop;
  std::thread waiter([stop, stop_signals]() mutable {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    stop.cancel();
  });
  waiter.detach();

  auto runners = korvana::site_pipeline::default_cli_runners();
  runners.prepare = [] {
    korvana::config::settings();
    korvana::domains::hr::product::install_hr_product();
    korvana::webapp::run_startup_migration();
  };
  return korvana::site_pipeline::run_command_line(options, runners, stop);
}
