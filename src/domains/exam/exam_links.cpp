/*
 * Works out the host, port and base URL under which other devices, phones above all, can reach
 * this server. resolve_network_host tries a configured public URL, a running tunnel, a configured
 * host and finally the machine's own addresses, and the first that yields something wins. The
 * lookups arrive as functions in AddressSources, so a caller can replace them, and a missing or
 * failing one counts as having found nothing. Automatic discovery joins the addresses of the host
 * name with those printed by ifconfig, then filters and ranks them; the routing lookup is used
 * only if none remain.
 */
#include "src/domains/exam/exam_links.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "src/core/cancel.hpp"
#include "src/core/child_descriptors.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

extern char** environ;

namespace korvana::domains::exam {

namespace {

auto links_log() { return core::logger("src.domains.exam.exam_links"); }

// Returns the address in host byte order, which the masks and links_ipv4 constants below depend
// on. Text that is not a complete dotted IPv4 address gives nothing, so this also serves as the
// validity check.
std::optional<uint32_t> links_ipv4_value(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool links_in_net(uint32_t ip, uint32_t net, int bits) {
  // Zero bits is handled apart because shifting a 32-bit value by 32 is undefined. For 12 bits the
  // mask is 0xFFF00000.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ip & mask) == (net & mask);
}

constexpr uint32_t links_ipv4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Lower ranks come first in order_local_addresses: the three private ranges in this order, then
// everything else. The 12-bit net covers second octets 16 to 31.
int links_link_preference(uint32_t ip) {
  if (links_in_net(ip, links_ipv4(192, 168, 0, 0), 16)) return 0;
  if (links_in_net(ip, links_ipv4(10, 0, 0, 0), 8)) return 1;
  if (links_in_net(ip, links_ipv4(172, 16, 0, 0), 12)) return 2;
  return 3;
}

// Ranges left out of the candidates: benchmarking networks, the shared space of carrier NAT, and
// link-local addresses, none of which a phone can be expected to reach.
bool links_unreachable_for_phones(uint32_t ip) {
  return links_in_net(ip, links_ipv4(198, 18, 0, 0), 15) ||
         links_in_net(ip, links_ipv4(100, 64, 0, 0), 10) ||
         links_in_net(ip, links_ipv4(169, 254, 0, 0), 16);
}

// Only a leading lower-case scheme is cut; whatever follows the host, such as a path, stays.
std::string links_without_scheme(const std::string& url) {
  for (const char* scheme : {"https://", "http://"}) {
    if (url.rfind(scheme, 0) == 0) return url.substr(std::strlen(scheme));
  }
  return url;
}

std::vector<std::string> links_resolve_own_host() {
  std::vector<std::string> out;
  char name[256] = {0};
  // One byte is held back from the zeroed buffer so the name stays terminated even if it is cut
  // short.
  if (gethostname(name, sizeof name - 1) != 0) return out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET_ADDRSTRLEN];
    auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

// Runs `ifconfig` with its output on a pipe; kills it at the limit.
std::string links_run_ifconfig(std::chrono::milliseconds limit) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started at the same time; the copy
  // that dup2 makes on standard output does not carry the flag, so ifconfig can still write.
  if (pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  core::add_close_inherited(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child would otherwise inherit the signals blocked in the calling thread; the empty mask
  // takes effect only together with the flag set below.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  char arg0[] = "ifconfig";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "ifconfig", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its write end, or read would never report end of output after the child
  // exits.
  close(fds[1]);
  std::string out;
  if (rc != 0) {
    close(fds[0]);
    return out;
  }
  // One deadline covers both reading and waiting for the exit, so the two together stay near the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool done = false;
  while (!done) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    // Leaving on a timeout or poll error keeps done false, which skips the waiting loop and leads
    // straight to the kill below.
    if (ready <= 0) break;
    char buf[4096];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0)
      done = true;
    else
      out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // The program may still be running after closing its output: it gets
  // until the same deadline to exit.
  int status = 0;
  bool exited = false;
  while (done && !exited && std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns 0 while the child runs; its pid means it has ended and been reaped.
    exited = waitpid(pid, &status, WNOHANG) == pid;
    if (!exited) core::sleep_for(std::chrono::milliseconds(10));
  }
  if (!exited) {
    // The blocking wait after the kill collects the child so no zombie remains. Output gathered so
    // far is discarded, since a listing may be cut in the middle of an address.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    out.clear();
  }
  return out;
}

// Connecting a datagram socket makes the kernel choose a route and with it a local address, which
// getsockname then reads. Without a route the connect fails and nothing is returned.
std::optional<std::string> links_udp_route_address() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);  // connect() sends nothing
  std::optional<std::string> out;
  if (connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char buf[INET_ADDRSTRLEN];
    if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf))
      out = buf;
  }
  close(s);
  return out;
}

// An empty function or a std::exception gives the fallback, so one broken source cannot stop the
// others from being tried.
template <class T>
T links_guarded(const std::function<T()>& fn, T fallback) {
  if (!fn) return fallback;
  try {
    return fn();
  } catch (const std::exception& e) {
    links_log()->debug("[exam_links] address source failed: {}", e.what());
    return fallback;
  }
}

}  // namespace

// Only wires the sources together; no lookup runs until resolve_network_host calls it. The limit
// is captured by value because the function outlives this call.
AddressSources default_address_sources(std::function<std::optional<std::string>()> tunnel_url,
                                       std::chrono::milliseconds ifconfig_limit) {
  AddressSources s;
  s.tunnel_url = std::move(tunnel_url);
  s.host_addresses = links_resolve_own_host;
  s.ifconfig_output = [ifconfig_limit] { return links_run_ifconfig(ifconfig_limit); };
  s.route_address = links_udp_route_address;
  return s;
}

// The space in the search text keeps "inet6" lines from matching. Digits and dots after it form
// the candidate, so a netmask or prefix length that follows is not included.
std::vector<std::string> parse_ifconfig_inet(const std::string& output) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = output.find("inet ", pos)) != std::string::npos) {
    pos += 5;
    while (pos < output.size() && output[pos] == ' ') ++pos;
    size_t end = pos;
    while (end < output.size() &&
           (std::isdigit(static_cast<unsigned char>(output[end])) || output[end] == '.'))
      ++end;
    // "inet addr:1.2.3.4" (older net-tools) has the address after the colon.
    if (end == pos && output.compare(pos, 5, "addr:") == 0) {
      pos += 5;
      end = pos;
      while (end < output.size() &&
             (std::isdigit(static_cast<unsigned char>(output[end])) || output[end] == '.'))
        ++end;
    }
    const std::string cand = output.substr(pos, end - pos);
    // Empty or malformed candidates are dropped here. The search still moves on, as pos has
    // already passed the matched word.
    if (links_ipv4_value(cand)) out.push_back(cand);
    pos = end;
  }
  return out;
}

// Drops invalid, loopback, unreachable and repeated addresses, then sorts by rank. The sort is
// stable, so addresses of equal rank keep the order in which they were found.
std::vector<std::string> order_local_addresses(const std::vector<std::string>& addresses) {
  std::vector<std::pair<int, std::string>> kept;
  for (const auto& a : addresses) {
    auto ip = links_ipv4_value(a);
    if (!ip || a == "127.0.0.1" || links_unreachable_for_phones(*ip)) continue;
    if (std::any_of(kept.begin(), kept.end(), [&](const auto& k) { return k.second == a; }))
      continue;
    kept.emplace_back(links_link_preference(*ip), a);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& k : kept) out.push_back(std::move(k.second));
  return out;
}

Json resolve_network_host(const AddressSources& sources) {
  std::string pub(core::trim(env::get_or("EXAM_PUBLIC_BASE_URL")));
  while (!pub.empty() && pub.back() == '/') pub.pop_back();
  if (!pub.empty()) {
    // The base URL keeps its scheme while host loses it; the port follows from the scheme alone,
    // 443 for https and 80 otherwise.
    return {{"host", links_without_scheme(pub)},
            {"port", pub.rfind("https://", 0) == 0 ? 443 : 80},
            {"base_url", pub},
            {"candidates", {pub}},
            {"source", "public_url"}};
  }
  const auto tunnel = links_guarded<std::optional<std::string>>(sources.tunnel_url, std::nullopt);
  if (tunnel && !tunnel->empty()) {
    return {{"host", links_without_scheme(*tunnel)},
            {"port", 443},
            {"base_url", *tunnel},
            {"candidates", {*tunnel}},
            {"source", "tunnel"},
            {"tunnel_running", true}};
  }
  // A configured host is used as given, without the filtering and ranking that discovered
  // addresses go through.
  const std::string fixed(core::trim(env::get_or("EXAM_HOST_IP")));
  if (!fixed.empty()) {
    return {{"host", fixed},
            {"port", sources.local_port},
            {"base_url", "http://" + fixed + ":" + std::to_string(sources.local_port)},
            {"candidates", {fixed}},
            {"source", "env"}};
  }
  // Host name results go in ahead of those from ifconfig, so they win ties within a rank.
  std::vector<std::string> found =
      links_guarded<std::vector<std::string>>(sources.host_addresses, {});
  for (auto& a : parse_ifconfig_inet(links_guarded<std::string>(sources.ifconfig_output, "")))
    found.push_back(std::move(a));
  std::vector<std::string> ordered = order_local_addresses(found);
  if (ordered.empty()) {
    // This address skips the filter, so it may lie in a range that order_local_addresses leaves
    // out. Loopback is the last resort and guarantees that ordered has a first element.
    auto routed = links_guarded<std::optional<std::string>>(sources.route_address, std::nullopt);
    ordered.push_back(routed && !routed->empty() ? *routed : "127.0.0.1");
  }
  const std::string host = ordered.front();
  return {{"host", host},
          {"port", sources.local_port},
          {"base_url", "http://" + host + ":" + std::to_string(sources.local_port)},
          {"candidates", ordered},
          {"source", "auto"}};
}

}  // namespace korvana::domains::exam
