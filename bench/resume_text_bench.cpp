// Resume text extraction against Debian's python3-pdfminer, side by side on
// two sets of PDFs, round after round, ours and the peer in turn (which
// goes first alternates by round); each figure is the median over rounds.
//
//   resume_text_bench [rounds] [files per set] [reader program]
//                                   (default 5 rounds, 30 files, the build's reader)
//
// - "generated": PDFs of 3 pages of 40 English lines each, written here.
// - "browser-printed": Chinese resumes (a table of details, education,
//   work and projects, 2 to 4 pages) laid out in HTML and printed by a
//   headless chromium of our own, as a browser prints a resume.
//
// Ours is documents::parse_resume on each file, timed by the wall clock,
// with the CPU time of this process and of its reader children (a warm
// reader's CPU counts when it ends: the idle ones are ended after each
// pass, so each pass starts without one and pays its first start). The
// files are touched before each pass, so nothing is served from the text
// kept for an unchanged file. pdfminer runs in one python3 process per pass
// and times itself (wall and CPU), so its interpreter start is not counted.
// The ratio is pdfminer's time per file over ours; where pdfminer is not
// installed its figures are left out and the bench says so.
//
// Exits 1 when a file reads as empty or a peer run fails.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_size.hpp"
#include "src/browser/cdp/page/browser.hpp"
#include "src/browser/cdp/page/page.hpp"
#include "src/core/base64.hpp"
#include "src/core/reader_process.hpp"
#include "src/documents/resume_text.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/support/chromium_harness.hpp"

namespace {

using namespace korvana;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path resume_bench_dir(const std::string& set) {
  fs::path dir = fs::temp_directory_path() / "korvana_resume_text_bench" / set;
  fs::create_directories(dir);
  return dir;
}

std::vector<std::string> generated_set(int files) {
  const fs::path dir = resume_bench_dir("generated");
  std::vector<std::string> out;
  for (int f = 0; f < files; ++f) {
    std::vector<std::vector<std::string>> pages(3);
    for (int p = 0; p < 3; ++p)
      for (int l = 0; l < 40; ++l)
        pages[p].push_back("Candidate " + std::to_string(f) + " worked on project " +
                           std::to_string(p * 40 + l) + " with C++ SQL and Python services");
    fs::path path = dir / ("cv" + std::to_string(f) + ".pdf");
    testing::write_text_pdf(path, pages);
    out.push_back(path.string());
  }
  return out;
}

// A Chinese resume as a candidate's page would lay it out; `f` varies its
// length (2 to 4 printed pages) and its words.
std::string chinese_resume_html(int f) {
  static const char* kNames[] = {"张伟", "王芳", "李娜", "刘洋", "陈静", "杨磊"};
  static const char* kSchools[] = {"浙江大学", "复旦大学", "武汉大学", "中山大学"};
  static const char* kSkills[] = {"C++ 与 Linux 服务端开发", "MySQL 与 Redis 调优",
                                  "Kubernetes 容器编排", "数据分析与可视化"};
  std::string h =
      "<!doctype html><html><head><meta charset='utf-8'><style>"
      "body{font-family:'WenQuanYi Micro Hei',sans-serif;font-size:13px;margin:32px;color:#222}"
      "h1{font-size:26px;margin:0 0 8px}h2{font-size:16px;border-bottom:2px solid #2a6;"
      "padding-bottom:4px;margin-top:22px}table{border-collapse:collapse;width:100%}"
      "td{border:1px solid #bbb;padding:4px 8px}.item{margin:8px 0}.when{color:#666;float:right}"
      "</style></head><body>";
  h += "<h1>" + std::string(kNames[f % 6]) + " 的个人简历</h1>";
  h += "<table><tr><td>性别</td><td>" + std::string(f % 2 ? "女" : "男") +
       "</td><td>年龄</td><td>" + std::to_string(24 + f % 12) +
       "</td></tr><tr><td>电话</td><td>138" + std::to_string(10000000 + f * 7919) +
       "</td><td>邮箱</td><td>cv" + std::to_string(f) +
       "@example.cn</td></tr><tr><td>求职意向</td><td colspan=3>高级后端开发工程师（杭州）</td></tr>"
       "</table>";
  h += "<h2>教育背景</h2><div class=item><span class=when>2012.09 - 2016.06</span>" +
       std::string(kSchools[f % 4]) + " 计算机科学与技术 本科</div>";
  h += "<h2>工作经历</h2>";
  const int jobs = 6 + (f % 3) * 6;
  for (int j = 0; j < jobs; ++j)
    h += "<div class=item><span class=when>20" + std::to_string(16 + j % 8) +
         ".03 - 至今</span><b>某科技有限公司 " + std::to_string(j + 1) +
         "</b><br>负责订单与支付系统的设计和开发，带领 " + std::to_string(3 + j % 5) +
         " 人小组完成服务拆分，接口平均延迟下降 " + std::to_string(20 + (f + j) % 50) +
         "%，支撑日均千万级请求；推动代码评审与自动化测试，线上故障率明显降低。</div>";
  h += "<h2>项目经历</h2>";
  for (int p = 0; p < 4 + f % 4; ++p)
    h += "<div class=item><b>项目 " + std::to_string(p + 1) +
         "：实时推荐平台</b><br>使用 C++17、gRPC 与 Kafka 构建特征计算流水线，"
         "独立完成召回模块与灰度发布方案，点击率提升 " +
         std::to_string(5 + p) + "%。</div>";
  h += "<h2>专业技能</h2><ul>";
  for (int s = 0; s < 4; ++s) h += "<li>" + std::string(kSkills[(f + s) % 4]) + "</li>";
  h += "</ul><h2>自我评价</h2><p>热爱技术，沟通顺畅，能承受压力，愿意在团队中承担更多责任。</p>";
  return h + "</body></html>";
}

// Printed by one headless chromium started for this run.
std::vector<std::string> browser_printed_set(int files) {
  const fs::path dir = resume_bench_dir("browser_printed");
  testing::Chromium chrome;
  auto limit = [] { return core::Deadline::after(std::chrono::seconds(60)); };
  auto browser = browser::cdp::Browser::connect(chrome.endpoint(), limit());
  auto page = browser.new_page("about:blank", limit());
  std::vector<std::string> out;
  for (int f = 0; f < files; ++f) {
    const fs::path html = dir / ("cv" + std::to_string(f) + ".html");
    std::ofstream(html) << chinese_resume_html(f);
    page.go_to("file://" + html.string(), limit());
    const Json printed = page.send("Page.printToPDF", {{"printBackground", true}}, limit());
    const auto pdf = core::base64_decode(printed.at("data").get<std::string>());
    if (!pdf) throw std::runtime_error("chromium printed no PDF");
    const fs::path path = dir / ("cv" + std::to_string(f) + ".pdf");
    std::ofstream(path, std::ios::binary) << *pdf;
    out.push_back(path.string());
  }
  return out;
}

double cpu_ms(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

struct Figures {
  double wall_ms = 0;  // per file
  double cpu_ms = 0;   // per file (ours: own + reader children)
  double child_cpu_ms = 0;
  double idle_rss_mb = 0;  // the warm readers left idle after the pass, together
  int idle = 0;
};

// The resident memory of this process's reader children (the warm ones
// waiting idle), and how many there are.
std::pair<double, int> idle_reader_rss_mb() {
  double kb = 0;
  int n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    long pid = 0;
    while (children >> pid) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("ai-korvana-read", 0) != 0) continue;
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) kb += std::atof(line.c_str() + 6);
      ++n;
    }
  }
  return {kb / 1024.0, n};
}

Figures time_ours(const std::vector<std::string>& files, long long pass) {
  for (const auto& f : files)
    fs::last_write_time(f, fs::file_time_type::clock::now() + std::chrono::seconds(pass));
  core::end_idle_readers();
  const double children_before = cpu_ms(RUSAGE_CHILDREN), self_before = cpu_ms(RUSAGE_SELF);
  const auto t = Clock::now();
  for (const auto& f : files)
    if (documents::parse_resume(f).empty()) throw std::runtime_error("no text from " + f);
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  const auto [idle_mb, idle] = idle_reader_rss_mb();
  core::end_idle_readers();  // their CPU counts once they are waited for
  const double n = static_cast<double>(files.size());
  const double children = cpu_ms(RUSAGE_CHILDREN) - children_before;
  return {wall / n, (children + cpu_ms(RUSAGE_SELF) - self_before) / n, children / n, idle_mb,
          idle};
}

std::optional<Figures> time_pdfminer(const std::vector<std::string>& files) {
  std::string cmd =
      "/usr/bin/python3 -c \"import sys,time\nfrom pdfminer.high_level import extract_text\n"
      "t=time.perf_counter();c=time.process_time()\n"
      "for p in sys.argv[1:]:\n  assert extract_text(p).strip()\n"
      "print(time.perf_counter()-t, time.process_time()-c)\"";
  for (const auto& f : files) cmd += " '" + f + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  double wall = 0, cpu = 0;
  const bool got = std::fscanf(p, "%lf %lf", &wall, &cpu) == 2;
  if (::pclose(p) != 0 || !got) return std::nullopt;
  const double n = static_cast<double>(files.size());
  return Figures{wall * 1000.0 / n, cpu * 1000.0 / n, 0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : bench::bench_size(5, 1);
    const int files = argc > 2 ? std::atoi(argv[2]) : bench::bench_size(30, 2);
    // Another reader program (an earlier build, to compare with).
    if (argc > 3) core::set_reader_program_for_tests(argv[3]);
    const bool peer = std::system("/usr/bin/python3 -c 'import pdfminer' >/dev/null 2>&1") == 0;
    if (!peer)
      std::printf("python3-pdfminer is not installed: the pdfminer figures are left out\n");
    struct Set {
      const char* name;
      std::vector<std::string> files;
      std::vector<double> ours_wall, ours_cpu, ours_child, peer_wall, peer_cpu;
      double idle_rss_mb = 0;  // the most seen after a pass
      int idle = 0;
    };
    std::vector<Set> sets;
    sets.push_back({"generated", generated_set(files), {}, {}, {}, {}, {}});
    sets.push_back({"browser-printed", browser_printed_set(files), {}, {}, {}, {}, {}});
    long long pass = 0;
    for (int r = 0; r < rounds; ++r)
      for (auto& s : sets)
        for (int turn = 0; turn < 2; ++turn) {
          if ((turn + r) % 2 == 0) {
            const Figures o = time_ours(s.files, ++pass);
            s.ours_wall.push_back(o.wall_ms);
            s.ours_cpu.push_back(o.cpu_ms);
            s.ours_child.push_back(o.child_cpu_ms);
            if (o.idle_rss_mb > s.idle_rss_mb) {
              s.idle_rss_mb = o.idle_rss_mb;
              s.idle = o.idle;
            }
          } else if (peer) {
            const auto p = time_pdfminer(s.files);
            if (!p) throw std::runtime_error(std::string("pdfminer failed on ") + s.name);
            s.peer_wall.push_back(p->wall_ms);
            s.peer_cpu.push_back(p->cpu_ms);
          }
        }
    std::printf("resume text, %d files per set, %d rounds (medians, ms per file)\n", files, rounds);
    std::printf("%-16s %10s %10s %12s %12s %12s %10s %10s\n", "set", "ours wall", "ours cpu",
                "(children)", "pdfminer", "pdfminer cpu", "ratio", "cpu ratio");
    for (const auto& s : sets) {
      const double ow = median(s.ours_wall), oc = median(s.ours_cpu);
      std::printf("%-16s %10.2f %10.2f %12.2f", s.name, ow, oc, median(s.ours_child));
      if (peer) {
        const double pw = median(s.peer_wall), pc = median(s.peer_cpu);
        std::printf(" %12.2f %12.2f %9.2fx %9.2fx", pw, pc, pw / ow, pc / oc);
      }
      std::printf("\n");
    }
    for (const auto& s : sets)
      std::printf("%s: at most %d warm readers idle after a pass, %.1f MB resident together\n",
                  s.name, s.idle, s.idle_rss_mb);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "resume_text_bench: %s\n", e.what());
    return 1;
  }
}
