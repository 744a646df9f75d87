// Form bodies: multipart/form-data and application/x-www-form-urlencoded.
#pragma once
#include <string>
#include <string_view>

#include "src/http/request.hpp"

namespace korvana::http {

// Parses `body` by its content type. Any other content type gives an empty
// form. A file part over kMaxUploadBytes throws HttpException 413 (detail
// "文件过大（<whole MB>MB），上限 20MB"); a malformed multipart body
// (no boundary, unterminated part) throws HttpException 400.
Form parse_form(std::string_view content_type, std::string_view body);

}  // namespace korvana::http
