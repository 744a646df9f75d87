// Base64 against the copies it replaced: the same text for the same bytes
// in every form, the same bytes (or refusal) for the same text, and an
// access token's round trip byte for byte.
#include "src/core/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "src/core/text.hpp"

namespace korvana {
namespace {

using core::Base64Alphabet;

// ---- the former copies, as they read ----

// Access tokens, install codes, JWT parts.
std::string former_url_encode(std::string_view bytes) {
  static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Read as unsigned, since a signed char above 0x7F would extend its sign over the other bytes of
  // the group.
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  auto b = [data](size_t n) -> uint32_t { return data[n]; };
  // Three bytes make 24 bits, cut into four 6-bit indexes: "foo" is 0x666F6F, giving 25, 38, 61,
  // 47, which is Zm9v. Writing the test as i + 3 keeps inputs shorter than three bytes from
  // wrapping an unsigned subtraction.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
    out += k[v & 63];
  }
  // One byte left over gives two characters and two give three, with the missing low bits as zeros
  // and no padding. The final b of "foob" becomes Yg.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += k[(v >> 6) & 63];
  }
  return out;
}
std::optional<std::string> former_url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character beyond a multiple of four carries 6 bits, too few for a byte, so the text
  // is refused.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z')
      v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z')
      v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9')
      v = ch - '0' + 52;
    else if (ch == '-')
      v = 62;
    else if (ch == '_')
      v = 63;
    else
      return std::nullopt;
    // Old bits may fall off the top of acc, because at most 12 are pending at once. Bits left at
    // the end are dropped unchecked: AB and AA both give one zero byte.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}
// SMS and ASR signatures, voiceprints, bundle signatures, trace pins; the
// storage vendor's form swapped "+/" for "-_".
std::string former_evp_encode(std::string_view bytes, bool url_safe) {
  // Room for four characters per started group of three, so 4 bytes need 8. EVP_EncodeBlock also
  // writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  if (url_safe) {
    // Only the two letters differ; the padding stays, unlike in former_url_encode.
    std::replace(out.begin(), out.end(), '+', '-');
    std::replace(out.begin(), out.end(), '/', '_');
  }
  return out;
}
// DevTools request bodies.
std::string former_devtools_encode(const std::string& in) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned val = 0;
  // bits is the shift for the next 6-bit index, and -6 means nothing is pending. For "f" it rises
  // to 2, gives Z and falls to -4.
  int bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(chars[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // The pending bits are moved up and filled with zeros: for "f", 0x6600 shifted right by 4 and
  // masked is 32, the letter g, and padding makes it Zg==.
  if (bits > -6) out.push_back(chars[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}
// MIME encoded words and DevTools response bodies.
std::string former_lenient_decode(std::string_view in) {
  static const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  for (char ch : in) {
    auto pos = alphabet.find(ch);
    // Whatever is outside the alphabet is skipped, padding included, so this reader never refuses
    // and carries on past an inner pad: Zm=9v gives "foo".
    if (pos == std::string_view::npos) continue;
    buf = (buf << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buf >> bits) & 0xFF);
    }
  }
  return out;
}
// Update bundle keys and signatures.
std::optional<std::string> former_bundle_decode(std::string_view text) {
  std::string in(core::trim(text));
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes in its result, so the pads are taken off by hand:
  // Zm9vYg== returns 6, less 2 pads, leaving the 4 bytes of "foob".
  size_t pad = 0;
  for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}
// Storage vendor upload tokens.
std::optional<std::string> former_upload_decode(std::string text) {
  // Letters of the standard alphabet pass through unchanged, so this reader takes both forms, and
  // text without padding as well.
  for (auto& ch : text) {
    if (ch == '-') ch = '+';
    if (ch == '_') ch = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
  // The pad count is capped at the decoded length so the subtraction cannot wrap: ==== has 3 bytes
  // and 4 pads, and comes out empty.
  out.resize(static_cast<size_t>(n) - std::min<size_t>(pad, static_cast<size_t>(n)));
  return out;
}

// Bytes of every length up to 70 and every value, and some texts.
std::vector<std::string> byte_inputs() {
  std::vector<std::string> out = {"",
                                  "f",
                                  "fo",
                                  "foo",
                                  "foob",
                                  "fooba",
                                  "foobar",
                                  "简历.pdf",
                                  std::string("\0\0\0", 3),
                                  "\xff\xfe\xfd"};
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  out.push_back(all);
  // Each slice ends 3 * (n % 5) bytes before the end of all, so for n = 7 it covers values 243 to
  // 249. The start never falls below 175, which keeps these inputs in the high bytes where sign
  // mistakes show, while the lengths run through every remainder of three.
  for (size_t n = 0; n <= 70; ++n) out.push_back(all.substr(256 - n - 3 * (n % 5), n));
  return out;
}

TEST(Base64, EncodersWriteWhatTheFormerCopiesWrote) {
  for (const auto& bytes : byte_inputs()) {
    EXPECT_EQ(core::base64url_encode(bytes), former_url_encode(bytes)) << bytes.size();
    EXPECT_EQ(core::base64_encode(bytes), former_evp_encode(bytes, false)) << bytes.size();
    EXPECT_EQ(core::base64_encode(bytes), former_devtools_encode(bytes)) << bytes.size();
    EXPECT_EQ(core::base64_encode(bytes, Base64Alphabet::url_safe), former_evp_encode(bytes, true))
        << bytes.size();
  }
  // Fixed answers besides the comparisons, so that two encoders sharing one mistake cannot agree
  // their way through.
  EXPECT_EQ(core::base64_encode("foob"), "Zm9vYg==");
  EXPECT_EQ(core::base64url_encode("foob"), "Zm9vYg");
  // The bits of these two bytes fall into indexes 62, 63 and 60, which reaches both letters that
  // differ between the alphabets.
  EXPECT_EQ(core::base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(core::base64_encode("\xfb\xff", Base64Alphabet::url_safe), "-_8=");
}

TEST(Base64, AnAccessTokenRoundTripsByteForByte) {
  for (const auto& bytes : byte_inputs()) {
    const std::string token = core::base64url_encode(bytes);
    EXPECT_EQ(token.find('='), std::string::npos);
    EXPECT_EQ(core::base64url_decode(token), bytes) << token;
    EXPECT_EQ(former_url_decode(token), bytes) << token;
    const std::string padded = core::base64_encode(bytes);
    EXPECT_EQ(core::base64_decode(padded), bytes) << padded;
    EXPECT_EQ(core::base64_decode_lenient(padded), bytes) << padded;
    EXPECT_EQ(core::base64_decode_checked(padded), bytes) << padded;
  }
  // 32 bytes: the 43 characters after the agent token's prefix.
  const std::string key(
      "\x00\x01\x02\xfd\xfe\xff\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0"
      "\xb0\xc0\xd0\xe0\xf0\x3e\x3f\xfb\xef\xbe\x7f\x00\x41\x42\x43\x44",
      32);
  // Ten full groups give 40 characters and the two bytes left over give 3. The key is built with
  // an explicit length because it holds zero bytes.
  const std::string token = core::base64url_encode(key);
  EXPECT_EQ(token, "AAEC_f7_ECAwQFBgcICQoLDA0ODwPj_7775_AEFCQ0Q");
  EXPECT_EQ(token, former_url_encode(key));
  EXPECT_EQ(core::base64url_decode(token), key);
}

TEST(Base64, ReadersGiveTheFormerResultsOnOddText) {
  const std::vector<std::string> texts = {
      "",           "=",          "==",           "A",     "AB",       "ABC",      "ABCD",
      "AB==",       "ABC=",       "AB=",          "A===",  "====",     "Zm9vYg",   "Zm9vYg==",
      "Zm9v\nYg==", " Zm9vYg== ", "Zm9vYg==\r\n", "Zm 9v", "Zm9v-_8",  "Zm9v+/8=", "Zm9v+/8",
      "-_8=",       "Zm9vYg===",  "Zm=9v",        "@@@@",  "Zm9vYmFy", "中文AAAA", "QUJD\tREVG"};
  for (const auto& t : texts) {
    // The readers differ on purpose and each is held to its own predecessor: for Zm9v+/8= the URL
    // reader refuses the plus sign, while the lenient one decodes it.
    EXPECT_EQ(core::base64url_decode(t), former_url_decode(t)) << t;
    EXPECT_EQ(core::base64_decode_lenient(t), former_lenient_decode(t)) << t;
    EXPECT_EQ(core::base64_decode(t, Base64Alphabet::url_safe), former_upload_decode(t)) << t;
    // The bundle reader trims and refuses empty text before decoding.
    const std::string_view trimmed = core::trim(t);
    // Empty text is left out because the answers differ there: the former reader refuses it, the
    // shared one returns an empty string.
    if (!trimmed.empty() && t != "====") {
      EXPECT_EQ(core::base64_decode(trimmed), former_bundle_decode(t)) << t;
    }
  }
  // Four pad characters: the former bundle reader sized its answer below
  // zero and threw std::length_error; the shared reader answers empty.
  EXPECT_EQ(core::base64_decode("===="), std::string());
  EXPECT_THROW(former_bundle_decode("===="), std::length_error);
}

TEST(Base64, CheckedReaderNamesThePaddingFault) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: throws `error`
    std::string error;
  };
  // Six data characters hold whole bytes and lack only their padding, while five leave one that
  // can complete no byte, whatever the padding; hence the two messages.
  const std::vector<Case> cases = {
      {"Zm9vYg==", "foob", ""},
      {"Zm9v\nYg==", "foob", ""},
      {"Zm9vYg==Zm9v", "foob", ""},  // data after padding ends the input
      {"=Zm9v", "foo", ""},          // padding before data does not count
      {"Zm9vYg", std::nullopt, "Incorrect padding"},
      {"Zm9vY", std::nullopt,
       "Invalid base64-encoded string: number of data characters (5) cannot be 1 more than a "
       "multiple of 4"},
  };
  for (const auto& c : cases) {
    if (c.bytes) {
      EXPECT_EQ(core::base64_decode_checked(c.text), *c.bytes) << c.text;
      continue;
    }
    try {
      core::base64_decode_checked(c.text);
      ADD_FAILURE() << "no error: " << c.text;
    } catch (const std::invalid_argument& e) {
      // Only std::invalid_argument is caught, so an error of another type fails the test as well.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

}  // namespace
}  // namespace korvana
