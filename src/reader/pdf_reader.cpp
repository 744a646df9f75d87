// The reader's PDF commands: MuPDF with one context per process. The page
// count and each page's size are read before any page is drawn: pages past
// the page bound are not read (the answer says how many there were), a
// page larger than the area bound refuses the document before it is drawn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/core/reader_process.hpp"
#include "src/reader/reader_commands.hpp"
#include "src/reader/tesseract_ocr.hpp"

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace korvana::reader {
namespace {

// A PDF up to this size is read whole and parsed from memory (one read
// instead of thousands); a larger one is opened by path, as it fits the
// reader's address-space limit no better in memory.
constexpr uint64_t kPdfReadWholeBytes = uint64_t{64} << 20;

// The document cannot be opened or its pages cannot be counted: it is
// damaged, or no PDF at all.
class PdfUnopened : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Owns a MuPDF context and an open document.
class PdfHandle {
 public:
  explicit PdfHandle(const std::string& path) {
    ctx_ = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx_) throw std::runtime_error("cannot create a MuPDF context");
    // Every warning or error MuPDF reports while it works around a fault of
    // the file (a rebuilt cross-reference table, a stream that does not
    // decode, content that does not parse) is counted.
    fz_set_warning_callback(ctx_, &PdfHandle::note_trouble, &troubles_);
    fz_set_error_callback(ctx_, &PdfHandle::note_trouble, &troubles_);
    fz_register_document_handlers(ctx_);
    // A document within kPdfReadWholeBytes is read in one go and parsed
    // from memory: opened by path, MuPDF seeks and reads 4 KB at a time,
    // and reads a browser-printed PDF some two hundred times over.
    const volatile bool whole = read_whole(path);
    fz_document* doc = nullptr;
    fz_stream* stream = nullptr;
    fz_var(doc);
    fz_var(stream);
    fz_try(ctx_) {
      if (whole) {
        stream = fz_open_memory(ctx_, reinterpret_cast<const unsigned char*>(bytes_.data()),
                                bytes_.size());
        // The name picks the document handler, as when opened by path.
        doc = fz_open_document_with_stream(ctx_, path.c_str(), stream);
      } else {
        doc = fz_open_document(ctx_, path.c_str());
      }
    }
    fz_always(ctx_) { fz_drop_stream(ctx_, stream); }
    fz_catch(ctx_) {
      std::string why = fz_caught_message(ctx_);
      fz_drop_context(ctx_);
      ctx_ = nullptr;
      throw PdfUnopened(why);
    }
    doc_ = doc;
  }
  ~PdfHandle() {
    if (doc_) fz_drop_document(ctx_, doc_);
    if (ctx_) fz_drop_context(ctx_);
  }
  PdfHandle(const PdfHandle&) = delete;
  PdfHandle& operator=(const PdfHandle&) = delete;

  // The file is damaged: MuPDF rebuilt it, or reported faults it worked
  // around while reading it.
  bool damaged() {
    fz_flush_warnings(ctx_);
    if (troubles_ > 0) return true;
    pdf_document* pdf = pdf_specifics(ctx_, doc_);
    return pdf && pdf_was_repaired(ctx_, pdf);
  }

  int pages() {
    volatile int n = 0;
    fz_try(ctx_) { n = fz_count_pages(ctx_, doc_); }
    fz_catch(ctx_) { throw PdfUnopened(fz_caught_message(ctx_)); }
    return n;
  }

  // Locked by a password that is not the empty one.
  bool locked() {
    volatile int locked = 0;
    fz_try(ctx_) { locked = fz_needs_password(ctx_, doc_); }
    fz_catch(ctx_) { throw PdfUnopened(fz_caught_message(ctx_)); }
    return locked != 0;
  }

  // The page's size in square inches.
  double page_area(int number) {
    fz_page* page = nullptr;
    volatile double area = 0;
    volatile bool failed = false;
    fz_var(page);
    fz_try(ctx_) {
      page = fz_load_page(ctx_, doc_, number);
      fz_rect r = fz_bound_page(ctx_, page);
      area = static_cast<double>(r.x1 - r.x0) * static_cast<double>(r.y1 - r.y0) / (72.0 * 72.0);
    }
    fz_always(ctx_) { fz_drop_page(ctx_, page); }
    fz_catch(ctx_) { failed = true; }
    if (failed) throw std::runtime_error(fz_caught_message(ctx_));
    return area;
  }

  // A page's text needs no glyph shapes. A Type3 font draws each glyph
  // with a procedure of its own, which MuPDF runs for every glyph when it
  // loads the font (a browser prints Chinese text so, and these runs are
  // most of the time the page takes); the fonts of the page and of its
  // forms lose their glyph procedures in memory before the page is read.
  // The text comes from the font's encoding and widths, as before. Where
  // the fonts cannot be looked at so, the page is read as it is.
  void drop_type3_shapes(int number) {
    pdf_document* pdf = pdf_specifics(ctx_, doc_);
    if (!pdf) return;
    fz_try(ctx_) {
      pdf_obj* page = pdf_lookup_page_obj(ctx_, pdf, number);
      pdf_obj* resources = pdf_dict_get_inheritable(ctx_, page, PDF_NAME(Resources));
      drop_type3_shapes_in(resources);
      pdf_obj* forms = pdf_dict_get(ctx_, resources, PDF_NAME(XObject));
      const int n = pdf_dict_len(ctx_, forms);
      for (int i = 0; i < n; ++i) {
        pdf_obj* form = pdf_dict_get_val(ctx_, forms, i);
        if (pdf_name_eq(ctx_, pdf_dict_get(ctx_, form, PDF_NAME(Subtype)), PDF_NAME(Form)))
          drop_type3_shapes_in(pdf_dict_get(ctx_, form, PDF_NAME(Resources)));
      }
    }
    fz_catch(ctx_) {}  // read as it is
  }

  std::string page_text(int number) {
    drop_type3_shapes(number);
    fz_page* page = nullptr;
    fz_stext_page* text = nullptr;
    fz_buffer* buf = nullptr;
    std::string out;
    volatile bool failed = false;
    fz_var(page);
    fz_var(text);
    fz_var(buf);
    fz_try(ctx_) {
      page = fz_load_page(ctx_, doc_, number);
      text = fz_new_stext_page_from_page(ctx_, page, nullptr);
      buf = fz_new_buffer_from_stext_page(ctx_, text);
      unsigned char* data = nullptr;
      size_t len = fz_buffer_storage(ctx_, buf, &data);
      out.assign(reinterpret_cast<const char*>(data), len);
    }
    fz_always(ctx_) {
      fz_drop_buffer(ctx_, buf);
      fz_drop_stext_page(ctx_, text);
      fz_drop_page(ctx_, page);
    }
    fz_catch(ctx_) { failed = true; }
    if (failed) throw std::runtime_error(fz_caught_message(ctx_));
    return out;
  }

  // The page drawn at `dpi` (RGB, no alpha); handed to `use` while alive.
  template <class Use>
  void with_pixmap(int number, int dpi, Use&& use) {
    fz_pixmap* pix = nullptr;
    volatile bool failed = false;
    fz_var(pix);
    const float zoom = static_cast<float>(dpi) / 72.0f;
    fz_try(ctx_) {
      pix = fz_new_pixmap_from_page_number(ctx_, doc_, number, fz_scale(zoom, zoom),
                                           fz_device_rgb(ctx_), 0);
    }
    fz_catch(ctx_) { failed = true; }
    if (failed) throw std::runtime_error(fz_caught_message(ctx_));
    struct Drop {
      fz_context* c;
      fz_pixmap* p;
      ~Drop() { fz_drop_pixmap(c, p); }
    } drop{ctx_, pix};
    use(ctx_, pix);
  }

  std::string page_png(int number, int dpi) {
    std::string out;
    with_pixmap(number, dpi, [&](fz_context* ctx, fz_pixmap* pix) {
      fz_buffer* buf = nullptr;
      volatile bool failed = false;
      fz_var(buf);
      fz_try(ctx) {
        buf = fz_new_buffer_from_pixmap_as_png(ctx, pix, fz_default_color_params);
        unsigned char* data = nullptr;
        size_t len = fz_buffer_storage(ctx, buf, &data);
        out.assign(reinterpret_cast<const char*>(data), len);
      }
      fz_always(ctx) { fz_drop_buffer(ctx, buf); }
      fz_catch(ctx) { failed = true; }
      if (failed) throw std::runtime_error(fz_caught_message(ctx));
    });
    return out;
  }

 private:
  static void note_trouble(void* count, const char* /*message*/) { ++*static_cast<int*>(count); }

  void drop_type3_shapes_in(pdf_obj* resources) {
    pdf_obj* fonts = pdf_dict_get(ctx_, resources, PDF_NAME(Font));
    const int n = pdf_dict_len(ctx_, fonts);
    for (int i = 0; i < n; ++i) {
      pdf_obj* font = pdf_dict_get_val(ctx_, fonts, i);
      if (pdf_name_eq(ctx_, pdf_dict_get(ctx_, font, PDF_NAME(Subtype)), PDF_NAME(Type3)) &&
          pdf_dict_len(ctx_, pdf_dict_get(ctx_, font, PDF_NAME(CharProcs))) > 0)
        pdf_dict_put_dict(ctx_, font, PDF_NAME(CharProcs), 0);
    }
  }

  // The file's bytes in `bytes_` when it has at most kPdfReadWholeBytes;
  // false (opened by path) for a larger one or one that cannot be read so.
  bool read_whole(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              static_cast<uint64_t>(st.st_size) <= kPdfReadWholeBytes;
    if (ok) {
      bytes_.resize(static_cast<size_t>(st.st_size));
      size_t got = 0;
      while (got < bytes_.size()) {
        const ssize_t r = ::read(fd, bytes_.data() + got, bytes_.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      ok = got == bytes_.size();
    }
    ::close(fd);
    if (!ok) std::string().swap(bytes_);
    return ok;
  }

  // Outlives the document parsed from it (destroyed after the body below).
  std::string bytes_;
  int troubles_ = 0;
  fz_context* ctx_ = nullptr;
  fz_document* doc_ = nullptr;
};

std::string pdf_reader_area_text(double area) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", area);
  return buf;
}

}  // namespace

int pdf_command(const std::vector<std::string>& args, std::string& out) {
  const std::string& cmd = args.at(0);
  // A document that cannot be opened, is locked or has no page is no
  // readable PDF, whichever command asked.
  std::optional<PdfHandle> opened;
  int total = 0;
  try {
    opened.emplace(args.at(1));
    if (opened->locked()) return unreadable(out, std::string(core::kReaderLockedDocument));
    total = opened->pages();
  } catch (const PdfUnopened& e) {
    return unreadable(out, e.what());
  }
  if (total <= 0) return unreadable(out, "the document has no page");
  PdfHandle& doc = *opened;
  if (cmd == "pdf-text") {
    const int read = std::min(total, std::stoi(args.at(2)));
    std::vector<std::string> texts;
    bool any_text = false;
    for (int i = 0; i < read; ++i) {
      texts.push_back(doc.page_text(i));
      any_text = any_text || texts.back().find_first_not_of(" \t\r\n\f\v") != std::string::npos;
    }
    // Nothing read from a damaged file says nothing of what it held.
    if (!any_text && doc.damaged())
      return unreadable(out, std::string(core::kReaderDamagedDocument));
    core::put_frame(out, std::to_string(total));
    for (const std::string& text : texts) core::put_frame(out, text);
    return 0;
  }
  const int dpi = std::stoi(args.at(2));
  const int read = std::min(total, std::stoi(args.at(3)));
  const double max_area = std::stod(args.at(4));
  // The pages drawn together, beside each page's own bound (0: none).
  const double max_drawn = args.size() > 5 ? std::stod(args.at(5)) : 0;
  double drawn = 0;
  for (int i = 0; i < read; ++i) {
    double area = doc.page_area(i);
    if (area > max_area)
      return refuse(out, "page " + std::to_string(i + 1) + " is " + pdf_reader_area_text(area) +
                             " square inches, over the bound of " +
                             pdf_reader_area_text(max_area));
    drawn += area;
    if (max_drawn > 0 && drawn > max_drawn)
      return refuse(out, "the first " + std::to_string(i + 1) + " pages cover " +
                             pdf_reader_area_text(drawn) + " square inches, over the bound of " +
                             pdf_reader_area_text(max_drawn) + " for one document");
  }
  core::put_frame(out, std::to_string(total));
  if (cmd == "pdf-render") {
    for (int i = 0; i < read; ++i) core::put_frame(out, doc.page_png(i, dpi));
    return 0;
  }
  if (cmd == "pdf-ocr") {
    send_answered(out);
    TesseractOcr ocr;
    for (int i = 0; i < read; ++i) {
      doc.with_pixmap(i, dpi, [&](fz_context* ctx, fz_pixmap* pix) {
        core::put_frame(out, encode_lines(ocr.recognize(
                                 fz_pixmap_samples(ctx, pix), fz_pixmap_width(ctx, pix),
                                 fz_pixmap_height(ctx, pix), fz_pixmap_components(ctx, pix),
                                 static_cast<int>(fz_pixmap_stride(ctx, pix)))));
      });
      send_answered(out);
    }
    return 0;
  }
  throw std::invalid_argument("unknown command " + cmd);
}

}  // namespace korvana::reader
