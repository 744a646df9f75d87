/*
 * Checks how a stored Word file becomes a PDF: which addresses qualify, what the cleaned copy for
 * the converter still holds, what the jailed converter can reach, and which failures are
 * remembered. The usual path is to build a package, upload it for the tenant "t1", call
 * storage::to_pdf_uri and look at what the run left behind. Often a shell script stands for
 * soffice and adds its arguments to a log in the fixture's folder, so an unchanged log means that
 * no converter ran. Other tests use the real soffice, some of them also directly, to prove that
 * the document would show the unwanted result without the cleaning or the jail. Program, time
 * limit, isolation and jail folder are settings outside the fixture, which TearDown puts back.
 */
#include "src/storage/docx_convert.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/document_bounds.hpp"
#include "src/core/reader_process.hpp"
#include "src/documents/resume_text.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
namespace os = storage::object_storage;

// A Word body: a paragraph of `text`, then a picture linked (not embedded)
// through the relationship "rIdPic", then `more` paragraphs.
std::string linked_picture_document(const std::string& text, const std::string& more = "") {
  // `text` and `more` are pasted in as they are, so `text` must already be escaped XML and `more`
  // must consist of whole elements that may stand in a body. The picture element `<a:blip
  // r:link="rIdPic"/>` is searched for letter by letter in
  // OnlyWhatTheCleaningKnowsReachesTheConverter, so a change to its spelling here has to be made
  // there too.
  return std::string(
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
      R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
      R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
      R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
      R"( xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>)"
      R"(<w:p><w:r><w:t>)") +
         text + R"(</w:t></w:r></w:p><w:p><w:r><w:drawing><wp:inline>)"
      R"(<wp:extent cx="952500" cy="952500"/><wp:docPr id="1" name="p"/><a:graphic>)"
      R"(<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>)"
      R"(<pic:nvPicPr><pic:cNvPr id="1" name="p.png"/><pic:cNvPicPr/></pic:nvPicPr>)"
      R"(<pic:blipFill><a:blip r:link="rIdPic"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>)"
      R"(<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="952500" cy="952500"/></a:xfrm>)"
      R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData>)"
      R"(</a:graphic></wp:inline></w:drawing></w:r></w:p>)" +
         more + "</w:body></w:document>";
}

// A .docx of `document` whose relationship "rIdPic" links `target` as an
// outside picture.
void write_linked_picture_docx(const fs::path& to, const std::string& document,
                               const std::string& target,
                               const std::string& mode = R"( TargetMode="External")",
                               const std::vector<std::pair<std::string, std::string>>& more = {}) {
  // `mode` is the raw text of the attribute with its leading blank, not just a value. That lets a
  // caller write odd forms such as ` TargetMode="External "`, or pass "" to leave the attribute
  // out. `target` is pasted unescaped as well.
  const std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rIdPic" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target=")" +
      target + "\"" + mode + "/></Relationships>";
  const std::string types =
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml")"
      R"( ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)";
  const std::string top =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)";
  std::vector<std::pair<std::string, std::string>> members = {
      {"[Content_Types].xml", types},
      {"_rels/.rels", top},
      {"word/document.xml", document},
      {"word/_rels/document.xml.rels", rels}};
  // Extra members come last. write_zip adds with ZIP_FL_OVERWRITE, so one that bears the name of a
  // member above replaces it instead of standing beside it.
  members.insert(members.end(), more.begin(), more.end());
  write_zip(to, members);
}

// A 64 x 64 red PNG.
std::string tiny_png() {
  // PNG image data is a run of rows, each led by a filter byte (0 for no filter). With 64 pixels
  // of 3 bytes a row takes 1 + 192 = 193 bytes, and the 64 rows take 12,352 bytes before
  // compression.
  std::string raw;
  for (int y = 0; y < 64; ++y) {
    // A single character is added here on purpose: appending the literal "\0" as a C string would
    // add nothing, and the rows would lose their filter byte.
    raw += '\0';
    for (int x = 0; x < 64; ++x) raw += "\xc8\x1e\x1e";
  }
  // compressBound gives the largest size the packed data can take. compress then writes the real
  // length back into `size`, and the resize cuts off the unused tail, which would otherwise end up
  // inside the IDAT chunk.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(packed.data()), &size,
           reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  packed.resize(size);
  // Builds one PNG chunk: the data's length in four bytes, high byte first, then type and data,
  // then a checksum. For the 13 bytes of IHDR the length comes out as 00 00 00 0D.
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string out;
    for (int i = 3; i >= 0; --i) out += static_cast<char>((data.size() >> (8 * i)) & 0xff);
    const std::string body = type + data;
    // The checksum covers the type and the data but not the length field, as PNG requires; a
    // decoder may reject the chunk otherwise.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                            static_cast<uInt>(body.size()));
    out += body;
    for (int i = 3; i >= 0; --i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
    return out;
  };
  // The explicit lengths matter for binary literals. Built without the 13, the IHDR string would
  // end at its first zero byte and be empty. Its bytes give width 0x40 = 64, height 64, 8 bits per
  // channel and colour type 2 (RGB), which has to agree with the rows packed above.
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", std::string("\0\0\0\x40\0\0\0\x40\x08\x02\0\0\0", 13)) +
         chunk("IDAT", packed) + chunk("IEND", "");
}

// An ordinary resume as Word writes one: a styled title, paragraphs, a
// table, a numbered list, a footnote, a formula, an embedded picture
// (`png`), a text box written as a choice with its fallback, an
// alternative only a later program knows, and a header.
std::vector<std::pair<std::string, std::string>> ordinary_docx(const std::string& png) {
  // `png` goes in unchecked as the picture member. The cleaning test passes the PNG signature
  // followed by marker text, which is enough to find it again in the copy; the test with the real
  // converter passes a picture that can be drawn.
  const std::string W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  // References in this body need their other end in the parts below: the style "Title" in
  // styles.xml, footnote 1 in footnotes.xml, list 1 in numbering.xml, and rIdPng and rIdH among
  // the relationships. The text box has the same words in its choice and its fallback, so finding
  // the words does not tell which branch was used; `wps:txbx` and `v:shape` do. The second
  // alternative has different words in its branches, CHOICE-7741 against 后备文字.
  const std::string document =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w=")" + W +
      R"(" xmlns:r=")" + rel +
      R"(" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
      R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
      R"( xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture")"
      R"( xmlns:m="http://schemas.openxmlformats.org/officeDocument/2006/math")"
      R"( xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006")"
      R"( xmlns:wps="http://schemas.microsoft.com/office/word/2010/wordprocessingShape")"
      R"( xmlns:v="urn:schemas-microsoft-com:vml")"
      R"( xmlns:w14="http://schemas.microsoft.com/office/word/2010/wordml" mc:Ignorable="w14"><w:body>)"
      R"(<w:p w14:paraId="1A2B3C4D"><w:pPr><w:pStyle w:val="Title"/></w:pPr><w:r><w:t>王五的简历</w:t></w:r></w:p>)"
      R"(<w:p><w:r><w:t>正文段落</w:t></w:r><w:r><w:footnoteReference w:id="1"/></w:r></w:p>)"
      R"(<w:tbl><w:tblPr><w:tblW w:w="5000" w:type="pct"/><w:tblBorders><w:top w:val="single" w:sz="4"/>)"
      R"(</w:tblBorders></w:tblPr><w:tblGrid><w:gridCol w:w="4000"/><w:gridCol w:w="4000"/></w:tblGrid>)"
      R"(<w:tr><w:tc><w:tcPr><w:tcW w:w="4000" w:type="dxa"/></w:tcPr><w:p><w:r><w:t>表格单元甲</w:t></w:r></w:p></w:tc>)"
      R"(<w:tc><w:p><w:r><w:t>表格单元乙</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
      R"(<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="1"/></w:numPr></w:pPr><w:r><w:t>列表项一</w:t></w:r></w:p>)"
      R"(<w:p><m:oMathPara><m:oMath><m:r><m:t>E=mc</m:t></m:r><m:sSup><m:e><m:r><m:t>y</m:t></m:r></m:e>)"
      R"(<m:sup><m:r><m:t>2</m:t></m:r></m:sup></m:sSup></m:oMath></m:oMathPara></w:p>)"
      R"(<w:p><w:r><w:drawing><wp:inline><wp:extent cx="952500" cy="952500"/><wp:docPr id="1" name="p"/>)"
      R"(<a:graphic><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>)"
      R"(<pic:nvPicPr><pic:cNvPr id="1" name="p.png"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill>)"
      R"(<a:blip r:embed="rIdPng"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm>)"
      R"(<a:off x="0" y="0"/><a:ext cx="952500" cy="952500"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>)"
      R"(</a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>)"
      R"(<w:p><w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:drawing><wp:inline>)"
      R"(<wp:extent cx="1905000" cy="476250"/><wp:docPr id="2" name="t"/><a:graphic>)"
      R"(<a:graphicData uri="http://schemas.microsoft.com/office/word/2010/wordprocessingShape"><wps:wsp>)"
      R"(<wps:cNvSpPr txBox="1"/><wps:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="1905000" cy="476250"/>)"
      R"(</a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></wps:spPr><wps:txbx><w:txbxContent>)"
      R"(<w:p><w:r><w:t>文本框文字</w:t></w:r></w:p></w:txbxContent></wps:txbx><wps:bodyPr/></wps:wsp>)"
      R"(</a:graphicData></a:graphic></wp:inline></w:drawing></mc:Choice><mc:Fallback><w:pict>)"
      R"(<v:shape style="width:150pt;height:37.5pt"><v:textbox><w:txbxContent><w:p><w:r>)"
      R"(<w:t>文本框文字</w:t></w:r></w:p></w:txbxContent></v:textbox></v:shape></w:pict></mc:Fallback>)"
      R"(</mc:AlternateContent></w:r></w:p>)"
      R"(<w:p><mc:AlternateContent xmlns:x9="urn:later-7741"><mc:Choice Requires="x9"><x9:fancy>CHOICE-7741</x9:fancy>)"
      R"(</mc:Choice><mc:Fallback><w:r><w:t>后备文字</w:t></w:r></mc:Fallback></mc:AlternateContent></w:p>)"
      R"(<w:sectPr><w:headerReference w:type="default" r:id="rIdH"/><w:pgSz w:w="11906" w:h="16838"/>)"
      R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="720" w:footer="720")"
      R"( w:gutter="0"/></w:sectPr></w:body></w:document>)";
  const auto relationship = [&](const std::string& id, const std::string& type,
                                const std::string& target) {
    // The type is the last part of the relationship namespace, so "image" becomes
    // ".../relationships/image". Targets are relative to the folder of the part they belong to:
    // "media/image1.png" from the document means word/media/image1.png, while the package's own
    // relationships need the full "word/document.xml".
    return "<Relationship Id=\"" + id + "\" Type=\"" + rel + "/" + type + "\" Target=\"" + target +
           "\"/>";
  };
  // The body names only rIdPng and rIdH. Footnotes, numbering, styles and settings are found by
  // the type of their relationship, so dropping one of those lines detaches the part although no
  // id in the body would dangle.
  const std::string document_rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
      relationship("rIdPng", "image", "media/image1.png") +
      relationship("rIdH", "header", "header1.xml") +
      relationship("rIdF", "footnotes", "footnotes.xml") +
      relationship("rIdN", "numbering", "numbering.xml") +
      relationship("rIdS", "styles", "styles.xml") +
      relationship("rIdT", "settings", "settings.xml") + "</Relationships>";
  const std::string part = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
  return {
      {"[Content_Types].xml",
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="xml" ContentType="application/xml"/></Types>)"},
      {"_rels/.rels",
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
           relationship("rId1", "officeDocument", "word/document.xml") + "</Relationships>"},
      {"word/document.xml", document},
      {"word/_rels/document.xml.rels", document_rels},
      {"word/header1.xml",
       part + "<w:hdr xmlns:w=\"" + W + "\"><w:p><w:r><w:t>页眉文字</w:t></w:r></w:p></w:hdr>"},
      {"word/footnotes.xml",
       part + "<w:footnotes xmlns:w=\"" + W +
           R"("><w:footnote w:type="separator" w:id="-1"><w:p><w:r><w:separator/></w:r></w:p></w:footnote>)"
           R"(<w:footnote w:type="continuationSeparator" w:id="0"><w:p><w:r><w:continuationSeparator/>)"
           R"(</w:r></w:p></w:footnote><w:footnote w:id="1"><w:p><w:r><w:footnoteRef/></w:r>)"
           R"(<w:r><w:t>脚注文字</w:t></w:r></w:p></w:footnote></w:footnotes>)"},
      {"word/numbering.xml",
       part + "<w:numbering xmlns:w=\"" + W +
           R"("><w:abstractNum w:abstractNumId="0"><w:multiLevelType w:val="hybridMultilevel"/>)"
           R"(<w:lvl w:ilvl="0"><w:start w:val="1"/><w:numFmt w:val="decimal"/><w:lvlText w:val="%1."/>)"
           R"(<w:lvlJc w:val="left"/><w:pPr><w:ind w:left="420" w:hanging="420"/></w:pPr></w:lvl>)"
           R"(</w:abstractNum><w:num w:numId="1"><w:abstractNumId w:val="0"/></w:num></w:numbering>)"},
      {"word/styles.xml",
       part + "<w:styles xmlns:w=\"" + W +
           R"("><w:docDefaults><w:rPrDefault><w:rPr><w:sz w:val="21"/></w:rPr></w:rPrDefault>)"
           R"(</w:docDefaults><w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/>)"
           R"(<w:rPr><w:b/><w:sz w:val="36"/></w:rPr></w:style></w:styles>)"},
      {"word/settings.xml",
       part + "<w:settings xmlns:w=\"" + W +
           R"("><w:zoom w:percent="100"/><w:defaultTabStop w:val="420"/><w:compat><w:useFELayout/>)"
           R"(<w:compatSetting w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word")"
           R"( w:val="15"/></w:compat></w:settings>)"},
      {"word/media/image1.png", png},
  };
}

// Gives each test a local object store and one scratch folder that the jailed converter can see
// too. Scripts, their logs and the documents to upload share that folder, so file names within one
// test must not clash. Without a call to fake_soffice, to_pdf_uri runs the real converter.
class DocxConvertTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    use_local_object_storage();
    // A stand-in converter keeps its notes here, also in a file system of
    // its own.
    storage::set_soffice_jail_folder_for_tests(dir_.path());
  }
  // The settings outlast the test object, so one left at "no isolation" or at a limit of 1 s would
  // change the tests that run next. nullopt, the empty names and 0 seconds stand for "not
  // overridden"; the base class is torn down last, in reverse of SetUp.
  void TearDown() override {
    storage::set_soffice_jail_folder_for_tests("");
    storage::set_soffice_isolation_for_tests(std::nullopt);
    storage::set_soffice_program_for_tests("");
    storage::set_soffice_limit_for_tests(std::chrono::seconds(0));
    StorageTest::TearDown();
  }
  // A stored Word resume of the tenant "t1".
  std::string stored_docx(const std::string& name) {
    fs::path src = dir_ / name;
    write_docx(src, {"个人简历", "姓名：王五"});
    auto uri = os::upload(src, "t1", name);
    // EXPECT does not stop the helper, which returns a value and so could not use ASSERT. A failed
    // upload is reported here, and the caller goes on with "", which does not count as a Word
    // address.
    EXPECT_TRUE(uri);
    return uri.value_or("");
  }
  // A stand-in converter that logs its arguments, then runs `tail`.
  void fake_soffice(const std::string& tail) {
    // The script has one fixed path, so a second call changes the behaviour but keeps the log so
    // far. Log lines are appended: a test compares two readings of calls() to learn whether a run
    // took place between them. The status that `tail` ends with is the converter's exit status.
    fs::path script = dir_ / "fake-soffice";
    write_file(script,
               "#!/bin/sh\necho \"$@\" >> " + (dir_ / "calls.log").string() + "\n" + tail + "\n");
    // The execute permission is what lets the script be started as a program of its own; the file
    // is freshly written and does not have it by itself.
    fs::permissions(script, fs::perms::owner_all);
    storage::set_soffice_program_for_tests(script.string());
  }
  std::string calls() {
    std::error_code ec;
    return fs::exists(dir_ / "calls.log", ec) ? read_file(dir_ / "calls.log") : "";
  }
  TempDir dir_;
};

TEST(DocxUris, RecognisedAndDerived) {
  struct Case {
    std::string uri;
    bool docx;
    std::string converted;
  };
  // Extensions match in either case and the rest of the name keeps its spelling: "CV.DOC" becomes
  // "CV.pdf". The two functions answer separate questions. "cv.docx?v=2" counts as Word but has no
  // derived address and comes back unchanged, while the plain path "/data/resumes/cv.docx" has a
  // derived name but is not a Word address, since it lacks a scheme.
  const Case cases[] = {
      {"local://resumes/t1/cv.docx", true, "local://resumes/t1/cv.pdf"},
      {"qiniu://resumes/t1/CV.DOC", true, "qiniu://resumes/t1/CV.pdf"},
      {"local://resumes/t1/cv.pdf", false, "local://resumes/t1/cv.pdf"},
      {"local://resumes/t1/cv.docx?v=2", true, "local://resumes/t1/cv.docx?v=2"},
      {"/data/resumes/cv.docx", false, "/data/resumes/cv.pdf"},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storage::is_docx_uri(c.uri), c.docx) << c.uri;
    EXPECT_EQ(storage::converted_uri(c.uri), c.converted) << c.uri;
  }
}

TEST_F(DocxConvertTest, ConvertsOnceThenFindsTheStoredPdf) {
  std::string uri = stored_docx("CV.DOCX");
  auto pdf = storage::to_pdf_uri(uri, "t1");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(*pdf, "local://resumes/t1/CV.pdf");
  auto local = os::resolve_to_local_path(*pdf, "t1");
  ASSERT_TRUE(local);
  // rfind with position 0 can match only at the very start, so this tests that the file begins
  // with "%PDF" without searching the rest.
  EXPECT_EQ(read_file(*local).rfind("%PDF", 0), 0u);

  // From here a conversion could only fail and would leave a line in the log. Getting the same
  // address again therefore means that the stored PDF was found.
  fake_soffice("exit 1");
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), pdf);
  EXPECT_EQ(calls(), "");  // the converter never ran
}

TEST_F(DocxConvertTest, NothingForOtherAddressesAndFailedOrSlowConverters) {
  fake_soffice("exit 1");
  EXPECT_EQ(storage::to_pdf_uri("local://resumes/t1/cv.pdf", "t1"), std::nullopt);
  EXPECT_EQ(storage::to_pdf_uri("local://resumes/t1/cv.docx?v=2", "t1"), std::nullopt);
  EXPECT_EQ(storage::to_pdf_uri("local://resumes/t1/absent.docx", "t1"), std::nullopt);
  EXPECT_EQ(calls(), "");

  std::string uri = stored_docx("cv.docx");
  fake_soffice("echo broken >&2\nexit 3");
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
  // Besides showing that a failed run did take place, this pins the form of the arguments that the
  // code below cuts the folder names out of.
  EXPECT_NE(calls().find("--headless -env:UserInstallation=file://"), std::string::npos) << calls();

  // Past the time limit: nothing, and both temporary folders are gone.
  fs::remove(dir_ / "calls.log");
  // The script would sleep for 30 s, far past the limit of 1 s set next, so it is the limit that
  // ends this run and not the script.
  fake_soffice("sleep 30");
  storage::set_soffice_limit_for_tests(std::chrono::seconds(1));
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
  // The log was removed before this run. find() returns the first match, and with the old log in
  // place that would be the folder of the run that exited with 3.
  std::string args = calls();
  auto profile_at = args.find("file://") + 7;
  fs::path profile = args.substr(profile_at, args.find(' ', profile_at) - profile_at);
  auto out_at = args.find("--outdir ") + 9;
  // The output folder lies inside the run's work folder. Its parent is checked, so that a leftover
  // input or output both show up.
  fs::path work = fs::path(args.substr(out_at, args.find(' ', out_at) - out_at)).parent_path();
  EXPECT_FALSE(fs::exists(profile)) << profile;
  EXPECT_FALSE(fs::exists(work)) << work;
  // Its wall clock passed with little CPU spent (it waited, as on a busy
  // machine): not remembered, the next preview tries again.
  const std::string before = calls();
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
  EXPECT_NE(calls(), before);
  // Any other failure is tried again (under the usual limit: a loaded
  // machine can take longer than 1 s to start even a converter that fails).
  storage::set_soffice_limit_for_tests(std::chrono::seconds(0));
  // A document of its own, so that the timed-out runs of cv.docx have no part in what is checked
  // next.
  const std::string other = stored_docx("other.docx");
  fake_soffice("exit 1");
  EXPECT_EQ(storage::to_pdf_uri(other, "t1"), std::nullopt);
  const std::string once = calls();
  EXPECT_EQ(storage::to_pdf_uri(other, "t1"), std::nullopt);
  EXPECT_NE(calls(), once);
}

// A run that exits with an error after a refused allocation, or after
// spending nearly its CPU limit, is remembered like one a signal ended: the
// next preview gives the Word file without running the converter again.
// Any other failure is tried again.
TEST_F(DocxConvertTest, AConversionThatRanOutOfMemoryIsRemembered) {
  struct Row {
    const char* name;
    std::string script;
    bool remembered;
  };
  // The exit status does not decide: the first and the third row both exit with 1 and differ in
  // the result. The second row prints 200 lines of 20 bytes, 4,000 bytes in all, before the
  // message, so an implementation that kept just the beginning of the error output would miss it.
  const Row rows[] = {
      {"std::bad_alloc on the error output",
       "echo \"terminate called after throwing an instance of 'std::bad_alloc'\" >&2\nexit 1", true},
      {"bad_alloc after other output",
       "i=0; while [ $i -lt 200 ]; do echo 'warn: font fallback' >&2; i=$((i+1)); done\n"
       "echo '  what():  std::bad_alloc' >&2\nexit 77",
       true},
      {"a plain load error", "echo 'Error: source file could not be loaded' >&2\nexit 1", false},
      {"no PDF and no error", "exit 0", false},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new name per row, m1.docx, m2.docx and so on, keeps a failure remembered for one row from
    // answering for the next.
    const std::string uri = stored_docx("m" + std::to_string(++n) + ".docx");
    fake_soffice(r.script);
    EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
    // The log holds the runs of the earlier rows as well, so it is compared with itself and not
    // with "". Equal readings mean that the second preview started nothing.
    const std::string once = calls();
    EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
    EXPECT_EQ(calls() == once, r.remembered);
  }
}

TEST(DocxConvertBounds, AFailedRunCountsAsBoundedByItsErrorOrItsCpuTime) {
  struct Row {
    const char* error;
    double cpu;
    bool bound;
  };
  // The first row has hardly any CPU time, so the message is enough by itself; the rows with an
  // empty message rest on the time alone. Together 107.5 and 108.0 place the threshold above the
  // one and no higher than the other, with 108.0 itself still counting. The load error at 20 s
  // meets neither condition.
  const Row rows[] = {
      {"terminate called after throwing an instance of 'std::bad_alloc'", 0.5, true},
      {"", 108.0, true},   // 90 % of 120 s
      {"", 107.5, false},
      {"Error: source file could not be loaded", 20.0, false},
      {"", 0.0, false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(storage::conversion_hit_bound(r.error, r.cpu, std::chrono::seconds(120)), r.bound)
        << r.error << " " << r.cpu;
}

// The converter runs where a document's links reach nothing: in a network
// namespace of its own (a listener on this machine's loopback gets no
// connection, as a linked picture's address would not), with its temporary
// files in the run's own folder, gone after the run.
TEST_F(DocxConvertTest, TheConverterReachesNoAddressAndKeepsItsTemporaryFilesToItself) {
  // Non-blocking, so that the accept below returns at once when nobody has connected; a blocking
  // one would hang precisely when the test should pass. SOCK_CLOEXEC closes the socket in programs
  // started from here, so the converter does not inherit the listener.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 from the zeroed address, which makes the kernel choose a free one.
  // getsockname reads the choice back, so parallel runs do not fight over a fixed number.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is enough: the kernel completes a connection and queues it without an accept. One
  // made while to_pdf_uri is running is therefore still there to be found afterwards.
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // A converter that fetches "a linked picture" from the listener, the way
  // soffice fetched one, and notes its temporary folder.
  const std::string uri = stored_docx("linked.docx");
  // The temporary folder is noted before the attempt to connect, so that the note exists whatever
  // becomes of the connection. The request is written only if opening the socket worked.
  fake_soffice("echo \"TMPDIR=$TMPDIR\" >> " + (dir_ / "calls.log").string() +
               "\nexec 3<>/dev/tcp/127.0.0.1/" + port +
               " && printf 'GET /pic.png HTTP/1.0\\r\\n\\r\\n' >&3\nexit 1");
  {  // the stand-in needs bash for /dev/tcp
    // Everything from the first newline on is kept and "#!/bin/sh" before it is replaced, so the
    // logging line that fake_soffice puts in stays the same.
    std::string script = read_file(dir_ / "fake-soffice");
    write_file(dir_ / "fake-soffice", "#!/bin/bash" + script.substr(script.find('\n')));
  }
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
  sockaddr_in peer{};
  len = sizeof peer;
  // Runs after the conversion is over, so -1 means that no connection arrived during the whole
  // run, not that it was too early to ask.
  const int got = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  EXPECT_LT(got, 0) << "the converter reached the listener";
  if (got >= 0) ::close(got);
  ::close(listener);
  const std::string log = calls();
  const auto at = log.find("TMPDIR=");
  ASSERT_NE(at, std::string::npos) << log;
  // "TMPDIR=" has 7 characters; the value is what stands between them and the end of that line.
  const fs::path tmp = log.substr(at + 7, log.find('\n', at) - at - 7);
  // The address is compared only up to the end of the temporary folder's name, so the profile may
  // be a folder below it. This ties the profile to the same folder whose removal is checked next.
  EXPECT_NE(log.find("-env:UserInstallation=file://" + tmp.string()), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(tmp)) << tmp;
}

// The converter reads outside documents: it gets the few settings it needs
// (programs, locale, fonts) and none of the server's keys or passwords.
TEST_F(DocxConvertTest, TheConverterGetsNoneOfTheServersSecrets) {
  EnvGuard env;
  // Both values end in the same marker, so one search below finds either of them, and does so even
  // if it was passed on under a different variable name.
  env.set("OPENROUTER_API_KEY", "sk-secret-7731");
  env.set("DATABASE_PASSWORD", "pw-secret-7731");
  env.set("LANG", "zh_CN.UTF-8");
  env.set("LC_ALL", "zh_CN.UTF-8");
  const std::string uri = stored_docx("env.docx");
  fake_soffice("env >> " + (dir_ / "calls.log").string() + "\nexit 1");
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
  const std::string log = calls();
  EXPECT_EQ(log.find("secret-7731"), std::string::npos) << log;
  // The leading newline ties a name to the start of a line. It is there for the first variable
  // too, because the arguments are logged on a line before the environment.
  for (const char* kept : {"PATH=", "LANG=zh_CN.UTF-8", "LC_ALL=zh_CN.UTF-8", "HOME=", "TMPDIR="})
    EXPECT_NE(log.find(std::string("\n") + kept), std::string::npos) << kept << "\n" << log;
}

// The converter only ever gets a copy holding what the cleaning knows to be
// inert: whatever prefix names a namespace, whatever TargetMode says, a
// relationship survives only when it names a member kept in the copy, and
// members of any other kind are dropped. The shown text and an embedded
// picture stay. A package whose main document is no known part is not
// converted at all.
TEST_F(DocxConvertTest, TheConverterGetsACopyThatNamesNothingOutside) {
  // A real file of another tenant, stored as the service would store it. Rows below use its path
  // on disk as a link target, so the test covers a file that exists and not just an invented name.
  const fs::path other_src = dir_ / "secret.pdf";
  write_file(other_src, "%PDF-1.4 SECRET-C-7731");
  const auto other_uri = os::upload(other_src, "t2", "secret.pdf");
  ASSERT_TRUE(other_uri);
  const auto other_path = os::resolve_to_local_path(*other_uri, "t2");
  ASSERT_TRUE(other_path);
  // The beginning of a main part, left open for a row's markup and closed by `end`. `r` and `q`
  // name the same namespace, so a row can write the same link under a second prefix. The paragraph
  // 个人简历 is the text that must outlive the cleaning.
  const std::string w =
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
      R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
      R"( xmlns:q="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
      R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
      R"( xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office"><w:body>)"
      R"(<w:p><w:r><w:t>个人简历</w:t></w:r></w:p>)";
  const std::string end = "</w:body></w:document>";
  const std::string image_type =
      "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
  // The document's relationships: `attrs` of one relationship "rIdImg".
  auto rels = [&](const std::string& attrs, const std::string& type = "") {
    // `attrs` is pasted as raw attributes, so a row controls the spelling of Target and
    // TargetMode. An empty `type` means an ordinary image relationship.
    return R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
           R"(<Relationship Id="rIdImg" Type=")" +
           (type.empty() ? image_type : type) + "\" " + attrs + "/></Relationships>";
  };
  auto linked = [&](const std::string& target, const std::string& mode) {
    return rels("Target=\"" + target + "\"" + mode);
  };
  const std::string top =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)";
  const std::string types =
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>)";
  // A package: its main part, the main part's relationships, more members.
  using Members = std::vector<std::pair<std::string, std::string>>;
  auto package = [&](const std::string& document, const std::string& document_rels,
                     Members more = {}) {
    Members m = {{"[Content_Types].xml", types}, {"_rels/.rels", top},
                 {"word/document.xml", document}};
    // An empty string leaves the relationships member out altogether, which differs from a part
    // that is present and lists nothing.
    if (!document_rels.empty()) m.emplace_back("word/_rels/document.xml.rels", document_rels);
    m.insert(m.end(), more.begin(), more.end());
    return m;
  };
  const std::string blip = R"(<w:p><w:r><a:blip r:link="rIdImg"/></w:r></w:p>)";
  const std::string qblip = R"(<w:p><w:r><a:blip q:link="rIdImg"/></w:r></w:p>)";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "PICTURE-BYTES";
  struct Row {
    std::string name;
    Members members;
    std::vector<std::string> gone;  // none of these is in the copy
    std::vector<std::string> kept;  // all of these are (none: not converted)
  };
  const std::string secret = other_path->string();
  // The strings are looked for in member names and contents alike, so a short one can cover
  // several: "7731" stands for the OLE, custom XML and VBA members at once, and "STORE-773" for
  // both bindings. The field row splits INCLUDEPICTURE over two runs, so a search for the whole
  // word would not catch it, while its shown result 照片 has to stay. `attachedTemplate"` with its
  // quote matches the end of the relationship's type, not the element's name.
  std::vector<Row> rows = {
      {"a picture linked to a file",
       package(w + blip + end, linked("file:///etc/hostname", R"( TargetMode="External")")),
       {"file:", "/etc/hostname", "r:link"}, {"个人简历"}},
      {"another prefix, TargetMode with a blank, another company's file",
       package(w + qblip + end, linked("file://" + secret, R"( TargetMode="External ")")),
       {secret, "secret.pdf", "q:link", "rIdImg"}, {"个人简历"}},
      {"no TargetMode, an absolute path",
       package(w + blip + end, linked(secret, "")), {secret, "rIdImg"}, {"个人简历"}},
      {"TargetMode in other case, a bare path",
       package(w + blip + end, linked("/etc/hostname", R"( TargetMode="external")")),
       {"/etc/hostname"}, {"个人简历"}},
      {"a relative path above the package",
       package(w + blip + end, linked("../../../../etc/hostname", "")), {"etc/hostname"},
       {"个人简历"}},
      {"http, smb and UNC targets",
       package(w + blip + end,
               R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
               R"(<Relationship Id="r1" Type=")" + image_type + R"(" Target="http://127.0.0.1/x.png"/>)"
               R"(<Relationship Id="r2" Type=")" + image_type + R"(" Target="smb://host/share/x.png"/>)"
               R"(<Relationship Id="r3" Type=")" + image_type + R"(" Target="\\host\share\x.png"/>)"
               R"(<Relationship Id="r4" Type=")" + image_type + R"(" Target="//host/share/x.png"/>)"
               "</Relationships>"),
       {"127.0.0.1", "host", "share"}, {"个人简历"}},
      {"a relationship prefixed in its own part",
       package(w + blip + end,
               R"(<p:Relationships xmlns:p="http://schemas.openxmlformats.org/package/2006/relationships">)"
               R"(<p:Relationship Id="rIdImg" Type=")" + image_type +
                   R"(" Target="file:///etc/hostname"/></p:Relationships>)"),
       {"/etc/hostname"}, {"个人简历"}},
      {"INCLUDEPICTURE split over runs",
       package(w + R"(<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>INCLUDEP</w:instrText></w:r>)"
                   R"(<w:r><w:instrText xml:space="preserve">ICTURE "/etc/hostname" \d</w:instrText></w:r>)"
                   R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>照片</w:t></w:r>)"
                   R"(<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>)" + end,
               ""),
       {"INCLUDEP", "ICTURE", "/etc/hostname"}, {"照片"}},
      {"a field instruction in the default namespace",
       package(w + R"(<w:p><r xmlns="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
                   R"(<instrText>INCLUDETEXT "/etc/hostname"</instrText></r></w:p>)" + end,
               ""),
       {"INCLUDETEXT", "/etc/hostname"}, {"个人简历"}},
      {"a simple field under another prefix keeps its result",
       package(w + R"(<w:p><x:fldSimple xmlns:x="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
                   R"( x:instr=' INCLUDETEXT "/etc/hostname" '><w:r><w:t>结果</w:t></w:r></x:fldSimple></w:p>)" + end,
               ""),
       {"INCLUDETEXT", "/etc/hostname", "fldSimple"}, {"结果"}},
      {"a VML picture source",
       package(w + R"(<w:p><w:r><w:pict><v:shape><v:imagedata o:href="file:///etc/hostname" src="/etc/hostname"/></v:shape></w:pict></w:r></w:p>)" + end,
               ""),
       {"/etc/hostname"}, {"个人简历", "imagedata"}},
      {"an attached template",
       package(w + end, "",
               {{"word/settings.xml", R"(<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:attachedTemplate r:id="rIdT"/></w:settings>)"},
                {"word/_rels/settings.xml.rels",
                 rels(R"(Target="file:///etc/hostname" TargetMode="External")",
                      "http://schemas.openxmlformats.org/officeDocument/2006/relationships/attachedTemplate")}}),
       {"/etc/hostname", "attachedTemplate\""}, {"个人简历", "word/settings.xml"}},
      {"an embedded package",
       package(w + R"(<w:altChunk r:id="rIdImg"/>)" + end,
               rels(R"(Target="embedded.docx")",
                    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/aFChunk"),
               {{"word/embedded.docx", "PK-EMBEDDED-7731"}}),
       {"altChunk", "embedded.docx", "EMBEDDED-7731"}, {"个人简历"}},
      {"base addresses on any element",
       package(w + R"(<w:p xml:base="http://evil.example/"><w:r><w:t>基址</w:t></w:r></w:p>)"
                   R"(<w:p xml:base="file:///etc/"><w:r xml:base="smb://host/"><w:t>x</w:t></w:r></w:p>)" + end,
               ""),
       {"xml:base", "evil.example", "file:///etc/", "smb:"}, {"个人简历", "基址"}},
      {"a hyperlink to another document, under another prefix",
       package(w + R"(<w:p><x:hyperlink xmlns:x="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
                   R"( x:docLocation="http://evil.example/x.docx" x:anchor="top"><w:r><w:t>链接</w:t></w:r>)"
                   R"(</x:hyperlink></w:p>)" + end,
               ""),
       {"docLocation", "evil.example"}, {"个人简历", "链接", "hyperlink"}},
      {"mail merge and updating fields",
       package(w + end, "",
               {{"word/settings.xml",
                 R"(<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
                 R"(<w:zoom w:percent="100"/><w:mailMerge><w:mainDocumentType w:val="formLetters"/>)"
                 R"(<w:connectString w:val="Provider=Microsoft.ACE;Data Source=file:///etc/passwd"/>)"
                 R"(<w:query w:val="SELECT * FROM MERGE-7731"/></w:mailMerge>)"
                 R"(<updateFields xmlns="http://schemas.openxmlformats.org/wordprocessingml/2006/main" val="true"/>)"
                 R"(</w:settings>)"}}),
       {"mailMerge", "connectString", "Data Source", "/etc/passwd", "MERGE-7731", "updateFields"},
       {"个人简历", "word/settings.xml", "zoom"}},
      {"OLE links, ActiveX controls and data bindings",
       package(w + R"(<w:p><w:r><w:object><o:OLEObject Type="Link" ProgID="Excel.Sheet.12")"
                   R"( UpdateMode="Always" r:id="rIdImg"/></w:object><w:control r:id="rIdImg")"
                   R"( w:name="CTL-7731"/></w:r></w:p><w:sdt><w:sdtPr><w:dataBinding w:xpath="/x")"
                   R"( w:storeItemID="{STORE-7731}"/><w15:dataBinding)"
                   R"( xmlns:w15="http://schemas.microsoft.com/office/word/2012/wordml" w15:xpath="/y")"
                   R"( w15:storeItemID="{STORE-7732}"/></w:sdtPr><w:sdtContent><w:p><w:r><w:t>绑定</w:t>)"
                   R"(</w:r></w:p></w:sdtContent></w:sdt>)" + end,
               linked("file:///etc/hostname", R"( TargetMode="External")")),
       {"OLEObject", "UpdateMode", "w:control", "CTL-7731", "dataBinding", "STORE-773", "/etc/hostname"},
       {"个人简历", "绑定"}},
      {"members of other kinds",
       package(w + end, "",
               {{"word/embeddings/oleObject1.bin", "OLE-7731"},
                {"customXml/item1.xml", "<x>CUSTOM-7731</x>"},
                {"word/vbaProject.bin", "VBA-7731"},
                {"word/media/image9.png", "<svg><image href='file:///etc/hostname'/></svg>"},
                {"word/media/image8.svg", "<svg/>"}}),
       {"7731", "oleObject1", "customXml", "vbaProject", "image9", "image8", "/etc/hostname"},
       {"个人简历"}},
      {"an embedded picture stays",
       package(w + R"(<w:p><w:r><a:blip r:embed="rIdImg"/></w:r></w:p>)" + end,
               linked("media/image1.png", R"( TargetMode="Internal")"),
               {{"word/media/image1.png", png}}),
       {"TargetMode"}, {"个人简历", "word/media/image1.png", "PICTURE-BYTES", "rIdImg", "r:embed"}},
      {"a main part not named .xml",
       {{"[Content_Types].xml", types},
        {"_rels/.rels",
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/main.bin"/></Relationships>)"},
        {"word/main.bin", w + blip + end}},
       {}, {}},
  };
  // Markup the cleaning does not know goes, with all it holds, wherever
  // it stands: in the document's body or its settings.
  const std::string wns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  // Puts the markup behind the resume's paragraph and gives the document an outside relationship
  // "rIdImg". Markup that uses this id thus has a target to reach, and the rows can demand that
  // the target goes along with the markup.
  auto in_body = [&](const std::string& markup) {
    return package(w + markup + end, linked("file:///etc/hostname", R"( TargetMode="External")"));
  };
  // The zoom element before the markup is a control: it has to stay, so dropping settings.xml as a
  // whole would not satisfy these rows.
  auto in_settings = [&](const std::string& markup) {
    return package(w + end, "",
                   {{"word/settings.xml",
                     R"(<w:settings xmlns:w=")" + wns +
                         R"(" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
                         R"(<w:zoom w:percent="100"/>)" +
                         markup + "</w:settings>"}});
  };
  const std::vector<std::string> settings_kept = {"个人简历", "word/settings.xml", "zoom"};
  // Two outcomes are told apart. customXml and smartTag are taken off around their content, so 自定义
  // and 北京 stay while the schema names and attributes go. x:thing and madeUp go together with the
  // text inside them. In the last row the whole webSettings part must be missing, not just its
  // frames.
  const std::vector<Row> unknown_rows = {
      {"an OLE object linked and updated always",
       in_body(R"(<w:p><w:r><w:object><w:objectLink w:updateMode="always" r:id="rIdImg")"
               R"( w:progId="Excel.Sheet.12" w:shapeId="LINK-7741"/></w:object></w:r></w:p>)"),
       {"objectLink", "updateMode", "LINK-7741", "/etc/hostname"}, {"个人简历"}},
      {"an embedded OLE object",
       in_body(R"(<w:p><w:r><w:object><w:objectEmbed r:id="rIdImg" w:progId="Word.Document.12")"
               R"( w:shapeId="EMBED-7741"/></w:object></w:r></w:p>)"),
       {"objectEmbed", "EMBED-7741"}, {"个人简历"}},
      {"a subdocument", in_body(R"(<w:p><w:subDoc r:id="rIdImg"/></w:p>)"),
       {"subDoc", "/etc/hostname"}, {"个人简历"}},
      {"form field macros",
       in_body(R"(<w:p><w:r><w:fldChar w:fldCharType="begin"><w:ffData><w:name w:val="F1"/>)"
               R"(<w:entryMacro w:val="MACRO-IN-7741"/><w:exitMacro w:val="MACRO-OUT-7741"/>)"
               R"(</w:ffData></w:fldChar></w:r><w:r><w:t>表单</w:t></w:r>)"
               R"(<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>)"),
       {"entryMacro", "exitMacro", "MACRO-"}, {"个人简历", "表单"}},
      {"field data", in_body(R"(<w:p><w:r><w:fldChar w:fldCharType="begin"><w:fldData)"
                             R"( xml:space="preserve">RklFTERBVEEtNzc0MQ==</w:fldData></w:fldChar></w:r></w:p>)"),
       {"fldData", "RklFTERBVEEtNzc0MQ"}, {"个人简历"}},
      {"custom XML markup naming a schema",
       in_body(R"(<w:customXml w:uri="http://evil.example/schema-7741" w:element="cv">)"
               R"(<w:customXmlPr><w:attr w:name="a" w:val="ATTR-7741"/></w:customXmlPr>)"
               R"(<w:p><w:r><w:t>自定义</w:t></w:r></w:p></w:customXml>)"),
       {"customXml", "evil.example", "ATTR-7741"}, {"个人简历", "自定义"}},
      {"a smart tag naming a schema",
       in_body(R"(<w:p><w:smartTag w:uri="urn:schemas-microsoft-com:office:smarttags-7741")"
               R"( w:element="place"><w:smartTagPr><w:attr w:name="n" w:val="SMART-7741"/>)"
               R"(</w:smartTagPr><w:r><w:t>北京</w:t></w:r></w:smartTag></w:p>)"),
       {"smartTag", "smarttags-7741", "SMART-7741"}, {"个人简历", "北京"}},
      {"a content part", in_body(R"(<w:p><w:r><w:contentPart r:id="rIdImg"/></w:r></w:p>)"),
       {"contentPart", "/etc/hostname"}, {"个人简历"}},
      {"elements of unknown namespaces, and an unknown Word element",
       in_body(R"(<w:p><x:thing xmlns:x="urn:unknown-7741" x:src="file:///etc/hostname">)"
               R"(<w:r><w:t>UNKNOWN-7741</w:t></w:r></x:thing><w:r><w:madeUp>MADE-7741</w:madeUp>)"
               R"(<w:t>已知</w:t></w:r></w:p><y:block xmlns:y="http://evil.example/ns"/>)"),
       {"unknown-7741", "UNKNOWN-7741", "madeUp", "MADE-7741", "evil.example", "/etc/hostname"},
       {"个人简历", "已知"}},
      {"linked styles", in_settings(R"(<w:linkStyles/>)"), {"linkStyles"}, settings_kept},
      {"a transform applied on saving",
       in_settings(R"(<w:saveThroughXslt r:id="rIdX" w:solutionID="XSLT-7741"/>)"),
       {"saveThroughXslt", "XSLT-7741"}, settings_kept},
      {"an attached schema", in_settings(R"(<w:attachedSchema w:val="urn:schema-7741"/>)"),
       {"attachedSchema", "schema-7741"}, settings_kept},
      {"document variables",
       in_settings(R"(<w:docVars><w:docVar w:name="v" w:val="DOCVAR-7741"/></w:docVars>)"),
       {"docVars", "DOCVAR-7741"}, settings_kept},
      {"an unknown setting", in_settings(R"(<y:set xmlns:y="urn:unknown-7741" y:a="1"/>)"),
       {"unknown-7741"}, settings_kept},
      {"web settings with a frame linked to a file",
       package(w + end, "",
               {{"word/webSettings.xml",
                 R"(<w:webSettings xmlns:w=")" + wns +
                     R"(" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
                     R"(<w:frameset><w:frame><w:name w:val="FRAME-7741"/><w:sourceFileName r:id="rIdF"/>)"
                     R"(<w:linkedToFile/></w:frame></w:frameset></w:webSettings>)"},
                {"word/_rels/webSettings.xml.rels",
                 rels(R"(Target="file:///etc/hostname" TargetMode="External")",
                      "http://schemas.openxmlformats.org/officeDocument/2006/relationships/frame")}}),
       {"webSettings", "frameset", "linkedToFile", "FRAME-7741", "/etc/hostname"}, {"个人简历"}},
  };
  // Appended to the same table, so these rows go through the same run and the same searches as the
  // ones above.
  rows.insert(rows.end(), unknown_rows.begin(), unknown_rows.end());
  // The counterweight to the rows above, which a cleaning that removed nearly everything would
  // largely pass. AlternateContent itself must be gone while `wps:txbx` and 后备文字 remain: each
  // alternative is settled before the converter sees it, the text box by its choice and the one
  // for a later program by its fallback.
  rows.push_back(
      {"an ordinary document keeps its text, table, list, notes, formula, picture and header",
       ordinary_docx(png),
       {"AlternateContent", "v:shape", "CHOICE-7741", "paraId"},
       {"王五的简历", "pStyle", "正文段落", "footnoteReference", "表格单元甲", "表格单元乙",
        "tblBorders", "列表项一", "w:numPr", "lvlText", "m:oMath", "E=mc", "m:sSup",
        "r:embed=\"rIdPng\"", "PICTURE-BYTES", "wps:txbx", "文本框文字", "后备文字", "页眉文字",
        "脚注文字", "headerReference", "useFELayout", "compatSetting", "word/header1.xml",
        "word/footnotes.xml", "word/numbering.xml", "word/styles.xml", "Title"}});
  const fs::path seen = dir_ / "seen.docx";
  // The loop walks through the arguments and ends with the last one in `last`, which is the input
  // file. It is copied out because the run's own folder is removed afterwards. Exit status 1 makes
  // the run yield no PDF.
  fake_soffice("for a; do last=\"$a\"; done; cp \"$last\" " + seen.string() + "; exit 1");
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const fs::path src = dir_ / ("r" + std::to_string(++n) + ".docx");
    write_zip(src, r.members);
    const auto uri = os::upload(src, "t1", src.filename().string());
    ASSERT_TRUE(uri);
    std::error_code ec;
    // Without this a copy left by the row before would pass for this row's, and both the "never
    // ran" check and the searches would look at the wrong document.
    fs::remove(seen, ec);
    EXPECT_EQ(storage::to_pdf_uri(*uri, "t1"), std::nullopt);  // the stand-in makes no PDF
    // A row without kept strings asserts that the converter was not started at all; its `gone`
    // list is not looked at.
    if (r.kept.empty()) {
      EXPECT_FALSE(fs::exists(seen)) << "the converter ran";
      continue;
    }
    ASSERT_TRUE(fs::exists(seen)) << "the converter never ran";
    // The members are unpacked before the search, since text inside a compressed member would not
    // be found in the bytes of the package. Names are joined in as well, so a forbidden member is
    // noticed even if its content gives no hint.
    std::string all;
    for (const auto& [name, bytes] :
         core::read_zip_entries(seen, [](std::string_view) { return true; }))
      all += name + "\n" + bytes + "\n";
    for (const std::string& g : r.gone) EXPECT_EQ(all.find(g), std::string::npos) << g << "\n" << all;
    for (const std::string& k : r.kept) EXPECT_NE(all.find(k), std::string::npos) << k << "\n" << all;
  }
}

// Where the converter cannot be jailed (no user namespaces, as in a default
// container profile) no Word file reaches it, a .docx no more than a
// legacy .doc: the preview offers the Word file, and the log says so.
TEST_F(DocxConvertTest, WithoutTheJailNoWordFileIsConverted) {
  // Makes the service act as on a machine where the jail cannot be set up, whatever this machine
  // supports.
  storage::set_soffice_isolation_for_tests(false);
  // This script would succeed and write a log line, so the empty log below shows that it was not
  // started, not that it failed.
  fake_soffice("exit 0");
  for (const char* name : {"cv.docx", "CV.DOCX", "old.doc"}) {
    SCOPED_TRACE(name);
    // A fresh capture per name, so that each of the three has to produce the message itself.
    LogCapture log;
    // The bytes are the same for the three names and are a .docx even under "old.doc". What varies
    // is the stored name, with its extension and its case.
    write_docx(dir_ / "w.docx", {"个人简历", "姓名：王五"});
    const auto uri = os::upload(dir_ / "w.docx", "t1", name);
    ASSERT_TRUE(uri);
    EXPECT_EQ(storage::to_pdf_uri(*uri, "t1"), std::nullopt);
    EXPECT_EQ(calls(), "");
    EXPECT_TRUE(log.has("Word files (.docx and .doc) are not converted")) << log.text();
  }
}

// In its own file system the converter reads its input and writes its
// output, and sees the system's files read-only and nothing else: not
// another company's stored resume, not a file beside the data, not the
// work tree. A .docx and a legacy .doc alike.
TEST_F(DocxConvertTest, TheConverterSeesOnlyTheSystemItsInputAndItsOutput) {
  // A folder apart from dir_, because SetUp shows dir_ inside the jail and a secret left there
  // would be readable by design.
  TempDir elsewhere;
  write_file(elsewhere / "company-c.txt", "SECRET-C-7731");
  write_file(dir_ / "other.txt", "SECRET-C-7731");
  const auto other = os::upload(dir_ / "other.txt", "c3", "cv-c.txt");
  ASSERT_TRUE(other);
  const auto stored = os::resolve_to_local_path(*other, "c3");
  // The file's real path on disk, so that the script tries to open the very file the store holds
  // for the other tenant.
  ASSERT_TRUE(stored);
  // Lies in dir_, the folder the jail shows, or the notes could not be read from here. The script
  // below appends both the content of a file it can read and a line "read ..." for it. `for last;
  // do :; done` leaves the last argument, the input, in `last`, and sed cuts the word after
  // "--outdir" out of the arguments.
  const fs::path seen = dir_ / "seen.txt";
  // The stand-in notes what it can read, list and write.
  fake_soffice(
      "for f in " + (elsewhere / "company-c.txt").string() + " " + stored->string() +
      " /etc/hostname /etc/passwd; do cat \"$f\" >> " + seen.string() +
      " 2>/dev/null && echo \"read $f\" >> " + seen.string() + "; done\n"
      "echo \"root: $(ls / | tr '\\n' ' ')\" >> " + seen.string() + "\n"
      "for last; do :; done\n"
      "echo \"input: $(wc -c < \"$last\")\" >> " + seen.string() + "\n"
      "echo \"usr: $(touch /usr/x 2>&1 && echo written)\" >> " + seen.string() + "\n"
      "out=$(echo \"$@\" | sed 's/.*--outdir \\([^ ]*\\) .*/\\1/')\n"
      "touch \"$out/made\" && echo \"output written\" >> " + seen.string() + "\n"
      "exit 1");
  for (const char* name : {"new.docx", "old.doc"}) {
    SCOPED_TRACE(name);
    std::error_code ec;
    // Each name starts with no notes, so what the .doc run is judged by cannot come from the .docx
    // run.
    fs::remove(seen, ec);
    write_docx(dir_ / name, {"个人简历", "姓名：王五"});
    const auto uri = os::upload(dir_ / name, "t1", name);
    ASSERT_TRUE(uri);
    EXPECT_EQ(storage::to_pdf_uri(*uri, "t1"), std::nullopt);  // the stand-in makes no PDF
    ASSERT_TRUE(fs::exists(seen)) << "the converter never ran";
    const std::string notes = read_file(seen);
    // A leak would show in two ways: by the marker text itself, and below by the "read" line,
    // which also covers /etc/hostname and /etc/passwd, whose content the test does not know.
    EXPECT_EQ(notes.find("SECRET"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("read "), std::string::npos) << notes;
    // ls sorts its output, so these four names in a row also mean that nothing lies between them;
    // a /boot, for example, would stand between bin and dev.
    EXPECT_NE(notes.find("root: bin dev etc lib"), std::string::npos) << notes;
    // The names are separated by blanks, so a blank on both sides asks for a whole name. " root "
    // therefore finds a folder called root but not the label "root:" at the start of the line.
    for (const char* hidden : {" home ", " root ", " var ", " work "})
      EXPECT_EQ(notes.find(hidden), std::string::npos) << hidden << notes;
    // An empty input would be noted as "input: 0". The check after it makes sure that the line was
    // written at all, since a missing line would pass the first one.
    EXPECT_EQ(notes.find("input: 0\n"), std::string::npos) << notes;
    EXPECT_NE(notes.find("input: "), std::string::npos) << notes;
    EXPECT_EQ(notes.find("usr: written"), std::string::npos) << notes;  // read-only
    EXPECT_NE(notes.find("output written"), std::string::npos) << notes;
  }
}

// The real converter and a legacy .doc (which cannot be cleaned) whose
// picture is linked from a file of this machine: converted in a file
// system of its own, the PDF is made without the picture. The same .doc
// converted by soffice directly embeds it (the fixture does link it).
TEST_F(DocxConvertTest, ALegacyDocIsConvertedWithoutTheFileItLinks) {
  // Again apart from dir_, which the jail shows. The bytes of a .doc are not cleaned, so here it
  // is the jail alone that keeps the picture out of reach.
  TempDir elsewhere;
  const std::string png = tiny_png();
  write_file(elsewhere / "pic.png", png);
  const std::string document = linked_picture_document("resume");
  TempDir work;
  write_linked_picture_docx(work / "linked.docx", document, "file://" + (elsewhere / "pic.png").string());
  // soffice itself, on this machine: the .docx to a .doc, the .doc to a PDF.
  const auto soffice = [&](const std::string& to, const fs::path& file, const fs::path& out) {
    // HOME and the profile point into `work`, so these direct runs neither read nor change the
    // user's own soffice profile. The paths are pasted into the command without quotes and must
    // hold no blanks.
    const std::string command = "HOME=" + work.path().string() +
                                " /usr/bin/soffice --headless -env:UserInstallation=file://" +
                                (work / "profile").string() + " --convert-to " + to +
                                " --outdir " + out.string() + " " + file.string() +
                                " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  // The .doc is made by soffice from the linked .docx, because the fixtures write only the newer
  // format.
  ASSERT_TRUE(soffice("doc", work / "linked.docx", work.path()));
  ASSERT_TRUE(fs::exists(work / "linked.doc"));
  ASSERT_TRUE(soffice("pdf", work / "linked.doc", work / "direct"));
  // Image objects of a PDF ("/Subtype/Image", with or without a blank).
  const auto images = [](const fs::path& pdf) {
    // Searches the raw bytes, which works as long as the dictionary of an image object stands
    // uncompressed in the file. The two spellings cannot match at the same place, so no mark is
    // counted twice.
    const std::string bytes = read_file(pdf);
    size_t n = 0;
    for (const std::string mark : {"/Subtype/Image", "/Subtype /Image"})
      for (size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at + 1))
        ++n;
    return n;
  };
  // The zero expected at the end means something only if this document can bring the picture into
  // a PDF. If the direct run shows none, the test stops here and does not pass for the wrong
  // reason.
  ASSERT_GT(images(work / "direct" / "linked.pdf"), 0u) << "the fixture links no picture";

  const auto uri = os::upload(work / "linked.doc", "t1", "legacy.doc");
  ASSERT_TRUE(uri);
  const auto pdf = storage::to_pdf_uri(*uri, "t1");
  // Checked before the pictures are counted: a conversion that failed would also yield no picture,
  // but would say nothing about the link.
  ASSERT_TRUE(pdf) << "the .doc was not converted";
  const auto local = os::resolve_to_local_path(*pdf, "t1");
  ASSERT_TRUE(local);
  EXPECT_EQ(images(*local), 0u) << "the linked file reached the PDF";
}

// A legacy binary .doc has no reader of its own: its text is read from the
// PDF the converter makes of it (the one the preview shows). Where no PDF
// can be made the read says the format is not read and what to send
// instead, never that the resume holds no text.
TEST_F(DocxConvertTest, ALegacyDocIsReadThroughItsPdf) {
  TempDir work;
  // Plain English text, so that the phrase searched for below comes back from the PDF's text layer
  // in the same characters.
  write_docx(work / "cv.docx", {"John Smith", "Software Engineer at Example Corp"});
  const std::string command = "HOME=" + work.path().string() +
                              " /usr/bin/soffice --headless -env:UserInstallation=file://" +
                              (work / "profile").string() + " --convert-to doc --outdir " +
                              work.path().string() + " " + (work / "cv.docx").string() +
                              " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(fs::exists(work / "cv.doc"));
  const auto uri = os::upload(work / "cv.doc", "t1", "old.doc");
  ASSERT_TRUE(uri);
  // The read starts from the address of the .doc. Text can come back only if the PDF is made on
  // the way, since nothing in this test has asked for a preview before.
  const std::string text = documents::parse_stored_resume(*uri, "t1");
  EXPECT_NE(text.find("Example Corp"), std::string::npos) << text;

  storage::set_soffice_isolation_for_tests(false);
  // The same bytes under a second name. The read above has already led to a PDF for old.doc, and a
  // stored PDF is found without a conversion, so the missing jail would not show there.
  const auto unjailed = os::upload(work / "cv.doc", "t1", "other.doc");
  ASSERT_TRUE(unjailed);
  // Written as try and catch, not EXPECT_THROW, because the message is compared too. ADD_FAILURE
  // reports a read that returns normally, and an exception of another type leaves the test and
  // fails it.
  try {
    documents::parse_stored_resume(*unjailed, "t1");
    ADD_FAILURE() << "read without a PDF";
  } catch (const documents::ResumeFormatError& e) {
    EXPECT_STREQ(e.what(), documents::kLegacyWordNotRead);
  }
}

// The real converter and a resume whose picture is linked from an address
// (and an INCLUDEPICTURE field naming another): soffice fetches both when
// it can; here the PDF is made and the listener on this machine's loopback
// gets nothing.
TEST_F(DocxConvertTest, ALinkedPicturePreviewReachesNothing) {
  // Non-blocking for the accept at the end, which has to report "no connection" at once when
  // things went well.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The picture and the field use different paths, /pic.png and /field.png, on the same listener,
  // so a fetch of either one would be noticed by the single accept below.
  const std::string document = linked_picture_document(
      "个人简历", R"(<w:p><w:fldSimple w:instr=' INCLUDEPICTURE ")" + base +
                      R"(/field.png" \d '><w:r><w:t>pic</w:t></w:r></w:fldSimple></w:p>)");
  const fs::path src = dir_ / "linked.docx";
  write_linked_picture_docx(src, document, base + "/pic.png");
  const auto uri = os::upload(src, "t1", "linked.docx");
  ASSERT_TRUE(uri);
  const auto pdf = storage::to_pdf_uri(*uri, "t1");
  // EXPECT and not ASSERT, so that the listener is still examined and closed when the conversion
  // fails.
  EXPECT_TRUE(pdf) << "soffice could not convert";
  sockaddr_in peer{};
  len = sizeof peer;
  const int got = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  EXPECT_LT(got, 0) << "the converter reached the linked address";
  if (got >= 0) ::close(got);
  ::close(listener);
}

// No work on a Word file's bytes starts before its reader slot is held:
// with every slot taken by another company, a file whose cleaning or
// reading would be refused for its markup is not looked at (the caller is
// told the readers are busy); once a slot is free, the same file is read
// and refused. The converter's cleaning and the Word resume reader alike.
class ReaderSlotTest : public DocxConvertTest {};

TEST_F(ReaderSlotTest, NoOutsideBytesAreParsedBeforeTheSlotIsHeld) {
  EnvGuard env;
  // One slot and no waiting time: a second reader is refused immediately, so the test neither
  // depends on timing nor waits for a slot.
  env.set("READER_CHILDREN", "1");
  env.set("READER_SLOT_WAIT_MS", "0");
  std::string heavy = R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  // `<=` is intended: the loop writes kXmlMaxTags + 1 empty elements, so these alone exceed the
  // limit by one, whatever the document and body tags add.
  for (size_t i = 0; i <= core::kXmlMaxTags; ++i) heavy += "<a/>";
  heavy += "</w:body></w:document>";
  const fs::path src = dir_ / "heavy.docx";
  write_linked_picture_docx(src, heavy, "media/none.png");
  const auto uri = os::upload(src, "t1", "heavy.docx");
  ASSERT_TRUE(uri);
  fake_soffice("exit 1");
  {
    // An optional lets the slot be created inside the scope of tenant "t2" and outlive that scope.
    // It is given back at the end of the outer block, before the second half begins.
    std::optional<core::ReaderSlot> held;
    {
      context::TenantScope other("t2");
      held.emplace("pdf-text");
    }
    LogCapture log;
    // The same file is refused for its markup in the second half. Overloaded here, with no
    // "refused" in the log, therefore shows that the slot is asked for before the markup is
    // examined.
    EXPECT_THROW(storage::to_pdf_uri(*uri, "t1"), core::Overloaded);
    EXPECT_THROW(documents::docx_text(src), core::Overloaded);
    EXPECT_FALSE(log.has("refused")) << log.text();
  }
  // A new capture, so that the count below covers just what is logged after the slot came free.
  LogCapture log;
  EXPECT_EQ(storage::to_pdf_uri(*uri, "t1"), std::nullopt);
  EXPECT_EQ(documents::docx_text(src), "");
  // At least two messages, as both ways into the file are tried: the converter's cleaning and the
  // Word reader. An empty text alone would not tell a refusal from a document without text.
  EXPECT_GE(log.count("refused"), 2) << log.text();
  EXPECT_EQ(calls(), "");
}

// Image objects of a PDF ("/Subtype/Image", with or without a blank).
size_t pdf_images(const fs::path& pdf) {
  // The loop resumes one byte after each match, and npos ends it at once for a PDF that holds no
  // such mark, which gives 0.
  const std::string bytes = read_file(pdf);
  size_t n = 0;
  for (const std::string mark : {"/Subtype/Image", "/Subtype /Image"})
    for (size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at + 1)) ++n;
  return n;
}

// The real converter, jailed, with a picture it can see (a folder the jail
// shows): a picture the document links, however the link is written, is
// not in the PDF, so the cleaning, not only the jail, keeps the converter
// to the document. The same document converted by soffice directly embeds
// it; a picture inside the package is kept.
TEST_F(DocxConvertTest, OnlyWhatTheCleaningKnowsReachesTheConverter) {
  // Placed in dir_ on purpose, the folder the jail shows. The converter could open this file, so
  // its absence from the PDF has to come from the cleaning.
  const fs::path picture = dir_ / "pic.png";
  write_file(picture, tiny_png());
  // Must equal the element in linked_picture_document exactly. If it does not, find() returns npos
  // and replace() throws std::out_of_range.
  const std::string blip = R"(<a:blip r:link="rIdPic"/>)";
  const auto document = [&](const std::string& with) {
    std::string d = linked_picture_document("个人简历");
    return d.replace(d.find(blip), blip.size(), with);
  };
  struct Row {
    const char* name;
    std::string document, target, mode;
    bool embedded;  // the picture is a member of the package
  };
  const std::string file = "file://" + picture.string();
  // Four rows write the same link in different ways, by the mode's spelling, the prefix, the
  // default namespace and the path. In the relative one the leading ".." steps climb to the root,
  // where further steps change nothing, and the picture's absolute path follows. The last row is
  // the opposite case, a picture that must be kept.
  const Row rows[] = {
      {"TargetMode with a blank", document(blip), file, R"( TargetMode="External ")", false},
      {"another prefix, no TargetMode, a bare path",
       document(R"(<a:blip xmlns:q="http://schemas.openxmlformats.org/officeDocument/2006/relationships" q:link="rIdPic"/>)"),
       picture.string(), "", false},
      {"a default namespace, TargetMode in other case",
       document(R"(<blip xmlns="http://schemas.openxmlformats.org/drawingml/2006/main" r:link="rIdPic"/>)"),
       file, R"( TargetMode="external")", false},
      {"a relative path above the package", document(blip),
       "../../../../../../.." + picture.string(), "", false},
      {"a picture in the package", document(R"(<a:blip r:embed="rIdPic"/>)"), "media/image1.png",
       "", true},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The names count up from c1.docx, and the direct run after the loop uses c1.docx again. The
    // first row must therefore stay one that links its picture.
    const fs::path src = dir_ / ("c" + std::to_string(++n) + ".docx");
    std::vector<std::pair<std::string, std::string>> more;
    if (r.embedded) more.emplace_back("word/media/image1.png", tiny_png());
    write_linked_picture_docx(src, r.document, r.target, r.mode, more);
    const auto uri = os::upload(src, "t1", src.filename().string());
    ASSERT_TRUE(uri);
    const auto pdf = storage::to_pdf_uri(*uri, "t1");
    ASSERT_TRUE(pdf) << "soffice could not convert";
    const auto local = os::resolve_to_local_path(*pdf, "t1");
    ASSERT_TRUE(local);
    // Compares in both directions: a linked picture must be missing, and the embedded one must be
    // there, so a cleaning that drops pictures altogether fails as well.
    EXPECT_EQ(pdf_images(*local) > 0, r.embedded);
  }
  // The fixture does link the picture: soffice, given the document itself,
  // embeds it.
  const fs::path direct = dir_ / "direct";
  // Gives the first row's uncleaned document straight to soffice, outside the service. If it shows
  // no picture either, the rows above proved nothing about the cleaning.
  const std::string command = "HOME=" + dir_.path().string() +
                              " /usr/bin/soffice --headless -env:UserInstallation=file://" +
                              (dir_ / "profile").string() + " --convert-to pdf --outdir " +
                              direct.string() + " " + (dir_ / "c1.docx").string() +
                              " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_GT(pdf_images(direct / "c1.pdf"), 0u) << "the fixture links no picture";
  // An ordinary resume converts whole: its text, table, list, notes, text
  // box and header are in the PDF, and its picture.
  const fs::path ordinary = dir_ / "ordinary.docx";
  // This time the picture has to be a real PNG, since it is looked for in the finished PDF and not
  // in the copy.
  write_zip(ordinary, ordinary_docx(tiny_png()));
  const auto uri = os::upload(ordinary, "t1", "ordinary.docx");
  ASSERT_TRUE(uri);
  const auto pdf = storage::to_pdf_uri(*uri, "t1");
  ASSERT_TRUE(pdf) << "soffice could not convert the ordinary document";
  const auto local = os::resolve_to_local_path(*pdf, "t1");
  ASSERT_TRUE(local);
  EXPECT_GT(pdf_images(*local), 0u);
  // The text is read back from the PDF, so it has passed the cleaning, the conversion and the PDF
  // reader. 后备文字 stands only in a fallback and thus shows that the fallback was chosen. The
  // formula is not among the words looked for here.
  const std::string text = documents::parse_resume(local->string());
  for (const char* shown : {"王五的简历", "正文段落", "表格单元甲", "表格单元乙", "列表项一",
                            "脚注文字", "文本框文字", "后备文字", "页眉文字"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << "\n" << text;
}

}  // namespace
}  // namespace korvana::testing
