// The interview's raw audio archive. With consent the browser sends raw
// PCM (mono, 16-bit little-endian, 16 kHz) in numbered chunks; each chunk
// goes to disk at once as <tmp>/asr_audio_<id>/<seq>.pcm. At the stop the
// chunks are joined in number order after any earlier recording into one
// RIFF/WAVE file, uploaded to object storage ("audio" prefix, file
// interview_<id>.wav) and the local files removed. A failed upload keeps
// every local file for the next stop, so audio is never lost.
//
// Chunk writes and `close` of one interview are serialised by a lock of
// that interview.
//
//   ensure(7, "c1");
//   append_chunk(7, 1, pcm);                          // false for a repeated seq
//   std::optional<std::string> uri = close(7, "c1", 16000, earlier_uri);
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace korvana::domains::hr::interview::asr {

inline constexpr int kArchiveSampleRate = 16000;
// Audio bytes one interview may hold on the server between stops
// (setting ASR_AUDIO_MAX_BYTES): four hours of 16 kHz 16-bit mono.
inline constexpr uint64_t kDefaultMaxAudioBytes = 4ull * 3600 * kArchiveSampleRate * 2;
// The most samples a WAV file can describe (its sizes are 32-bit).
inline constexpr uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - 36;
uint64_t max_audio_bytes();

// A chunk that would take the interview's audio past max_audio_bytes().
class AudioLimitError : public std::runtime_error {
 public:
  explicit AudioLimitError(uint64_t limit)
      : std::runtime_error("本场面试录音已达上限 " + std::to_string(limit) +
                           " 字节（ASR_AUDIO_MAX_BYTES），此分片未保存"),
        limit_(limit) {}
  uint64_t limit() const { return limit_; }

 private:
  uint64_t limit_;
};

void ensure_archive(int64_t interview_id, const std::string& tenant_id);
// True when written; false, writing nothing, when chunk `seq` exists.
// Throws AudioLimitError, writing nothing, when the chunk would take the
// interview past the bound; what was stored stays.
bool append_chunk(int64_t interview_id, int64_t seq, const std::string& data);
// The chunk folder exists and holds at least one chunk.
bool has_pending_audio(int64_t interview_id);
// The stored address; `prev_uri` when there was nothing new; nothing on a
// failure (local files kept). Up to `retries` upload tries, waiting 1 s,
// 2 s, ... between them.
std::optional<std::string> close_archive(int64_t interview_id, const std::string& tenant_id,
                                         int sample_rate = kArchiveSampleRate,
                                         const std::optional<std::string>& prev_uri = std::nullopt,
                                         int retries = 3);

// The chunk folder of an interview.
std::filesystem::path chunk_dir(int64_t interview_id);

// Seams for tests: the folder for chunks and work files (default: the
// system's temporary folder), the storage calls and the wait between tries.
struct ArchiveHooks {
  std::function<std::optional<std::string>(const std::filesystem::path& file,
                                           const std::string& tenant,
                                           const std::string& filename)>
      upload;
  std::function<bool(const std::string& uri, const std::filesystem::path& dst)> download;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::filesystem::path temp_dir;
};
// Empty members keep the defaults; a default-constructed value restores all.
void set_archive_hooks(ArchiveHooks hooks);
// Forgets the recorded tenants (a restart of the process).
void reset_archive_tenants_for_tests();

// A standard PCM WAV of 1 channel, 16-bit samples at `sample_rate`.
std::string make_wav(const std::string& pcm, int sample_rate);

}  // namespace korvana::domains::hr::interview::asr
