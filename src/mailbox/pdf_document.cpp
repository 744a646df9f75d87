/*
 * Reads a document page by page through MuPDF, as text or as PNG images. Each public function
 * opens its own handle, asks for the page count and collects one string per page; the handle's
 * destructor then frees everything. MuPDF reports errors by a long jump inside fz_try blocks, and
 * the handle turns each one into a PdfError. An error on one page ends the whole call, with no
 * partial list.
 */
#include "src/mailbox/pdf_document.hpp"

extern "C" {
#include <mupdf/fitz.h>
}

namespace korvana::mailbox {
namespace {

// Owns a MuPDF context and an open document.
class PdfDocumentHandle {
 public:
  explicit PdfDocumentHandle(const std::filesystem::path& path) {
    // The null locks argument means this context may be used by one thread at a time.
    ctx_ = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx_) throw PdfError("cannot create a MuPDF context");
    fz_register_document_handlers(ctx_);
    fz_document* doc = nullptr;
    const std::string p = path.string();
    fz_try(ctx_) { doc = fz_open_document(ctx_, p.c_str()); }
    fz_catch(ctx_) {
      // The message lives in the context, so it is copied before the context is dropped. The drop
      // is needed here because a constructor that throws gets no destructor call.
      std::string why = fz_caught_message(ctx_);
      fz_drop_context(ctx_);
      ctx_ = nullptr;
      throw PdfError(why);
    }
    doc_ = doc;
  }
  ~PdfDocumentHandle() {
    // The document was made with this context and needs it to be freed, so it goes first.
    if (doc_) fz_drop_document(ctx_, doc_);
    if (ctx_) fz_drop_context(ctx_);
  }
  PdfDocumentHandle(const PdfDocumentHandle&) = delete;
  PdfDocumentHandle& operator=(const PdfDocumentHandle&) = delete;

  int pages() {
    // volatile keeps the value dependable after the long jump out of fz_try.
    volatile int n = 0;
    fz_try(ctx_) { n = fz_count_pages(ctx_, doc_); }
    fz_catch(ctx_) { throw PdfError(fz_caught_message(ctx_)); }
    return n;
  }

  std::string page_text(int number) {
    fz_page* page = nullptr;
    fz_stext_page* text = nullptr;
    fz_buffer* buf = nullptr;
    std::string out;
    volatile bool failed = false;
    // fz_var keeps these pointers out of registers; otherwise a jump could leave the cleanup below
    // with stale values.
    fz_var(page);
    fz_var(text);
    fz_var(buf);
    fz_try(ctx_) {
      page = fz_load_page(ctx_, doc_, number);
      text = fz_new_stext_page_from_page(ctx_, page, nullptr);
      buf = fz_new_buffer_from_stext_page(ctx_, text);
      unsigned char* data = nullptr;
      size_t len = fz_buffer_storage(ctx_, buf, &data);
      // Copies the bytes, since `data` points into the buffer that is dropped just below.
      out.assign(reinterpret_cast<const char*>(data), len);
    }
    // Runs after success and failure alike. MuPDF's drop functions accept null, so whichever step
    // failed, just what was created is released.
    fz_always(ctx_) {
      fz_drop_buffer(ctx_, buf);
      fz_drop_stext_page(ctx_, text);
      fz_drop_page(ctx_, page);
    }
    fz_catch(ctx_) { failed = true; }
    if (failed) throw PdfError(fz_caught_message(ctx_));
    return out;
  }

  std::string page_png(int number, int dpi) {
    fz_pixmap* pix = nullptr;
    fz_buffer* buf = nullptr;
    std::string out;
    volatile bool failed = false;
    fz_var(pix);
    fz_var(buf);
    // MuPDF's page unit is 1/72 inch. At 200 dpi the zoom is about 2.78, and a page 595 units wide
    // comes out about 1653 pixels wide.
    const float zoom = static_cast<float>(dpi) / 72.0f;
    fz_try(ctx_) {
      pix = fz_new_pixmap_from_page_number(ctx_, doc_, number, fz_scale(zoom, zoom),
                                           fz_device_rgb(ctx_), 0);
      buf = fz_new_buffer_from_pixmap_as_png(ctx_, pix, fz_default_color_params);
      unsigned char* data = nullptr;
      size_t len = fz_buffer_storage(ctx_, buf, &data);
      out.assign(reinterpret_cast<const char*>(data), len);
    }
    fz_always(ctx_) {
      fz_drop_buffer(ctx_, buf);
      fz_drop_pixmap(ctx_, pix);
    }
    fz_catch(ctx_) { failed = true; }
    if (failed) throw PdfError(fz_caught_message(ctx_));
    return out;
  }

 private:
  fz_context* ctx_ = nullptr;
  fz_document* doc_ = nullptr;
};

}  // namespace

std::vector<std::string> pdf_page_texts(const std::filesystem::path& path) {
  PdfDocumentHandle doc(path);
  std::vector<std::string> out;
  const int n = doc.pages();
  // MuPDF numbers pages from 0, so entry i of the result is page i + 1 for a reader.
  for (int i = 0; i < n; ++i) out.push_back(doc.page_text(i));
  return out;
}

std::vector<std::string> pdf_page_pngs(const std::filesystem::path& path, int dpi) {
  PdfDocumentHandle doc(path);
  std::vector<std::string> out;
  const int n = doc.pages();
  // All the images are held in memory together, so the cost grows with the page count and with the
  // square of `dpi`.
  for (int i = 0; i < n; ++i) out.push_back(doc.page_png(i, dpi));
  return out;
}

}  // namespace korvana::mailbox
