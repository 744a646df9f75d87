// Reading the lines of an IMAP answer that vmime's parser is not given
// (vmime_imap.cpp). Standard library only: the mail module links nothing
// of this project.
#pragma once
#include <cctype>
#include <optional>
#include <string>

#include "src/domains/hr/mail/transport.hpp"

namespace korvana::mail_transport {

// The UID and INTERNALDATE of an untagged FETCH response line
// ("* 3 FETCH (UID 7 INTERNALDATE "16-Dec-2026 06:00:00 +0800")") that
// has both. Items are a name, a space and a number, an atom, a quoted
// string or a list without nesting; anything else ends the reading.
inline std::optional<domains::hr::mail::ImapInternalDate> imap_internal_date_of(const std::string& line) {
  if (line.rfind("* ", 0) != 0) return std::nullopt;
  const std::string opening = " FETCH (";
  size_t at = line.find(opening);
  if (at == std::string::npos) return std::nullopt;
  at += opening.size();
  domains::hr::mail::ImapInternalDate out;
  while (at < line.size() && line[at] != ')') {
    const size_t name_end = line.find(' ', at);
    if (name_end == std::string::npos) break;
    std::string name = line.substr(at, name_end - at);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    at = name_end + 1;
    if (at >= line.size()) break;
    size_t end = std::string::npos;
    if (line[at] == '"') {
      end = line.find('"', at + 1);
      if (end == std::string::npos) break;
      if (name == "INTERNALDATE") out.text = line.substr(at + 1, end - at - 1);
      ++end;
    } else if (line[at] == '(') {
      end = line.find(')', at);
      if (end == std::string::npos) break;
      ++end;
    } else {
      end = line.find_first_of(" )", at);
      if (end == std::string::npos) end = line.size();
      if (name == "UID") {
        long long uid = 0;
        bool digits = end > at && end - at <= 18;
        for (size_t k = at; digits && k < end; ++k) {
          if (!std::isdigit(static_cast<unsigned char>(line[k]))) digits = false;
          else uid = uid * 10 + (line[k] - '0');
        }
        if (digits) out.uid = uid;
      }
    }
    at = end;
    if (at < line.size() && line[at] == ' ') ++at;
  }
  if (out.uid > 0 && !out.text.empty()) return out;
  return std::nullopt;
}

}  // namespace korvana::mail_transport
