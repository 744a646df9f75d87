/*
 * Collects an interview's raw PCM chunks on disk and joins them into one WAV file for object
 * storage. ensure_archive notes the tenant, append_chunk stores each chunk as a numbered file, and
 * close_archive puts them in order behind any earlier recording, uploads the result and deletes
 * the chunks only after success. A mutex per interview keeps appending and closing apart, while
 * the one in ArchiveState guards the shared maps and hooks. Since the file names carry the order,
 * chunks left by a failed close or a restart can be joined by a later close.
 */
#include "src/domains/hr/interview/asr/audio_archive.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/storage/object_storage/storage.hpp"

namespace korvana::domains::hr::interview::asr {

namespace fs = std::filesystem;

namespace {

auto archive_log() { return core::logger("src.domains.hr.interview.asr.audio_archive"); }

// Lock order: an interview's lock may be held while mu is taken, but not the reverse. mu is held
// only for short map and hook accesses, so a slow upload for one interview does not block the
// others.
struct ArchiveState {
  std::mutex mu;
  std::map<int64_t, std::string> tenants;
  std::map<int64_t, std::shared_ptr<std::mutex>> locks;
  // Chunk bytes on disk per interview, counted from the folder once (after
  // a restart or a stop) and kept up to date by every write.
  std::map<int64_t, uint64_t> pending_bytes;
  ArchiveHooks hooks;
};

ArchiveState& archive_state() {
  static ArchiveState s;
  return s;
}

// Creates the lock on first use. The caller locks it after mu has been released here, and the
// shared_ptr keeps the mutex alive while it is in use.
std::shared_ptr<std::mutex> archive_lock(int64_t interview_id) {
  auto& s = archive_state();
  std::lock_guard g(s.mu);
  auto& l = s.locks[interview_id];
  if (!l) l = std::make_shared<std::mutex>();
  return l;
}

// Returns a copy, so a hook runs without mu being held. A hook that reached a function taking mu
// would otherwise deadlock.
ArchiveHooks archive_hooks() {
  auto& s = archive_state();
  std::lock_guard g(s.mu);
  return s.hooks;
}

fs::path archive_temp_dir() {
  ArchiveHooks h = archive_hooks();
  return h.temp_dir.empty() ? fs::temp_directory_path() : h.temp_dir;
}

std::optional<std::string> archive_upload(const fs::path& file, const std::string& tenant,
                                          const std::string& filename) {
  ArchiveHooks h = archive_hooks();
  if (h.upload) return h.upload(file, tenant, filename);
  return storage::object_storage::upload(file, tenant, filename, "audio");
}

bool archive_download(const std::string& uri, const fs::path& dst, const std::string& tenant) {
  ArchiveHooks h = archive_hooks();
  if (h.download) return h.download(uri, dst);
  return storage::object_storage::download(uri, dst, tenant, "audio");
}

void archive_sleep(std::chrono::milliseconds d) {
  ArchiveHooks h = archive_hooks();
  if (h.sleep)
    h.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

// WAV numbers are little-endian: 0x01020304 is written as the bytes 04 03 02 01, whatever the byte
// order of the machine.
void archive_put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void archive_put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
uint32_t archive_u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  // The cast to unsigned char matters where char is signed: a byte of 0xff would otherwise extend
  // to all ones and overwrite the higher bytes. The caller makes sure that four bytes exist from
  // `at`.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
uint16_t archive_u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               (static_cast<unsigned char>(b[at + 1]) << 8));
}

// The format of a RIFF/WAVE PCM file and where its samples lie, read from
// the headers alone; std::runtime_error when it is none.
struct ArchiveWav {
  int channels = 0;
  int sample_width = 0;
  int rate = 0;
  uint64_t data_at = 0;
  uint64_t data_len = 0;
};

// Walks the chunk list from header to header, seeking past the bodies, so even a long recording
// costs only a few small reads. Unknown chunks are skipped, and fmt and data may come in either
// order.
ArchiveWav archive_wav_layout(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  const uint64_t size = fs::file_size(file);
  std::string head(12, '\0');
  if (!in.read(head.data(), 12) || head.compare(0, 4, "RIFF") != 0 ||
      head.compare(8, 4, "WAVE") != 0)
    throw std::runtime_error("not a RIFF/WAVE file");
  ArchiveWav w;
  bool have_fmt = false, have_data = false;
  uint64_t at = 12;
  std::string chunk(8, '\0');
  while (at + 8 <= size) {
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(chunk.data(), 8)) break;
    const std::string id = chunk.substr(0, 4);
    const uint32_t len = archive_u32(chunk, 4);
    const uint64_t body = at + 8;
    // A length beyond the end of the file is cut to what is there: a data chunk claiming 1000
    // bytes with 600 left yields data_len 600.
    const uint64_t avail = std::min<uint64_t>(len, size - body);
    if (id == "fmt ") {
      if (avail < 16) throw std::runtime_error("short fmt chunk");
      std::string fmt(16, '\0');
      if (!in.read(fmt.data(), 16)) throw std::runtime_error("short fmt chunk");
      if (archive_u16(fmt, 0) != 1) throw std::runtime_error("not PCM");
      w.channels = archive_u16(fmt, 2);
      w.rate = static_cast<int>(archive_u32(fmt, 4));
      // The field holds bits per sample, so 16 becomes a width of 2 bytes.
      w.sample_width = archive_u16(fmt, 14) / 8;
      have_fmt = true;
    } else if (id == "data") {
      w.data_at = body;
      w.data_len = avail;
      have_data = true;
    }
    // RIFF chunks start at even offsets: a body of 5 bytes is followed by a padding byte, so the
    // next header lies 6 bytes after the body's start.
    at = body + len + (len % 2);
  }
  if (!have_fmt || !have_data) throw std::runtime_error("missing fmt or data chunk");
  return w;
}

// Appends `len` bytes of `from`, starting at `at`, to `out` through a
// small buffer.
void archive_copy(const fs::path& from, uint64_t at, uint64_t len, std::ofstream& out) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + from.string());
  in.seekg(static_cast<std::streamoff>(at));
  std::vector<char> buf(1 << 20);
  // Either all `len` bytes are read or an exception is thrown. Write errors stay recorded in
  // `out`, where close_archive checks them after closing.
  while (len > 0) {
    const auto want = static_cast<std::streamsize>(std::min<uint64_t>(len, buf.size()));
    if (!in.read(buf.data(), want)) throw std::runtime_error("short read of " + from.string());
    out.write(buf.data(), want);
    len -= static_cast<uint64_t>(want);
  }
}

// The 44-byte header of a PCM WAV of 1 channel, 16-bit samples.
std::string archive_wav_header(uint64_t data_len, int sample_rate) {
  std::string out = "RIFF";
  // The RIFF size leaves out the first 8 of the 44 header bytes, hence 36. Ten seconds at 16000 Hz
  // are 320000 data bytes, which gives 320036 here and a file of 320044 bytes.
  archive_put_u32(out, static_cast<uint32_t>(36 + data_len));
  out += "WAVEfmt ";
  archive_put_u32(out, 16);
  archive_put_u16(out, 1);  // PCM
  archive_put_u16(out, 1);  // mono
  archive_put_u32(out, static_cast<uint32_t>(sample_rate));
  // Bytes per second: one channel of two-byte samples, so 16000 Hz gives 32000.
  archive_put_u32(out, static_cast<uint32_t>(sample_rate * 2));
  archive_put_u16(out, 2);   // block align
  archive_put_u16(out, 16);  // bits per sample
  out += "data";
  archive_put_u32(out, static_cast<uint32_t>(data_len));
  return out;
}

// "12.pcm" gives 12. "12.pcm.part" has the extension ".part" and gives nothing, so an unfinished
// chunk is neither counted nor joined.
std::optional<int64_t> archive_seq(const fs::path& p) {
  if (p.extension() != ".pcm") return std::nullopt;
  auto n = core::parse_int(p.stem().string());
  if (!n) return std::nullopt;
  return static_cast<int64_t>(*n);
}

// The chunk bytes of the interview on disk; the caller holds the
// interview's lock.
uint64_t archive_pending_bytes(int64_t interview_id, const fs::path& dir) {
  auto& s = archive_state();
  {
    std::lock_guard g(s.mu);
    if (auto it = s.pending_bytes.find(interview_id); it != s.pending_bytes.end())
      return it->second;
  }
  // The folder is summed without holding mu. The interview's lock, held by the caller, keeps
  // append_chunk and close_archive from changing the files in the meantime.
  uint64_t sum = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (archive_seq(entry.path())) sum += entry.file_size(ec);
  std::lock_guard g(s.mu);
  s.pending_bytes[interview_id] = sum;
  return sum;
}

void archive_forget_pending(int64_t interview_id) {
  auto& s = archive_state();
  std::lock_guard g(s.mu);
  s.pending_bytes.erase(interview_id);
}

}  // namespace

std::string make_wav(const std::string& pcm, int sample_rate) {
  return archive_wav_header(pcm.size(), sample_rate) + pcm;
}

uint64_t max_audio_bytes() {
  const long long v = env::get_int("ASR_AUDIO_MAX_BYTES", kDefaultMaxAudioBytes);
  // Zero or a negative setting falls back to the default, so it does not switch the limit off.
  return v > 0 ? static_cast<uint64_t>(v) : kDefaultMaxAudioBytes;
}

fs::path chunk_dir(int64_t interview_id) {
  return archive_temp_dir() / ("asr_audio_" + std::to_string(interview_id));
}

void ensure_archive(int64_t interview_id, const std::string& tenant_id) {
  {
    auto& s = archive_state();
    std::lock_guard g(s.mu);
    // emplace keeps an existing entry: the first tenant noted for an interview stays until it is
    // closed or reset.
    s.tenants.emplace(interview_id, tenant_id);
  }
  std::error_code ec;
  // A failure is passed over here; append_chunk creates the folder again and throws if that does
  // not work.
  fs::create_directories(chunk_dir(interview_id), ec);
}

bool append_chunk(int64_t interview_id, int64_t seq, const std::string& data) {
  auto lock = archive_lock(interview_id);
  std::lock_guard g(*lock);
  const fs::path dir = chunk_dir(interview_id);
  fs::create_directories(dir);
  const fs::path file = dir / (std::to_string(seq) + ".pcm");
  // A sequence number already stored is not written again, and false tells the caller so. The test
  // comes before the size limit, so resending a known chunk does not raise AudioLimitError.
  if (fs::exists(file)) return false;
  const uint64_t held = archive_pending_bytes(interview_id, dir);
  const uint64_t limit = max_audio_bytes();
  // Refused before anything is written: with a limit of 1000 and 900 bytes held, a chunk of 100
  // still fits and one of 101 throws.
  if (held + data.size() > limit) throw AudioLimitError(limit);
  const fs::path part = dir / (std::to_string(seq) + ".pcm.part");
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write audio chunk " + file.string());
  }
  // The chunk gets its .pcm name only after the write, so an interrupted write leaves a .part
  // file, which archive_seq ignores and a resend truncates.
  fs::rename(part, file);
  {
    auto& s = archive_state();
    std::lock_guard g(s.mu);
    // Updated only after the rename, so a write that throws does not count towards the limit.
    s.pending_bytes[interview_id] = held + data.size();
  }
  return true;
}

bool has_pending_audio(int64_t interview_id) {
  std::error_code ec;
  const fs::path dir = chunk_dir(interview_id);
  if (!fs::is_directory(dir, ec)) return false;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (archive_seq(entry.path())) return true;
  return false;
}

// Returns the new URI on success and prev_uri when there is nothing to add. When fetching, joining
// or uploading fails it returns nullopt and leaves the chunks on disk for a later close.
std::optional<std::string> close_archive(int64_t interview_id, const std::string& tenant_id,
                                         int sample_rate, const std::optional<std::string>& prev_uri,
                                         int retries) {
  std::string tenant = tenant_id;
  {
    auto& s = archive_state();
    std::lock_guard g(s.mu);
    auto it = s.tenants.find(interview_id);
    if (it != s.tenants.end()) {
      // The tenant noted by ensure_archive takes precedence over the argument.
      tenant = it->second;
      s.tenants.erase(it);
    }
  }
  auto lock = archive_lock(interview_id);
  // Held to the end, including uploads and waits, so append_chunk for the same interview blocks
  // until the close is over and cannot add a file that would be deleted unjoined.
  std::lock_guard g(*lock);
  std::error_code ec;
  const fs::path dir = chunk_dir(interview_id);
  if (!fs::is_directory(dir, ec)) return prev_uri;
  std::vector<std::pair<int64_t, fs::path>> chunks;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (auto seq = archive_seq(entry.path())) chunks.emplace_back(*seq, entry.path());
  if (chunks.empty()) {
    fs::remove_all(dir, ec);
    return prev_uri;
  }
  // Pairs sort by sequence number first, so chunk 2 comes before chunk 10; sorting by file name
  // would turn them round.
  std::sort(chunks.begin(), chunks.end());
  // The folder changes below (a stored upload removes it): the next chunk
  // counts it afresh.
  archive_forget_pending(interview_id);
  uint64_t new_len = 0;
  for (const auto& [seq, path] : chunks) new_len += fs::file_size(path, ec);

  // The joined file is written in one pass from the files themselves: the
  // audio goes through a small buffer and is never held whole.
  const fs::path base = archive_temp_dir();
  const fs::path prev_file = base / ("asr_prev_" + std::to_string(interview_id) + ".wav");
  // Removes the downloaded recording on every way out, including the early returns and exceptions
  // below.
  struct PrevRemover {
    fs::path file;
    ~PrevRemover() {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } prev_remover{prev_file};
  std::optional<ArchiveWav> prev;
  if (prev_uri && !prev_uri->empty()) {
    bool fetched = false;
    try {
      fetched = archive_download(*prev_uri, prev_file, tenant);
    } catch (const std::exception&) {
      fetched = false;
    }
    // Uploading the new chunks alone would yield a recording without its earlier part, so the
    // close stops here.
    if (!fetched) {
      archive_log()->error("[asr.audio] 既有录音下载失败,无法累积 iv={} uri={}", interview_id,
                           *prev_uri);
      return std::nullopt;
    }
    try {
      prev = archive_wav_layout(prev_file);
    } catch (const std::exception& e) {
      archive_log()->error("[asr.audio] 读取既有录音失败,跳过累积 iv={}: {}", interview_id,
                           e.what());
      return std::nullopt;
    }
    // The old samples are copied byte for byte under a new header that states mono, 16 bits and
    // sample_rate. Audio in another format would play back wrongly.
    if (prev->channels != 1 || prev->sample_width != 2 || prev->rate != sample_rate) {
      archive_log()->error("[asr.audio] 既有录音格式不符({}ch/{}B/{}Hz),跳过累积 iv={}",
                           prev->channels, prev->sample_width, prev->rate, interview_id);
      return std::nullopt;
    }
  }

  const std::string filename = "interview_" + std::to_string(interview_id) + ".wav";
  const fs::path wav = base / ("asr_interview_" + std::to_string(interview_id) + ".wav");
  try {
    const uint64_t total = (prev ? prev->data_len : 0) + new_len;
    // The size fields in the header are 32 bits wide, so a larger total could not be stated there.
    if (total > kWavMaxDataBytes)
      throw std::runtime_error("joined audio of " + std::to_string(total) +
                               " bytes exceeds the WAV format");
    std::ofstream out(wav, std::ios::binary | std::ios::trunc);
    const std::string header = archive_wav_header(total, sample_rate);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    if (prev) archive_copy(prev_file, prev->data_at, prev->data_len, out);
    for (const auto& [seq, path] : chunks) archive_copy(path, 0, fs::file_size(path), out);
    // Closing flushes the last buffered bytes, so the stream is checked only afterwards; a full
    // disk may not show until then.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + wav.string());
  } catch (const std::exception& e) {
    archive_log()->error("[asr.audio] 写 WAV 失败,保留分片 iv={}: {}", interview_id, e.what());
    return std::nullopt;
  }

  for (int attempt = 1; attempt <= retries; ++attempt) {
    std::optional<std::string> uri;
    try {
      uri = archive_upload(wav, tenant, filename);
      if (!uri || uri->empty())
        archive_log()->warn("[asr.audio] 上传返回空 iv={} attempt={}/{}", interview_id, attempt,
                            retries);
    } catch (const std::exception& e) {
      uri.reset();
      archive_log()->warn("[asr.audio] 上传异常 iv={} attempt={}/{}: {}", interview_id, attempt,
                          retries, e.what());
    }
    // Only a non-empty URI counts as success, and the chunks are deleted only then. An empty
    // result is retried like an exception.
    if (uri && !uri->empty()) {
      fs::remove(wav, ec);
      fs::remove_all(dir, ec);
      return uri;
    }
    // The wait doubles each time, and none follows the last attempt: with three attempts the
    // pauses are 1 and 2 seconds.
    if (attempt < retries) archive_sleep(std::chrono::seconds(1LL << (attempt - 1)));
  }
  archive_log()->error("[asr.audio] 上传{}次全失败,保留本地缓存 iv={} dir={}", retries,
                       interview_id, dir.string());
  return std::nullopt;
}

void set_archive_hooks(ArchiveHooks hooks) {
  auto& s = archive_state();
  std::lock_guard g(s.mu);
  s.hooks = std::move(hooks);
  s.pending_bytes.clear();  // the folder may have changed
}

// Clears the noted tenants and byte counts but leaves the hooks, the locks and the files on disk
// as they are.
void reset_archive_tenants_for_tests() {
  auto& s = archive_state();
  std::lock_guard g(s.mu);
  s.tenants.clear();
  s.pending_bytes.clear();
}

}  // namespace korvana::domains::hr::interview::asr
