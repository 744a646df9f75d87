// The main of the Google Benchmark programs: benchmark's own, except that the
// program exits 1 when a benchmark stopped with an error (a refused request,
// a wrong answer), so a failed measurement never passes for a figure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

class ErrorNoticingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.error_occurred) ++errors_;
    ConsoleReporter::ReportRuns(runs);
  }
  int errors() const { return errors_; }

 private:
  int errors_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorNoticingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.errors() > 0) {
    std::fprintf(stderr, "%d benchmark(s) stopped with an error\n", reporter.errors());
    return 1;
  }
  return 0;
}
