/*
 * Runs the update command named by the first program argument and answers its exit status, or
 * nothing so that the caller can go on. The launcher path loads the settings, asks check_update
 * and, when a newer version is reported, calls apply_update; their Json records are dumped whole
 * or told as progress lines. The other two commands share a key file: one writes the private PEM
 * and prints the public key, the other reads a PEM back and passes it to build_bundle.
 */
#include "src/update/update_command.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "src/config/config.hpp"
#include "src/core/json.hpp"
#include "src/update/bundle_signature.hpp"
#include "src/update/bundle_store.hpp"
#include "src/update/update_client.hpp"

namespace korvana::update {
namespace {

namespace fs = std::filesystem;

void update_cmd_print(const std::string& line) { std::printf("%s\n", line.c_str()); }

// Every path through here answers 0, even a refused check or a failed update, because the outcome
// is told in the printed text and a launcher must still start the program. A script that needs the
// result has to read the `ok` field of the dumped record.
int update_cmd_launcher(int argc, char** argv) {
  try {
    // The settings the client itself runs with: ~/.ai-korvana/config.env
    // over the process environment over the project .env.
    try {
      config::load_environment_files();
    } catch (const std::exception& e) {
      // The inner try keeps a bad settings file from ending the command: the check still runs,
      // with whatever settings are in force by then.
      update_cmd_print(std::string("[auto-update] 读 config.env 失败（不致命）: ") + e.what());
    }
    // An absent or different argument falls through to the check-and-apply run below.
    const std::string mode = argc > 2 ? argv[2] : "";
    if (mode == "--check") {
      update_cmd_print(check_update().dump(2));
      return 0;
    }
    if (mode == "--apply") {
      update_cmd_print(apply_update().dump(2));
      return 0;
    }
    update_cmd_print("[auto-update] 检查云端版本...");
    Json check = check_update();
    // `ok` has to be tested before `has_update`: a refused check carries just a reason, and would
    // otherwise be reported as already up to date.
    if (!json_bool(check, "ok")) {
      update_cmd_print("[auto-update] 跳过（" + json_str(check, "reason") + "），继续启动");
      return 0;
    }
    if (!json_bool(check, "has_update")) {
      update_cmd_print("[auto-update] 已是最新 (" + json_str(check, "current_version") +
                       ")，继续启动");
      return 0;
    }
    char mb[32];
    // Bytes to MiB with one decimal: 5242880 / 1048576 prints as 5.0.
    std::snprintf(mb, sizeof mb, "%.1f", json_num(check, "size_bytes") / (1024.0 * 1024.0));
    update_cmd_print("[auto-update] 发现新版本 " + json_str(check, "latest_version") + "，下载 " +
                     mb + " MB...");
    Json applied = apply_update();
    if (json_bool(applied, "ok")) {
      update_cmd_print("[auto-update] ✓ 已更新到 " + json_str(applied, "new_version"));
    } else {
      update_cmd_print("[auto-update] ✗ 失败: " + json_str(applied, "reason") +
                       "（继续用旧版本启动）");
    }
  } catch (const std::exception& e) {
    update_cmd_print(std::string("[auto-update] CLI 异常（不阻塞启动）: ") + e.what());
  }
  return 0;
}

std::string update_cmd_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int update_cmd_keygen(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s bundle-keygen <key.pem>\n", argv[0]);
    return 2;
  }
  const fs::path file = argv[2];
  std::error_code ec;
  // An existing key file is kept, since overwriting it would lose the private key that matches the
  // public key clients already hold.
  if (fs::exists(file, ec)) {
    std::fprintf(stderr, "%s exists; not replaced\n", file.c_str());
    return 1;
  }
  SigningKey key = generate_signing_key();
  // The mask is set before the file is created, so the key never exists with wider permissions:
  // 0666 without 077 leaves 0600. The old mask is put back because it belongs to the whole
  // process.
  mode_t old = ::umask(077);
  std::ofstream out(file, std::ios::binary);
  out << key.private_pem;
  out.close();
  ::umask(old);
  // Tested after close(), which flushes the buffer, so a failed open, a failed write and an error
  // that shows up at the flush all end here, before the public key is printed.
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  update_cmd_print("UPDATE_PUBLIC_KEY=" + key.public_base64);
  return 0;
}

int update_cmd_build(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s bundle-build <tree> <key.pem> <out-dir> [os] [version]\n",
                 argv[0]);
    return 2;
  }
  try {
    // Naming the system lets one machine pack a tree for another platform.
    const std::string os = argc > 5 ? argv[5] : platform_word();
    const std::string version = argc > 6 ? argv[6] : "";
    Json info = build_bundle(argv[2], update_cmd_read(argv[3]), argv[4], os, version);
    update_cmd_print(info.dump(2));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bundle-build failed: %s\n", e.what());
    return 1;
  }
}

}  // namespace

std::optional<int> run_update_command(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string command = argv[1];
  if (command == "update") return update_cmd_launcher(argc, argv);
  if (command == "bundle-keygen") return update_cmd_keygen(argc, argv);
  if (command == "bundle-build") return update_cmd_build(argc, argv);
  return std::nullopt;
}

}  // namespace korvana::update
