#include "src/storage/object_storage/resume_object.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/storage/object_storage/storage.hpp"

namespace korvana::storage::object_storage {

namespace {

auto& resume_object_log() {
  static auto l = core::logger("src.storage.object_storage.resume_object");
  return l;
}

std::string resume_object_hex(const unsigned char* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

}  // namespace

std::string resume_object_name(const std::string& data_id, const std::filesystem::path& file) {
  std::string key;
  for (char ch : data_id) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 ch == '_' || ch == '-';
    key += plain ? ch : '_';
  }
  if (key.empty()) key = "candidate";
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 unavailable");
  std::vector<char> buf(65536);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &digest_len);
  // A mail body kept as the application keeps its marker ending: readers
  // tell it from a resume file by that ending.
  const std::string name = file.filename().string();
  if (std::string_view(name).ends_with(kBodyDocumentSuffix))
    return key + "_" + resume_object_hex(digest, 8) + "_" + kBodyDocumentSuffix;
  std::string ext = file.extension().string();
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static const std::array<std::string_view, 7> allowed = {".pdf", ".doc", ".docx", ".rtf",
                                                          ".png", ".jpg", ".jpeg"};
  if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end()) ext = ".bin";
  return key + "_" + resume_object_hex(digest, 8) + ext;
}

std::string persist_resume_pdf(const std::string& local_path, const std::string& data_id) {
  if (local_path.empty()) return local_path;
  if (local_path.starts_with("qiniu://") || local_path.starts_with("local://")) return local_path;
  if (!is_configured()) return local_path;
  std::optional<std::string> uri;
  try {
    std::string tenant = context::current_tenant();
    if (tenant.empty()) tenant = "default";
    std::string object_name = resume_object_name(data_id, local_path);
    resume_object_log()->info("[storage] 简历 {} 存为 {}（原文件名 {}）", data_id, object_name,
                              std::filesystem::path(local_path).filename().string());
    uri = upload(local_path, tenant, object_name, "resumes");
  } catch (const std::exception& e) {
    resume_object_log()->warn("[storage] 上传异常: {}", e.what());
  }
  if (!uri || uri->empty()) {
    resume_object_log()->warn("[storage] 上传失败，保留本地路径：{}", local_path);
    return local_path;
  }
  return *uri;
}

}  // namespace korvana::storage::object_storage
