// Resume text extraction throughput: the PDF text layer read by
// documents::parse_resume (MuPDF, in one reader child per document) against
// Debian's python3-pdfminer on the same generated PDFs (30 files, 3 pages of
// 40 lines each). Ours is timed by the wall clock, children included, and
// reports the CPU time of its reader children per file beside its own
// ("child_cpu_ms" and "own_cpu_ms" per file); the files are touched before
// each pass, so no pass is served from the text kept for an unchanged file.
// pdfminer runs in one python3 process per iteration and times itself, so
// interpreter start is not counted. The ratio is pdfminer's time per file
// over ours.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "src/documents/resume_text.hpp"
#include "tests/documents/doc_fixtures.hpp"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string>& resume_bench_files() {
  static std::vector<std::string> files = [] {
    fs::path dir = fs::temp_directory_path() / "korvana_resume_text_bench";
    fs::create_directories(dir);
    std::vector<std::string> out;
    for (int f = 0; f < 30; ++f) {
      std::vector<std::vector<std::string>> pages(3);
      for (int p = 0; p < 3; ++p)
        for (int l = 0; l < 40; ++l)
          pages[p].push_back("Candidate " + std::to_string(f) + " worked on project " +
                             std::to_string(p * 40 + l) + " with C++ SQL and Python services");
      fs::path path = dir / ("cv" + std::to_string(f) + ".pdf");
      korvana::testing::write_text_pdf(path, pages);
      out.push_back(path.string());
    }
    return out;
  }();
  return files;
}

double cpu_ms(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

void BM_ParseResumeMuPdf(benchmark::State& state) {
  const auto& files = resume_bench_files();
  size_t chars = 0;
  rusage children_before{}, self_before{};
  ::getrusage(RUSAGE_CHILDREN, &children_before);
  ::getrusage(RUSAGE_SELF, &self_before);
  long long pass = 0;
  for (auto _ : state) {
    ++pass;
    for (const auto& f : files) {
      fs::last_write_time(f, fs::file_time_type::clock::now() + std::chrono::seconds(pass));
      chars += korvana::documents::parse_resume(f).size();
    }
  }
  rusage children_after{}, self_after{};
  ::getrusage(RUSAGE_CHILDREN, &children_after);
  ::getrusage(RUSAGE_SELF, &self_after);
  benchmark::DoNotOptimize(chars);
  const double read = static_cast<double>(state.iterations() * files.size());
  state.counters["child_cpu_ms"] = (cpu_ms(children_after) - cpu_ms(children_before)) / read;
  state.counters["own_cpu_ms"] = (cpu_ms(self_after) - cpu_ms(self_before)) / read;
  state.SetItemsProcessed(static_cast<int64_t>(read));
}
BENCHMARK(BM_ParseResumeMuPdf)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Pdfminer(benchmark::State& state) {
  const auto& files = resume_bench_files();
  std::string cmd =
      "/usr/bin/python3 -c \"import sys,time\nfrom pdfminer.high_level import extract_text\n"
      "t=time.perf_counter()\nfor p in sys.argv[1:]: extract_text(p)\n"
      "print(time.perf_counter()-t)\"";
  for (const auto& f : files) cmd += " '" + f + "'";
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("python3 not runnable");
      return;
    }
    char buf[64] = {0};
    bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    int rc = ::pclose(p);
    if (!got || rc != 0) {
      state.SkipWithError("pdfminer failed (is python3-pdfminer installed?)");
      return;
    }
    state.SetIterationTime(std::stod(buf));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}
// The peer runs only where python3-pdfminer is installed; elsewhere its
// figure is left out and the run says so.
const bool pdfminer_registered = [] {
  if (std::system("/usr/bin/python3 -c 'import pdfminer' >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "python3-pdfminer is not installed: the pdfminer figure is skipped\n");
    return false;
  }
  benchmark::RegisterBenchmark("BM_Pdfminer", BM_Pdfminer)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
  return true;
}();

}  // namespace
