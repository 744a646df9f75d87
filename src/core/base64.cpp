/*
 * Turns bytes into base64 text and back through two shared halves: one writer that takes the
 * alphabet and the padding choice, and one joiner that packs six-bit values into bytes. The
 * hand-written readers differ in which characters they refuse, skip or stop at before they hand
 * their values to the joiner. The padded reader goes through OpenSSL's block decoder instead and
 * then trims the bytes that stand for padding.
 */
#include "src/core/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace korvana::core {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string base64_write(std::string_view bytes, std::string_view alphabet, bool padded) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One or two bytes are left; the missing low bits are zero. The single byte 0x4D gives the
  // values 19 and 16, "TQ", then "==" when padded.
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (padded) out.append(rest == 1 ? 2 : 1, '=');
  return out;
}

// The value of `ch` in the standard alphabet, -1 outside it.
int standard_value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == '/') return 63;
  return -1;
}

// Six-bit values to bytes; leftover bits are dropped.
std::string base64_join(const std::vector<int>& values) {
  std::string out;
  out.reserve(values.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (int v : values) {
    // At most six bits wait from earlier characters, so the 24-bit mask drops nothing still
    // needed. For "TQ" the accumulator reaches 0x4D0 with 12 bits: 0x4D goes out and four bits
    // stay behind.
    acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  return base64_write(bytes, alphabet == Base64Alphabet::url_safe ? kUrlSafe : kStandard, true);
}

std::string base64url_encode(std::string_view bytes) {
  return base64_write(bytes, kUrlSafe, false);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A lone last character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<int> values;
  values.reserve(text.size());
  for (char ch : text) {
    // standard_value would accept these two, but here 62 and 63 are written "-" and "_".
    if (ch == '+' || ch == '/') return std::nullopt;
    const int v = ch == '-' ? 62 : ch == '_' ? 63 : standard_value(ch);
    if (v < 0) return std::nullopt;
    values.push_back(v);
  }
  return base64_join(values);
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  std::string in(text);
  if (alphabet == Base64Alphabet::url_safe) {
    std::replace(in.begin(), in.end(), '-', '+');
    std::replace(in.begin(), in.end(), '_', '/');
    while (in.size() % 4 != 0) in += '=';
  }
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // The block decoder reads padding as zero bits: drop what it stands for.
  size_t end = in.size();
  // The decoder ignores blanks at the end, so the count of "=" has to start before them.
  while (end > 0 &&
         (in[end - 1] == ' ' || in[end - 1] == '\t' || in[end - 1] == '\r' || in[end - 1] == '\n'))
    --end;
  size_t pad = 0;
  for (size_t i = end; i > 0 && in[i - 1] == '='; --i) ++pad;
  // Three bytes are counted for every four characters, padding included: "TQ==" gives n = 3 and
  // pad = 2, leaving one byte. The min keeps the unsigned subtraction from wrapping.
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, static_cast<size_t>(n)));
  return out;
}

std::string base64_decode_lenient(std::string_view text) {
  std::vector<int> values;
  values.reserve(text.size());
  for (char ch : text) {
    if (int v = standard_value(ch); v >= 0) values.push_back(v);
  }
  // A single value left after whole groups yields no byte, so a cut-off text loses its tail
  // instead of failing.
  return base64_join(values);
}

std::string base64_decode_checked(std::string_view text) {
  std::vector<int> values;
  size_t pads = 0;
  for (char ch : text) {
    if (ch == '=') {
      // Padding only counts after data; data after padding ends the input.
      if (!values.empty()) ++pads;
      continue;
    }
    const int v = standard_value(ch);
    if (v < 0) continue;
    if (pads > 0) break;
    values.push_back(v);
  }
  const size_t rem = values.size() % 4;
  if (rem == 1) {
    throw std::invalid_argument("Invalid base64-encoded string: number of data characters (" +
                                std::to_string(values.size()) +
                                ") cannot be 1 more than a multiple of 4");
  }
  // Two values left over need two "=", three need one, and extra ones are accepted. "TQ=" has rem
  // 2 and one pad, so it is refused.
  if (rem != 0 && pads < 4 - rem) throw std::invalid_argument("Incorrect padding");
  return base64_join(values);
}

}  // namespace korvana::core
