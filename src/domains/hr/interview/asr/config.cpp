/*
 * Reads the recogniser's settings from environment variables, loading the settings file into the
 * environment before the first read. Every read of a key goes through one helper that triggers
 * this load and trims the value, so nothing is cached here beyond the loaded flag. One mutex
 * guards the flag and stays held for the whole load, so a second thread that arrives during it
 * waits until the file's keys are in place.
 */
#include "src/domains/hr/interview/asr/config.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::domains::hr::interview::asr {

namespace {

std::mutex asr_config_mutex;
bool asr_config_loaded = false;

std::string asr_config_key(const char* key) {
  load_settings_file_once();
  return std::string(core::trim(env::get_or(key)));
}

}  // namespace

CredsMissing::CredsMissing()
    : std::runtime_error(
          "腾讯 ASR 凭据缺失(需 TENCENT_ASR_APPID/TENCENT_SECRET_ID/TENCENT_SECRET_KEY)") {}

void load_settings_file_once() {
  std::lock_guard g(asr_config_mutex);
  if (asr_config_loaded) return;
  // Set before the file is looked for, so a missing file counts as loaded too; one created later
  // is not seen until the flag is reset.
  asr_config_loaded = true;
  const std::filesystem::path path = config::home_app_dir() / kSettingsFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  struct stat st {};
  // Any group or other bit triggers the change: 0640 is narrowed, 0600 and 0400 stay as they are.
  // A failed change is only logged and the file is still loaded.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // The file carries the secret key: nobody but its owner may read it.
    std::filesystem::permissions(path,
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    core::logger("src.domains.hr.interview.asr.config")
        ->warn("[asr.config] {} 权限过宽, 已收紧为 0600{}", path.string(),
               ec ? " (失败: " + ec.message() + ")" : "");
  }
  env::load_dotenv(path.string(), false);
}

void reset_settings_file_for_tests() {
  std::lock_guard g(asr_config_mutex);
  asr_config_loaded = false;
}

AsrCreds get_creds() {
  AsrCreds c{asr_config_key("TENCENT_ASR_APPID"), asr_config_key("TENCENT_SECRET_ID"),
             asr_config_key("TENCENT_SECRET_KEY")};
  if (c.appid.empty() || c.secret_id.empty() || c.secret_key.empty()) throw CredsMissing();
  return c;
}

std::string engine_model_type() {
  std::string e = asr_config_key("TENCENT_ASR_ENGINE");
  return e.empty() ? kDefaultEngine : e;
}

Json public_config() {
  AsrCreds c = get_creds();
  return {{"appid", c.appid}, {"secretid", c.secret_id}, {"engine_model_type", engine_model_type()}};
}

}  // namespace korvana::domains::hr::interview::asr
