#include "src/storage/docx_convert.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "src/storage/object_storage/storage.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
namespace os = storage::object_storage;

class DocxConvertTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    use_local_object_storage();
  }
  void TearDown() override {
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
    EXPECT_TRUE(uri);
    return uri.value_or("");
  }
  // A stand-in converter that logs its arguments, then runs `tail`.
  void fake_soffice(const std::string& tail) {
    fs::path script = dir_ / "fake-soffice";
    write_file(script,
               "#!/bin/sh\necho \"$@\" >> " + (dir_ / "calls.log").string() + "\n" + tail + "\n");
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
  auto local = os::resolve_to_local_path(*pdf);
  ASSERT_TRUE(local);
  EXPECT_EQ(read_file(*local).rfind("%PDF", 0), 0u);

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
  EXPECT_NE(calls().find("--headless -env:UserInstallation=file://"), std::string::npos) << calls();

  // Past the time limit: nothing, and both temporary folders are gone.
  fs::remove(dir_ / "calls.log");
  fake_soffice("sleep 30");
  storage::set_soffice_limit_for_tests(std::chrono::seconds(1));
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
  std::string args = calls();
  auto profile_at = args.find("file://") + 7;
  fs::path profile = args.substr(profile_at, args.find(' ', profile_at) - profile_at);
  auto out_at = args.find("--outdir ") + 9;
  fs::path work = fs::path(args.substr(out_at, args.find(' ', out_at) - out_at)).parent_path();
  EXPECT_FALSE(fs::exists(profile)) << profile;
  EXPECT_FALSE(fs::exists(work)) << work;
  // Ended by a bound: remembered, the next preview gives the Word file at
  // once without running the converter again.
  const std::string before = calls();
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
  EXPECT_EQ(calls(), before);
  // Any other failure is tried again.
  const std::string other = stored_docx("other.docx");
  fake_soffice("exit 1");
  EXPECT_EQ(storage::to_pdf_uri(other, "t1"), std::nullopt);
  const std::string once = calls();
  EXPECT_EQ(storage::to_pdf_uri(other, "t1"), std::nullopt);
  EXPECT_NE(calls(), once);
}

// The converter runs where a document's links reach nothing: in a network
// namespace of its own (a listener on this machine's loopback gets no
// connection, as a linked picture's address would not), with its temporary
// files in the run's own folder, gone after the run.
TEST_F(DocxConvertTest, TheConverterReachesNoAddressAndKeepsItsTemporaryFilesToItself) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  // A converter that fetches "a linked picture" from the listener, the way
  // soffice fetched one, and notes its temporary folder.
  const std::string uri = stored_docx("linked.docx");
  fake_soffice("echo \"TMPDIR=$TMPDIR\" >> " + (dir_ / "calls.log").string() +
               "\nexec 3<>/dev/tcp/127.0.0.1/" + port +
               " && printf 'GET /pic.png HTTP/1.0\\r\\n\\r\\n' >&3\nexit 1");
  {  // the stand-in needs bash for /dev/tcp
    std::string script = read_file(dir_ / "fake-soffice");
    write_file(dir_ / "fake-soffice", "#!/bin/bash" + script.substr(script.find('\n')));
  }
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
  sockaddr_in peer{};
  len = sizeof peer;
  const int got = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  EXPECT_LT(got, 0) << "the converter reached the listener";
  if (got >= 0) ::close(got);
  ::close(listener);
  const std::string log = calls();
  const auto at = log.find("TMPDIR=");
  ASSERT_NE(at, std::string::npos) << log;
  const fs::path tmp = log.substr(at + 7, log.find('\n', at) - at - 7);
  EXPECT_NE(log.find("-env:UserInstallation=file://" + tmp.string()), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(tmp)) << tmp;
}

// The real converter and a resume whose picture is linked from an address
// (and an INCLUDEPICTURE field naming another): soffice fetches both when
// it can; here the PDF is made and the listener on this machine's loopback
// gets nothing, with namespaces and without them.
TEST_F(DocxConvertTest, ALinkedPicturePreviewReachesNothing) {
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
  const std::string document =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
      R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
      R"( xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")"
      R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
      R"( xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>)"
      R"(<w:p><w:r><w:t>个人简历</w:t></w:r></w:p><w:p><w:r><w:drawing><wp:inline>)"
      R"(<wp:extent cx="952500" cy="952500"/><wp:docPr id="1" name="p"/><a:graphic>)"
      R"(<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic>)"
      R"(<pic:nvPicPr><pic:cNvPr id="1" name="p.png"/><pic:cNvPicPr/></pic:nvPicPr>)"
      R"(<pic:blipFill><a:blip r:link="rIdPic"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>)"
      R"(<pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="952500" cy="952500"/></a:xfrm>)"
      R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData>)"
      R"(</a:graphic></wp:inline></w:drawing></w:r></w:p><w:p><w:fldSimple w:instr=' INCLUDEPICTURE ")" +
      base +
      R"(/field.png" \d '><w:r><w:t>pic</w:t></w:r></w:fldSimple></w:p></w:body></w:document>)";
  const std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rIdPic" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target=")" +
      base + R"(/pic.png" TargetMode="External"/></Relationships>)";
  const std::string types =
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml")"
      R"( ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)";
  const std::string top =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)";
  const fs::path src = dir_ / "linked.docx";
  write_zip(src, {{"[Content_Types].xml", types},
                  {"_rels/.rels", top},
                  {"word/document.xml", document},
                  {"word/_rels/document.xml.rels", rels}});
  // In namespaces of its own; then, as where none can be made, from a copy
  // without the link and the field.
  for (const bool isolated : {true, false}) {
    SCOPED_TRACE(isolated ? "in its own namespaces" : "from a cleaned copy");
    storage::set_soffice_isolation_for_tests(isolated);
    const std::string name = isolated ? "linked.docx" : "linked_copy.docx";
    const auto uri = os::upload(src, "t1", name);
    ASSERT_TRUE(uri);
    const auto pdf = storage::to_pdf_uri(*uri, "t1");
    EXPECT_TRUE(pdf) << "soffice could not convert";
    sockaddr_in peer{};
    len = sizeof peer;
    const int got = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    EXPECT_LT(got, 0) << "the converter reached the linked address";
    if (got >= 0) ::close(got);
  }
  ::close(listener);
  // Without namespaces a legacy .doc (which cannot be cleaned) is not
  // converted: the preview offers the Word file.
  fake_soffice("exit 0");
  storage::set_soffice_isolation_for_tests(false);
  const auto doc = os::upload(src, "t1", "legacy.doc");
  ASSERT_TRUE(doc);
  EXPECT_EQ(storage::to_pdf_uri(*doc, "t1"), std::nullopt);
  EXPECT_EQ(calls(), "");
}

}  // namespace
}  // namespace korvana::testing
