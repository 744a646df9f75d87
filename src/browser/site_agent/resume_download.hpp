// Downloads the attachment resume of the candidate opened on the chat page:
// path A clicks the summary's attachment button and captures the file
// request, path V clicks the download control of the viewer it opened, path
// B clicks the file card in the conversation. The file is fetched with the
// browser's own cookies and stored in the tenant's resume folder; when
// everything fails a probe dump of the page is kept for diagnosis.
//
//   auto path = try_download_resume_from_chat(page, "12345");
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/rpa/pacing.hpp"

namespace korvana::browser::site_agent {

// The file kind of a body by its first bytes: "pdf", "docx", "doc" or
// "bin"; empty for a body under 1024 bytes.
std::string resume_kind(std::string_view body);

// Only https addresses on the site's domain (its host or a sub-domain), or
// the configured site origin itself, may be downloaded.
bool resume_url_allowed(const std::string& url);

// A data id mapped to a file-name-safe alphabet ([A-Za-z0-9_-], others "_").
std::string resume_safe_id(std::string_view data_id);

struct ResumeDownloadOptions {
  Pacer* pacer = nullptr;  // null: default_pacer()
  // Seconds since the epoch for file names; empty: the system clock.
  std::function<long long()> now_s;
  // Empty tenant: the current one.
  std::string tenant_id;
};

// The saved file's absolute path, or nothing. Raises page-script time-outs
// of the card and viewer steps and a failed file write.
std::optional<std::string> try_download_resume_from_chat(const cdp::Page& page,
                                                         const std::string& data_id,
                                                         const ResumeDownloadOptions& options = {});

}  // namespace korvana::browser::site_agent
