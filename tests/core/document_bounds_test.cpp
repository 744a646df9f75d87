// The bounded readers every reader of outside documents uses: hostile
// archives and XML parts are refused with the bound named, within a stated
// memory bound, and a sound document still reads.
#include "src/core/document_bounds.hpp"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "src/core/text.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/hostile_docs.hpp"
#include "tests/support/peak_memory.hpp"

namespace korvana::core {
namespace {

using korvana::testing::PeakMemory;
using korvana::testing::RawZipMember;

// Reads word/document.xml the way the Word readers do: inflate, count the
// tags, parse, check the nesting.
void read_word_body(const std::filesystem::path& file) {
  auto xml = read_zip_entry(file, "word/document.xml");
  ASSERT_TRUE(xml.has_value());
  check_xml_markup(*xml);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer_inplace(xml->data(), xml->size()));
  check_xml_depth(doc);
}

TEST(DocumentBounds, HostileDocumentsAreRefusedWithinMemory) {
  struct Case {
    std::string name;
    std::vector<RawZipMember> members;
    std::string refusal;  // "" = reads
    size_t max_growth;    // peak memory bound of the read
  };
  std::string tags;
  for (size_t i = 0; i <= kXmlMaxTags / 2; ++i) tags += "<a/><b/>";
  // One element with `n` attributes (Word files put thousands of rsid
  // attributes on nothing; the parser builds a record for each).
  const auto attributes = [](size_t n, std::string_view value) {
    std::string xml = "<w:document xmlns:w=\"" + std::string(korvana::testing::kHostileWordNs) + "\"";
    xml.reserve(xml.size() + n * (value.size() + 8) + 64);
    for (size_t i = 0; i < n; ++i) (((xml += " w:a=\"") += value) += "\"");
    return xml + "><w:body/></w:document>";
  };
  const std::vector<Case> cases = {
      {"sound document",
       {korvana::testing::zip_member(
           "word/document.xml", korvana::testing::paragraphs_document_xml({"甲", "乙"}))},
       "",
       16u << 20},
      {"nesting at the bound",
       {korvana::testing::zip_member("word/document.xml",
                                     korvana::testing::deep_document_xml(kXmlMaxDepth - 5))},
       "",
       16u << 20},
      {"nesting of 100,000 levels",
       {korvana::testing::zip_member("word/document.xml",
                                     korvana::testing::deep_document_xml(100000))},
       "嵌套超过上限 256 层",
       64u << 20},
      {"1 GiB bomb declaring its size",
       {korvana::testing::zip_bomb_member("word/document.xml", 1024)},
       "解压后超过上限 64 MB",
       16u << 20},
      {"1 GiB bomb declaring 1 MiB",
       {korvana::testing::zip_bomb_member("word/document.xml", 1024, 1 << 20)},
       "解压后超过上限 64 MB",
       16u << 20},
      {"2,000,002 tags",
       {korvana::testing::zip_member("word/document.xml", tags)},
       "标签与属性超过上限 2000000 个",
       48u << 20},
      // 36 MB of attributes on one element: refused by counting, nothing
      // parsed, so the read costs the inflated part alone.
      {"6,000,000 attributes",
       {korvana::testing::zip_member("word/document.xml", attributes(6000000, ""))},
       "标签与属性超过上限 2000000 个",
       64u << 20},
      {"attributes at the bound",
       {korvana::testing::zip_member("word/document.xml", attributes(kXmlMaxTags - 10, ""))},
       "",
       // The part (12 MB) and its tree, about 40 bytes an attribute.
       160u << 20},
      {"17 MB of attribute values",
       {korvana::testing::zip_member("word/document.xml",
                                     attributes(17, std::string(1 << 20, 'v')))},
       "属性值超过上限 16 MB",
       48u << 20},
      {"an attribute value holding \">\" and \"=\"",
       {korvana::testing::zip_member("word/document.xml", attributes(3, "a>b=c"))},
       "",
       16u << 20},
  };
  korvana::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / "case.docx";
    korvana::testing::write_raw_zip(file, c.members);
    // Twice: a refused document costs no more the second time.
    for (int round = 0; round < 2; ++round) {
      PeakMemory peak;
      std::string error;
      try {
        read_word_body(file);
      } catch (const DocumentLimitError& e) {
        error = e.what();
      }
      if (c.refusal.empty())
        EXPECT_EQ(error, "");
      else
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_LT(peak.growth(), c.max_growth);
    }
  }
}

TEST(DocumentBounds, ManyMembersAndSummedMembersAreBounded) {
  korvana::testing::TempDir dir;
  const auto many = dir.path() / "many.zip";
  std::vector<RawZipMember> members;
  for (size_t i = 0; i <= kArchiveMaxEntries; ++i)
    members.push_back(korvana::testing::zip_member("m" + std::to_string(i), "x"));
  korvana::testing::write_raw_zip(many, members);
  EXPECT_THROW(read_zip_entry(many, "m1"), DocumentLimitError);

  // Members within the bound one by one but not together.
  const auto parts = dir.path() / "parts.zip";
  korvana::testing::write_raw_zip(parts, {korvana::testing::zip_bomb_member("word/a.xml", 40),
                                          korvana::testing::zip_bomb_member("word/b.xml", 40),
                                          korvana::testing::zip_member("other.bin", "x")});
  auto word = [](std::string_view n) { return n.starts_with("word/"); };
  EXPECT_THROW(read_zip_entries(parts, word), DocumentLimitError);
  const auto one = read_zip_entries(parts, [](std::string_view n) { return n == "word/a.xml"; });
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].second.size(), 40u << 20);
  EXPECT_EQ(read_zip_entry(parts, "missing.xml"), std::nullopt);

  const auto junk = dir.path() / "junk.docx";
  std::ofstream(junk) << "not a zip";
  EXPECT_THROW(read_zip_entry(junk, "word/document.xml"), std::runtime_error);
}

TEST(CleanFileName, ShortensAndCleansOutsideNames) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"简历.pdf", "简历.pdf"},
           {"C:\\Users\\a\\张三.docx", "张三.docx"},
           {"../../etc/passwd", "passwd"},
           {std::string("a\0b.pdf", 7), "ab.pdf"},
           {"  \t.. ", "upload"},
           {"王五\u202excod.pdf", "王五xcod.pdf"},
           {"\u200b\ufeff张三\u2066简历\u2069\u061c.docx\u200d", "张三简历.docx"},
           {"a\u0085b\u009f\x7f.pdf", "ab.pdf"},
           {"\u00ad\u202e", "upload"},
           {std::string(300, 'n') + ".pdf", std::string(50, 'n') + ".pdf"},
           {[] {
              std::string s;
              for (int i = 0; i < 100; ++i) s += "简";
              return s + ".docx";
            }(),
            [] {
              std::string s;
              for (int i = 0; i < 50; ++i) s += "简";
              return s + ".docx";
            }()},
       }) {
    SCOPED_TRACE(c.in);
    const std::string got = clean_file_name(c.in);
    EXPECT_EQ(got, c.out);
    EXPECT_LE(got.size(), 190u);
  }
  // Four-byte characters are cut further to stay within 180 bytes.
  std::string wide;
  for (int i = 0; i < 80; ++i) wide += "\xF0\x9F\x98\x80";
  const std::string got = clean_file_name(wide + ".pdf");
  EXPECT_LE(got.size(), 180u);
  EXPECT_TRUE(got.ends_with(".pdf"));
}

}  // namespace
}  // namespace korvana::core
