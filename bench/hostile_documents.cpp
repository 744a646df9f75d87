// Time and peak memory of the hostile documents the readers must survive:
// a mail of 10,000 nested multipart levels, a blank PDF page of 50 x 50
// inches, 300 blank PDF pages, and a 30000 x 30000 PNG named ".rtf".
// Each case runs in a forked process; the table gives its wall time, how it
// ended, the peak resident memory of the program side and of the reader
// program it ran.
//
//   out/bench/hostile_documents            the readers as they are
//   out/bench/hostile_documents --direct   the libraries called in process,
//                                          as the program did before
#include <leptonica/allheaders.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tesseract/baseapi.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>
#include <vmime/vmime.hpp>

#include "src/documents/resume_text.hpp"
#include "src/domains/hr/mail/mime.hpp"

extern "C" {
#include <mupdf/fitz.h>
}

namespace {

namespace fs = std::filesystem;

// Each level opens a multipart whose first part is the next level's headers, so the text part sits
// at the very bottom. With depth 2 the order is: headers of b0, --b0, headers of b1, --b1, the
// text part, --b1--, --b0--. Whatever the depth, there is exactly one leaf.
std::string hostile_nested_mail(int depth) {
  std::string m = "From: a <a@qq.com>\r\nSubject: =?UTF-8?B?566A5Y6G?=\r\nMIME-Version: 1.0\r\n";
  for (int i = 0; i < depth; ++i)
    m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
         std::to_string(i) + "\r\n";
  m += "Content-Type: text/plain\r\n\r\nx\r\n";
  // Closing from the innermost boundary outward ends every part inside its parent.
  for (int i = depth - 1; i >= 0; --i) m += "--b" + std::to_string(i) + "--\r\n";
  return m;
}

// Width and height are in PDF points, 72 to the inch. The object at index i gets number i + 1: the
// catalog is 1, the page tree 2 and page i is 3 + i. The references written into the text rest on
// that order.
void hostile_blank_pdf(const fs::path& path, int pages, int width, int height) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < pages; ++i) {
    kids += std::to_string(3 + i) + " 0 R ";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width) +
                      " " + std::to_string(height) + "] >>");
  }
  // The page tree held an empty place until now, because it lists the numbers of all the pages.
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so the offset points at its "N 0 obj" line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The count has one entry more than there are objects, for the free entry 0: 300 pages make 302
  // objects and 303 entries.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char buf[32];
    // A cross-reference entry must be exactly 20 bytes long, so the space before the line feed
    // belongs to the format.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << out;
}

// Appends one chunk. The length counts the data alone, while the checksum covers type and data:
// IEND has length 0 but a checksum over its four letters.
void hostile_png_chunk(std::string& out, const char* type, const std::string& data) {
  auto be32 = [&](uint32_t v) {
    out += char(v >> 24);
    out += char(v >> 16 & 0xFF);
    out += char(v >> 8 & 0xFF);
    out += char(v & 0xFF);
  };
  be32(static_cast<uint32_t>(data.size()));
  std::string body = std::string(type) + data;
  out += body;
  be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A real, all-black RGB PNG of side x side pixels.
void hostile_big_png(const fs::path& path, uint32_t side) {
  std::string out("\x89PNG\r\n\x1A\n", 8), ihdr;
  for (uint32_t v : {side, side})
    for (int s = 24; s >= 0; s -= 8) ihdr += char(v >> s & 0xFF);
  // The explicit length is needed because these bytes contain zeros, at which a plain C string
  // would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  hostile_png_chunk(out, "IHDR", ihdr);
  z_stream z{};
  deflateInit(&z, 9);
  // A row is one filter byte and three bytes per pixel, 90,001 bytes for a side of 30000. The same
  // row is fed to deflate again and again, so the roughly 2.7 GB of raw pixels never exist in
  // memory.
  std::string row(1 + 3 * size_t{side}, '\0'), idat;
  std::vector<unsigned char> buf(1 << 20);
  for (uint32_t y = 0; y < side; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(row.data());
    z.avail_in = static_cast<uInt>(row.size());
    // Only the last row finishes the stream, so all the rows form one zlib stream.
    int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean that more is pending. Leaving the loop then would drop input,
    // since the next row resets next_in.
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      idat.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  hostile_png_chunk(out, "IDAT", idat);
  hostile_png_chunk(out, "IEND", "");
  std::ofstream(path, std::ios::binary) << out;
}

// The program as it was: vmime parses and its parts are walked recursively.
void direct_walk(const vmime::shared_ptr<const vmime::bodyPart>& part, int& leaves) {
  auto body = part->getBody();
  if (body->getPartCount() == 0) {
    ++leaves;
    return;
  }
  // Recursion goes one call deeper per nested level, so stack use grows with the depth of the
  // mail.
  for (size_t i = 0; i < body->getPartCount(); ++i) direct_walk(body->getPartAt(i), leaves);
}

// The program as it was: every page drawn at 200 dpi, PNG, tesseract.
void direct_pdf_ocr(const fs::path& pdf) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  fz_register_document_handlers(ctx);
  fz_document* doc = fz_open_document(ctx, pdf.c_str());
  tesseract::TessBaseAPI api;
  api.Init(nullptr, "chi_sim+eng");
  int n = fz_count_pages(ctx, doc);
  for (int i = 0; i < n; ++i) {
    // Scales from 72 to 200 dots per inch: a side of 3600 points becomes 10,000 pixels, so that
    // page takes about 300 MB as RGB.
    fz_pixmap* pix = fz_new_pixmap_from_page_number(ctx, doc, i, fz_scale(200 / 72.f, 200 / 72.f),
                                                    fz_device_rgb(ctx), 0);
    fz_buffer* buf = fz_new_buffer_from_pixmap_as_png(ctx, pix, fz_default_color_params);
    unsigned char* data = nullptr;
    size_t len = fz_buffer_storage(ctx, buf, &data);
    Pix* p = pixReadMem(data, len);
    api.SetImage(p);
    api.Recognize(nullptr);
    // One engine serves all pages, so the results of this page are dropped before its image is
    // freed and the next one is set.
    api.Clear();
    pixDestroy(&p);
    fz_drop_buffer(ctx, buf);
    fz_drop_pixmap(ctx, pix);
  }
  fz_drop_document(ctx, doc);
  fz_drop_context(ctx);
}

void direct_image_ocr(const fs::path& image) {
  tesseract::TessBaseAPI api;
  api.Init(nullptr, "chi_sim+eng");
  // Leptonica tells the format from the file's content, so the name ".rtf" does not keep the PNG
  // from being decoded.
  Pix* p = pixRead(image.c_str());
  if (!p) return;
  api.SetImage(p);
  api.Recognize(nullptr);
  pixDestroy(&p);
}

// The child sends "<reader MB>|<outcome>" through a pipe and the parent prints the row, so a crash
// or a kill costs only that case. A reply of "12|1 leaves" gives 12 in the reader column and "1
// leaves" at the end.
void hostile_run(const std::string& name, const std::function<std::string()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string what;
    try {
      what = work();
    } catch (const std::exception& e) {
      what = std::string("refused: ") + e.what();
    }
    // Covers the processes this child started and waited for, and gives the largest one's peak,
    // not their sum. Linux counts it in kilobytes.
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    what = std::to_string(children.ru_maxrss / 1024) + "|" + what.substr(0, 90);
    if (write(fds[1], what.data(), what.size()) < 0) _exit(1);
    // Leaves without flushing stdio or running exit handlers; text still buffered from the parent
    // would otherwise be printed twice.
    _exit(0);
  }
  // While the parent holds its own write end open, the read loop below never sees the end of the
  // pipe.
  close(fds[1]);
  std::string reply;
  char buf[512];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  rusage usage{};
  // Waits for this one child and gets its own usage, so the peaks of earlier cases do not mix in.
  wait4(pid, &status, 0, &usage);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child killed before it wrote leaves an empty reply, so its signal is shown instead and the
  // reader column gets "-".
  std::string ended = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                          : reply.substr(reply.find('|') + 1);
  std::string reader = reply.empty() ? "-" : reply.substr(0, reply.find('|'));
  std::printf("%-34s %8.2f s  program %6ld MB  reader %6s MB  %s\n", name.c_str(), secs,
              usage.ru_maxrss / 1024, reader.c_str(), ended.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool direct = argc > 1 && std::string(argv[1]) == "--direct";
  fs::path dir = fs::temp_directory_path() / ("korvana_hostile_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // All inputs are built before the first fork, so their cost is in no case's time.
  const std::string mail = hostile_nested_mail(10000);
  hostile_blank_pdf(dir / "huge_page.pdf", 1, 50 * 72, 50 * 72);
  hostile_blank_pdf(dir / "many_pages.pdf", 300, 612, 792);
  hostile_big_png(dir / "giant.rtf", 30000);
  std::printf("mail %zu bytes, PNG %ju bytes (%s)\n", mail.size(),
              static_cast<uintmax_t>(fs::file_size(dir / "giant.rtf")),
              direct ? "libraries in process" : "the readers");
  if (direct) {
    hostile_run("mail, 10,000 nested levels", [&] {
      auto msg = vmime::make_shared<vmime::message>();
      msg->parse(mail);
      int leaves = 0;
      direct_walk(msg, leaves);
      return std::to_string(leaves) + " leaves";
    });
    hostile_run("PDF, one 50x50 inch blank page", [&] {
      direct_pdf_ocr(dir / "huge_page.pdf");
      return std::string("read");
    });
    hostile_run("PDF, 300 blank pages", [&] {
      direct_pdf_ocr(dir / "many_pages.pdf");
      return std::string("read");
    });
    hostile_run("PNG 30000x30000 named .rtf", [&] {
      direct_image_ocr(dir / "giant.rtf");
      return std::string("read");
    });
  } else {
    hostile_run("mail, 10,000 nested levels", [&] {
      auto parsed = korvana::domains::hr::mail::parse_mail(mail);
      return std::to_string(parsed.leaves.size()) + " leaves";
    });
    for (const char* f : {"huge_page.pdf", "many_pages.pdf", "giant.rtf"})
      hostile_run(f, [&] {
        auto text = korvana::documents::parse_resume((dir / f).string());
        return "text of " + std::to_string(text.size()) + " bytes";
      });
  }
  // Reached by the parent alone, as the children end inside hostile_run.
  fs::remove_all(dir);
  return 0;
}
