// Small documents made on the spot: PDFs with a Helvetica text layer (or an
// invisible one) and minimal DOCX packages.
#pragma once
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvana::testing {

// A PDF file of the given objects, numbered from 1 (object 1 the
// catalog), with its cross-reference table; `trailer_extra` is added to
// the trailer's dictionary.
inline void write_pdf_objects(const std::filesystem::path& path,
                              const std::vector<std::string>& objects,
                              const std::string& trailer_extra = "") {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R" + trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << out;
}

// One page per entry, each line drawn at 12 pt (render mode 3 — invisible —
// when `invisible`). Lines must be plain ASCII without parentheses.
inline void write_text_pdf(const std::filesystem::path& path,
                           const std::vector<std::vector<std::string>>& pages,
                           bool invisible = false) {
  std::vector<std::string> objects;  // object bodies, numbered from 1
  const int n = static_cast<int>(pages.size());
  // 1 catalog, 2 pages, 3 font, then per page: page, contents.
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (int i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < n; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
                      std::to_string(5 + 2 * i) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    std::string content =
        "BT /F1 12 Tf " + std::string(invisible ? "3 Tr " : "") + "72 720 Td 14 TL\n";
    for (const auto& line : pages[i]) content += "(" + line + ") Tj T*\n";
    content += "ET\n";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "endstream");
  }
  write_pdf_objects(path, objects);
}

// A PDF whose pages all draw one content stream of 6,000 small squares
// scattered at random (fixed seed): a page that took the reader's OCR
// (one thread, 200 dpi) about 18 s of CPU time on the development machine,
// in a file of about 100 KB whatever the page count. With a
// `first_line`, the first page holds that line in Helvetica 24 pt instead.
// With a `side` (points), each page is that square and the squares are
// scattered over all of it.
inline void write_noise_pdf(const std::filesystem::path& path, int pages,
                            const std::string& first_line = "", int side = 0) {
  const int n = pages;
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (int i = 0; i < n; ++i) kids += std::to_string(4 + i) + " 0 R ";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>";
  for (int i = 0; i < n; ++i)
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
                      (side > 0 ? std::to_string(side) + " " + std::to_string(side) : "612 792") +
                      "] /Contents " +
                      std::to_string(i == 0 && !first_line.empty() ? 4 + n : 5 + n) +
                      " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
  const std::string text = "BT /F1 24 Tf 72 700 Td (" + first_line + ") Tj ET\n";
  objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text +
                    "endstream");
  std::string noise;
  if (side > 0)
    noise = "q " + std::to_string(side / 612.0) + " 0 0 " + std::to_string(side / 792.0) +
            " 0 0 cm\n";
  unsigned long long seed = 7;
  auto next = [&](unsigned long long bound) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % bound;
  };
  for (int k = 0; k < 6000; ++k) {
    const auto x = next(600), y = next(780), w = 1 + next(6), h = 1 + next(6);
    noise += std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
             std::to_string(h) + " re f\n";
  }
  if (side > 0) noise += "Q\n";
  objects.push_back("<< /Length " + std::to_string(noise.size()) + " >>\nstream\n" + noise +
                    "endstream");
  write_pdf_objects(path, objects);
}

// A one-page PDF locked by a password nobody knows (the standard
// security handler, with an owner and user entry no password opens).
inline void write_locked_pdf(const std::filesystem::path& path) {
  const std::string key(64, 'A');
  write_pdf_objects(path,
                    {"<< /Type /Catalog /Pages 2 0 R >>",
                     "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
                     "<< /Filter /Standard /V 1 /R 2 /O <" + key + "> /U <" + key + "> /P -44 >>"},
                    " /Encrypt 4 0 R /ID [<0123456789ABCDEF0123456789ABCDEF>"
                    " <0123456789ABCDEF0123456789ABCDEF>]");
}

inline std::string docx_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

// A DOCX package with the given members (name → bytes).
inline void write_zip(const std::filesystem::path& path,
                      const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& [name, bytes] : members) {
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error("zip_file_add failed");
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
}

// A minimal Word document: paragraphs, then one table of `rows`.
inline void write_docx(const std::filesystem::path& path,
                       const std::vector<std::string>& paragraphs,
                       const std::vector<std::vector<std::string>>& rows = {}) {
  const std::string ns = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  std::string body;
  for (const auto& p : paragraphs)
    body += "<w:p><w:r><w:t xml:space=\"preserve\">" + docx_escape(p) + "</w:t></w:r></w:p>";
  if (!rows.empty()) {
    body += "<w:tbl>";
    for (const auto& row : rows) {
      body += "<w:tr>";
      for (const auto& cell : row)
        body += "<w:tc><w:p><w:r><w:t>" + docx_escape(cell) + "</w:t></w:r></w:p></w:tc>";
      body += "</w:tr>";
    }
    body += "</w:tbl>";
  }
  std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<w:document xmlns:w=\"" +
      ns + "\"><w:body>" + body + "</w:body></w:document>";
  std::string types =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/word/document.xml\" ContentType=\"application/"
      "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>";
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
      "relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>";
  write_zip(
      path,
      {{"[Content_Types].xml", types}, {"_rels/.rels", rels}, {"word/document.xml", document}});
}

}  // namespace korvana::testing
