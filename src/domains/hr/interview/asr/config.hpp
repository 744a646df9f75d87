// Settings of the browser's real-time speech recognition (Tencent Cloud):
// the app id, the account's secret id and secret key and the engine model.
// The secret key stays on the server; only the three public values go to
// the browser.
//
// Before the first read in a process the file tencent_asr.env in
// ~/.ai-korvana is loaded into the environment (keys already set win); the
// file holds the secret key, so it is kept owner-only (a wider mode is
// narrowed to 0600 at load). The keys are read again, trimmed, at every use.
//
//   auto creds = get_creds();            // throws CredsMissing
//   Json pub = public_config();          // {appid, secretid, engine_model_type}
#pragma once
#include <stdexcept>
#include <string>

#include "src/core/json.hpp"

namespace korvana::domains::hr::interview::asr {

inline constexpr const char* kDefaultEngine = "16k_zh_en_speaker";
inline constexpr const char* kSettingsFileName = "tencent_asr.env";

class CredsMissing : public std::runtime_error {
 public:
  CredsMissing();
};

struct AsrCreds {
  std::string appid;
  std::string secret_id;
  std::string secret_key;
};

// The three settings; CredsMissing when any is empty.
AsrCreds get_creds();
// TENCENT_ASR_ENGINE, else kDefaultEngine.
std::string engine_model_type();
// {appid, secretid, engine_model_type}; CredsMissing without credentials.
Json public_config();

// Loads the settings file now when it was not loaded in this process.
void load_settings_file_once();
// Forgets that the file was loaded (tests).
void reset_settings_file_for_tests();

}  // namespace korvana::domains::hr::interview::asr
