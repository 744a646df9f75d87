/*
 * Gives a resume a storage name built from its record id and its content, uploads it, and returns
 * the value to keep as its path. persist_resume_pdf first passes through values that need no
 * upload, then asks resume_object_name for the name and hands the file to the storage dispatch.
 * The same id, content and file ending lead to the same name, so a repeated upload targets the
 * same object.
 */
#include "src/storage/object_storage/resume_object.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "src/context/tenant.hpp"
#include "src/core/digest.hpp"
#include "src/core/log.hpp"
#include "src/storage/object_storage/storage.hpp"

namespace korvana::storage::object_storage {

namespace {

auto& resume_object_log() {
  static auto l = core::logger("src.storage.object_storage.resume_object");
  return l;
}

}  // namespace

std::string resume_object_name(const std::string& data_id, const std::filesystem::path& file) {
  std::string key;
  // This works on bytes, so a two-byte UTF-8 character becomes "__". Replacing "/" keeps the id
  // from adding path segments: "a.b/1" becomes "a_b_1".
  for (char ch : data_id) {
    bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                 ch == '_' || ch == '-';
    key += plain ? ch : '_';
  }
  if (key.empty()) key = "candidate";
  // The digest makes changed content land under a new name even when the id is the same.
  const std::string digest = core::sha256_file_hex(file).substr(0, 16);
  // A mail body kept as the application keeps its marker ending: readers
  // tell it from a resume file by that ending.
  const std::string name = file.filename().string();
  if (std::string_view(name).ends_with(kBodyDocumentSuffix))
    return key + "_" + digest + "_" + kBodyDocumentSuffix;
  std::string ext = file.extension().string();
  // The cast to unsigned char is needed because tolower is undefined for negative values; ".PDF"
  // ends up as ".pdf".
  for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static const std::array<std::string_view, 7> allowed = {".pdf", ".doc", ".docx", ".rtf",
                                                          ".png", ".jpg", ".jpeg"};
  if (std::find(allowed.begin(), allowed.end(), ext) == allowed.end()) ext = ".bin";
  return key + "_" + digest + ext;
}

std::string persist_resume_pdf(const std::string& local_path, const std::string& data_id) {
  if (local_path.empty()) return local_path;
  if (local_path.starts_with("qiniu://") || local_path.starts_with("local://")) return local_path;
  if (!is_configured()) return local_path;
  // Stays empty when anything in the try throws, so an exception and an empty upload result share
  // the fallback below.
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
