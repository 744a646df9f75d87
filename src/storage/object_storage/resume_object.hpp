// Resume files in object storage: the object name a resume is stored
// under and the value an interaction keeps as its resume path. The
// recruiting-site pass, the client's mailbox job, the server's mail sync and
// the resume library's upload all store resumes through here.
//
//   std::string path = persist_resume_pdf("/tmp/cv.pdf", "c1");
//   // "qiniu://resumes/<tenant>/c1_<hash>.pdf", or the local path
#pragma once
#include <filesystem>
#include <string>

namespace korvana::storage::object_storage {

// The ending of a mail body kept as an application document; its stored
// name keeps it, so readers tell it from a resume file.
inline constexpr const char* kBodyDocumentSuffix = "自投正文.html";

// The stored object name of a resume: "<key>_<first 16 hex of SHA-256 of
// the content>" plus the source's extension when it is one of .pdf, .doc,
// .docx, .rtf, .png, .jpg, .jpeg (else ".bin"); a mail body document keeps
// its ending: "<key>_<hash>_自投正文.html". Characters of the key outside
// [A-Za-z0-9_-] become "_". Throws when the file cannot be read.
std::string resume_object_name(const std::string& data_id, const std::filesystem::path& file);

// The value to store as the interaction's resume_pdf_path. A storage
// address stays as it is; without object storage the local path is kept;
// otherwise the file is uploaded under "resumes" of the current tenant with
// resume_object_name, falling back to the local path when the upload gives
// nothing. Never throws for a failed upload.
std::string persist_resume_pdf(const std::string& local_path, const std::string& data_id);

}  // namespace korvana::storage::object_storage
