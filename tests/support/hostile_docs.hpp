// Hostile documents for the bound tests, built on the spot and small on
// disk: a ZIP member that inflates to a gigabyte (declaring its size, or
// declaring a small one), a Word body nested 100,000 levels deep, a body
// with a given list of paragraphs. Targets using this header link zlib (z).
#pragma once
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvana::testing {

// One member of a hand-written ZIP: raw deflate bytes plus the CRC and the
// sizes its headers state.
struct RawZipMember {
  std::string name;
  std::string deflated;
  uint32_t crc = 0;
  uint64_t size = 0;      // real unpacked size
  uint64_t declared = 0;  // size written in the headers
};

inline std::string raw_deflate(const std::string& data, int flush) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, flush);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// A member holding `data` (deflated, headers honest).
inline RawZipMember zip_member(const std::string& name, const std::string& data) {
  RawZipMember m;
  m.name = name;
  m.deflated = raw_deflate(data, Z_FINISH);
  m.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                      static_cast<uInt>(data.size())));
  m.size = m.declared = data.size();
  return m;
}

// A member inflating to `mib` MiB of blanks from about 1 KB per MiB: one
// compressed MiB (flushed to a byte boundary) repeated, then a final empty
// block. `declared_bytes` 0 states the real size; else that size (a lie).
inline RawZipMember zip_bomb_member(const std::string& name, uint64_t mib,
                                    uint64_t declared_bytes = 0) {
  const std::string one(1 << 20, ' ');
  const std::string segment = raw_deflate(one, Z_FULL_FLUSH);
  const uLong crc_one = crc32(0, reinterpret_cast<const Bytef*>(one.data()),
                              static_cast<uInt>(one.size()));
  RawZipMember m;
  m.name = name;
  uLong crc = 0;
  for (uint64_t i = 0; i < mib; ++i) {
    m.deflated += segment;
    crc = i == 0 ? crc_one : crc32_combine(crc, crc_one, static_cast<z_off_t>(one.size()));
  }
  m.deflated += std::string("\x03\x00", 2);  // final fixed block, end of block
  m.crc = static_cast<uint32_t>(crc);
  m.size = mib << 20;
  m.declared = declared_bytes ? declared_bytes : m.size;
  return m;
}

inline void zip_put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void zip_put32(std::string& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The members as a ZIP file (deflate, no ZIP64: sizes below 4 GiB).
inline void write_raw_zip(const std::filesystem::path& path,
                          const std::vector<RawZipMember>& members) {
  std::string out, central;
  for (const auto& m : members) {
    const uint64_t offset = out.size();
    zip_put32(out, 0x04034b50);
    zip_put16(out, 20);
    zip_put16(out, 0);
    zip_put16(out, 8);
    zip_put32(out, 0);  // time and date
    zip_put32(out, m.crc);
    zip_put32(out, m.deflated.size());
    zip_put32(out, m.declared);
    zip_put16(out, static_cast<uint32_t>(m.name.size()));
    zip_put16(out, 0);
    out += m.name;
    out += m.deflated;
    zip_put32(central, 0x02014b50);
    zip_put16(central, 20);
    zip_put16(central, 20);
    zip_put16(central, 0);
    zip_put16(central, 8);
    zip_put32(central, 0);
    zip_put32(central, m.crc);
    zip_put32(central, m.deflated.size());
    zip_put32(central, m.declared);
    zip_put16(central, static_cast<uint32_t>(m.name.size()));
    zip_put32(central, 0);  // extra and comment lengths
    zip_put32(central, 0);  // disk, internal attributes
    zip_put32(central, 0);  // external attributes
    zip_put32(central, offset);
    central += m.name;
  }
  const uint64_t cd_offset = out.size();
  out += central;
  zip_put32(out, 0x06054b50);
  zip_put32(out, 0);
  zip_put16(out, static_cast<uint32_t>(members.size()));
  zip_put16(out, static_cast<uint32_t>(members.size()));
  zip_put32(out, central.size());
  zip_put32(out, cd_offset);
  zip_put16(out, 0);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

inline const char* kHostileWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A document.xml whose one paragraph nests `levels` run elements.
inline std::string deep_document_xml(size_t levels) {
  std::string xml = std::string("<?xml version=\"1.0\"?><w:document xmlns:w=\"") + kHostileWordNs +
                    "\"><w:body><w:p>";
  xml.reserve(xml.size() + levels * 11 + 64);
  for (size_t i = 0; i < levels; ++i) xml += "<w:r>";
  xml += "<w:t>x</w:t>";
  for (size_t i = 0; i < levels; ++i) xml += "</w:r>";
  return xml + "</w:p></w:body></w:document>";
}

// A document.xml of plain paragraphs (text must need no escaping).
inline std::string paragraphs_document_xml(const std::vector<std::string>& lines) {
  std::string xml = std::string("<?xml version=\"1.0\"?><w:document xmlns:w=\"") + kHostileWordNs +
                    "\"><w:body>";
  for (const auto& l : lines) xml += "<w:p><w:r><w:t>" + l + "</w:t></w:r></w:p>";
  return xml + "</w:body></w:document>";
}

// The bytes of a file.
inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace korvana::testing
