#include "src/storage/docx_convert.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>

#include "src/core/document_bounds.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
namespace os = storage::object_storage;

// A Word body: a paragraph of `text`, then a picture linked (not embedded)
// through the relationship "rIdPic", then `more` paragraphs.
std::string linked_picture_document(const std::string& text, const std::string& more = "") {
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
                               const std::string& target) {
  const std::string rels =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rIdPic" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target=")" +
      target + R"(" TargetMode="External"/></Relationships>)";
  const std::string types =
      R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml")"
      R"( ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)";
  const std::string top =
      R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)";
  write_zip(to, {{"[Content_Types].xml", types},
                 {"_rels/.rels", top},
                 {"word/document.xml", document},
                 {"word/_rels/document.xml.rels", rels}});
}

class DocxConvertTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    use_local_object_storage();
    // A stand-in converter keeps its notes here, also in a file system of
    // its own.
    storage::set_soffice_jail_folder_for_tests(dir_.path());
  }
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
  auto local = os::resolve_to_local_path(*pdf, "t1");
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
  // Any other failure is tried again (under the usual limit: a loaded
  // machine can take longer than 1 s to start even a converter that fails).
  storage::set_soffice_limit_for_tests(std::chrono::seconds(0));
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
    const std::string uri = stored_docx("m" + std::to_string(++n) + ".docx");
    fake_soffice(r.script);
    EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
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

// The converter reads outside documents: it gets the few settings it needs
// (programs, locale, fonts) and none of the server's keys or passwords.
TEST_F(DocxConvertTest, TheConverterGetsNoneOfTheServersSecrets) {
  EnvGuard env;
  env.set("OPENROUTER_API_KEY", "sk-secret-7731");
  env.set("DATABASE_PASSWORD", "pw-secret-7731");
  env.set("LANG", "zh_CN.UTF-8");
  env.set("LC_ALL", "zh_CN.UTF-8");
  storage::set_soffice_isolation_for_tests(false);
  const std::string uri = stored_docx("env.docx");
  fake_soffice("env >> " + (dir_ / "calls.log").string() + "\nexit 1");
  EXPECT_EQ(storage::to_pdf_uri(uri, "t1"), std::nullopt);
  const std::string log = calls();
  EXPECT_EQ(log.find("secret-7731"), std::string::npos) << log;
  for (const char* kept : {"PATH=", "LANG=zh_CN.UTF-8", "LC_ALL=zh_CN.UTF-8", "HOME=", "TMPDIR="})
    EXPECT_NE(log.find(std::string("\n") + kept), std::string::npos) << kept << "\n" << log;
}

// The converter always gets a copy without what names a file or an
// address, in namespaces or not: a linked picture (to a file, a bare path,
// another company's stored resume), a field instruction however split over
// runs, a VML picture source, an attached template. The shown text stays.
// A legacy .doc, which cannot be cleaned, is never converted.
TEST_F(DocxConvertTest, TheConverterGetsACopyThatNamesNothingOutside) {
  const fs::path other_src = dir_ / "secret.pdf";
  write_file(other_src, "%PDF-1.4 SECRET-C-7731");
  const auto other_uri = os::upload(other_src, "t2", "secret.pdf");
  ASSERT_TRUE(other_uri);
  const auto other_path = os::resolve_to_local_path(*other_uri, "t2");
  ASSERT_TRUE(other_path);
  const std::string w =
      R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")"
      R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
      R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
      R"( xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office"><w:body>)"
      R"(<w:p><w:r><w:t>个人简历</w:t></w:r></w:p>)";
  const std::string end = "</w:body></w:document>";
  auto rels = [](const std::string& target) {
    return R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
           R"(<Relationship Id="rIdImg" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target=")" +
           target + R"(" TargetMode="External"/></Relationships>)";
  };
  const std::string blip = R"(<w:p><w:r><a:blip r:link="rIdImg"/></w:r></w:p>)";
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> members;
    std::vector<std::string> gone;  // none of these is in the copy
    std::string kept;               // shown text still there
  };
  const std::vector<Row> rows = {
      {"a picture linked to a file",
       {{"word/document.xml", w + blip + end},
        {"word/_rels/document.xml.rels", rels("file:///etc/hostname")}},
       {"file:", "/etc/hostname", "r:link"}, "个人简历"},
      {"a picture linked to a bare path",
       {{"word/document.xml", w + blip + end},
        {"word/_rels/document.xml.rels", rels("/etc/hostname")}},
       {"/etc/hostname"}, "个人简历"},
      {"a picture linked to another company's stored resume",
       {{"word/document.xml", w + blip + end},
        {"word/_rels/document.xml.rels", rels(other_path->string())}},
       {other_path->string(), "secret.pdf"}, "个人简历"},
      {"INCLUDEPICTURE split over runs",
       {{"word/document.xml",
         w + R"(<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>INCLUDEP</w:instrText></w:r>)"
             R"(<w:r><w:instrText xml:space="preserve">ICTURE "/etc/hostname" \d</w:instrText></w:r>)"
             R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>照片</w:t></w:r>)"
             R"(<w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>)" + end}},
       {"INCLUDEP", "ICTURE", "/etc/hostname"}, "照片"},
      {"a simple INCLUDETEXT field keeps its result",
       {{"word/document.xml",
         w + R"(<w:p><w:fldSimple w:instr=' INCLUDETEXT "/etc/hostname" '><w:r><w:t>结果</w:t></w:r></w:fldSimple></w:p>)" + end}},
       {"INCLUDETEXT", "/etc/hostname", "fldSimple"}, "结果"},
      {"a VML picture source",
       {{"word/document.xml",
         w + R"(<w:p><w:r><w:pict><v:shape><v:imagedata o:href="file:///etc/hostname" src="/etc/hostname"/></v:shape></w:pict></w:r></w:p>)" + end}},
       {"/etc/hostname"}, "个人简历"},
      {"an attached template",
       {{"word/document.xml", w + end},
        {"word/settings.xml", R"(<w:settings xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:attachedTemplate r:id="rIdT"/></w:settings>)"},
        {"word/_rels/settings.xml.rels", rels("file:///etc/hostname")}},
       {"/etc/hostname"}, "个人简历"},
  };
  const fs::path seen = dir_ / "seen.docx";
  fake_soffice("for a; do last=\"$a\"; done; cp \"$last\" " + seen.string() + "; exit 1");
  int n = 0;
  for (const Row& r : rows) {
    for (const bool isolated : {true, false}) {
      SCOPED_TRACE(r.name + (isolated ? " (namespaces)" : " (no namespaces)"));
      storage::set_soffice_isolation_for_tests(isolated);
      const fs::path src = dir_ / ("r" + std::to_string(++n) + ".docx");
      write_zip(src, r.members);
      const auto uri = os::upload(src, "t1", src.filename().string());
      ASSERT_TRUE(uri);
      std::error_code ec;
      fs::remove(seen, ec);
      EXPECT_EQ(storage::to_pdf_uri(*uri, "t1"), std::nullopt);  // the stand-in makes no PDF
      ASSERT_TRUE(fs::exists(seen)) << "the converter never ran";
      std::string all;
      for (const auto& [name, bytes] :
           core::read_zip_entries(seen, [](std::string_view) { return true; }))
        all += name + "\n" + bytes + "\n";
      for (const std::string& g : r.gone) EXPECT_EQ(all.find(g), std::string::npos) << g << "\n" << all;
      EXPECT_NE(all.find(r.kept), std::string::npos) << all;
    }
  }
  // A legacy .doc, which cannot be cleaned, reaches the converter only
  // where it runs in a file system of its own (in the namespaces).
  for (const bool isolated : {true, false}) {
    storage::set_soffice_isolation_for_tests(isolated);
    fs::remove(dir_ / "calls.log");
    const auto doc = os::upload(dir_ / "r1.docx", "t1", isolated ? "old1.doc" : "old2.doc");
    ASSERT_TRUE(doc);
    EXPECT_EQ(storage::to_pdf_uri(*doc, "t1"), std::nullopt);  // the stand-in makes no PDF
    EXPECT_EQ(calls().find("old1.doc") != std::string::npos, isolated) << calls();
    if (!isolated) {
      EXPECT_EQ(calls(), "");
    }
  }
}

// In its own file system the converter reads its input and writes its
// output, and sees the system's files read-only and nothing else: not
// another company's stored resume, not a file beside the data, not the
// work tree. A .docx and a legacy .doc alike.
TEST_F(DocxConvertTest, TheConverterSeesOnlyTheSystemItsInputAndItsOutput) {
  TempDir elsewhere;
  write_file(elsewhere / "company-c.txt", "SECRET-C-7731");
  write_file(dir_ / "other.txt", "SECRET-C-7731");
  const auto other = os::upload(dir_ / "other.txt", "c3", "cv-c.txt");
  ASSERT_TRUE(other);
  const auto stored = os::resolve_to_local_path(*other, "c3");
  ASSERT_TRUE(stored);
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
    fs::remove(seen, ec);
    write_docx(dir_ / name, {"个人简历", "姓名：王五"});
    const auto uri = os::upload(dir_ / name, "t1", name);
    ASSERT_TRUE(uri);
    EXPECT_EQ(storage::to_pdf_uri(*uri, "t1"), std::nullopt);  // the stand-in makes no PDF
    ASSERT_TRUE(fs::exists(seen)) << "the converter never ran";
    const std::string notes = read_file(seen);
    EXPECT_EQ(notes.find("SECRET"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("read "), std::string::npos) << notes;
    EXPECT_NE(notes.find("root: bin dev etc lib"), std::string::npos) << notes;
    for (const char* hidden : {" home ", " root ", " var ", " work "})
      EXPECT_EQ(notes.find(hidden), std::string::npos) << hidden << notes;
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
  TempDir elsewhere;
  const auto png = [] {
    std::string raw;
    for (int y = 0; y < 64; ++y) {
      raw += '\0';
      for (int x = 0; x < 64; ++x) raw += "\xc8\x1e\x1e";
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size,
             reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
    packed.resize(size);
    auto chunk = [](const std::string& type, const std::string& data) {
      std::string out;
      for (int i = 3; i >= 0; --i) out += static_cast<char>((data.size() >> (8 * i)) & 0xff);
      const std::string body = type + data;
      const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                              static_cast<uInt>(body.size()));
      out += body;
      for (int i = 3; i >= 0; --i) out += static_cast<char>((crc >> (8 * i)) & 0xff);
      return out;
    };
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           chunk("IHDR", std::string("\0\0\0\x40\0\0\0\x40\x08\x02\0\0\0", 13)) +
           chunk("IDAT", packed) + chunk("IEND", "");
  }();
  write_file(elsewhere / "pic.png", png);
  const std::string document = linked_picture_document("resume");
  TempDir work;
  write_linked_picture_docx(work / "linked.docx", document, "file://" + (elsewhere / "pic.png").string());
  // soffice itself, on this machine: the .docx to a .doc, the .doc to a PDF.
  const auto soffice = [&](const std::string& to, const fs::path& file, const fs::path& out) {
    const std::string command = "HOME=" + work.path().string() +
                                " /usr/bin/soffice --headless -env:UserInstallation=file://" +
                                (work / "profile").string() + " --convert-to " + to +
                                " --outdir " + out.string() + " " + file.string() +
                                " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
  };
  ASSERT_TRUE(soffice("doc", work / "linked.docx", work.path()));
  ASSERT_TRUE(fs::exists(work / "linked.doc"));
  ASSERT_TRUE(soffice("pdf", work / "linked.doc", work / "direct"));
  // Image objects of a PDF ("/Subtype/Image", with or without a blank).
  const auto images = [](const fs::path& pdf) {
    const std::string bytes = read_file(pdf);
    size_t n = 0;
    for (const std::string mark : {"/Subtype/Image", "/Subtype /Image"})
      for (size_t at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at + 1))
        ++n;
    return n;
  };
  ASSERT_GT(images(work / "direct" / "linked.pdf"), 0u) << "the fixture links no picture";

  const auto uri = os::upload(work / "linked.doc", "t1", "legacy.doc");
  ASSERT_TRUE(uri);
  const auto pdf = storage::to_pdf_uri(*uri, "t1");
  ASSERT_TRUE(pdf) << "the .doc was not converted";
  const auto local = os::resolve_to_local_path(*pdf, "t1");
  ASSERT_TRUE(local);
  EXPECT_EQ(images(*local), 0u) << "the linked file reached the PDF";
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
  const std::string document = linked_picture_document(
      "个人简历", R"(<w:p><w:fldSimple w:instr=' INCLUDEPICTURE ")" + base +
                      R"(/field.png" \d '><w:r><w:t>pic</w:t></w:r></w:fldSimple></w:p>)");
  const fs::path src = dir_ / "linked.docx";
  write_linked_picture_docx(src, document, base + "/pic.png");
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
