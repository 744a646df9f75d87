// Base64 in the forms this program writes and reads.
//
// Writing:
// - `base64_encode`: padded, standard alphabet ("+/") by default or the
//   URL-safe one ("-_"); the form mail, signatures, DevTools and vendor
//   APIs expect.
// - `base64url_encode`: URL-safe and unpadded, the form of access tokens,
//   install codes and JWT parts.
// Reading (each keeps the leniency its callers rely on):
// - `base64url_decode`: URL-safe, trailing "=" optional; nullopt on any
//   other character or a length of 4n+1. Round-trips `base64url_encode`.
// - `base64_decode`: padded text as OpenSSL's block decoder reads it
//   (blanks around it allowed); nullopt when the length is not a multiple
//   of four or a character is outside the alphabet. With the URL-safe
//   alphabet "+/" are accepted too and missing padding is supplied.
// - `base64_decode_lenient`: standard alphabet, every other character
//   (blanks, line breaks, "=") skipped; never fails. For MIME words and
//   DevTools bodies.
// - `base64_decode_checked`: standard alphabet, characters outside it
//   skipped, data after padding ignored; throws std::invalid_argument
//   ("Incorrect padding", "Invalid base64-encoded string: ...") when the
//   padding does not close the data. For keys given by an operator.
//
//   std::string token = core::base64url_encode(random_bytes(32));
//   auto bytes = core::base64url_decode(token);  // == the 32 bytes
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace korvana::core {

enum class Base64Alphabet { standard, url_safe };

std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::standard);
std::string base64url_encode(std::string_view bytes);

std::optional<std::string> base64url_decode(std::string_view text);
std::optional<std::string> base64_decode(std::string_view text,
                                         Base64Alphabet alphabet = Base64Alphabet::standard);
std::string base64_decode_lenient(std::string_view text);
std::string base64_decode_checked(std::string_view text);

}  // namespace korvana::core
