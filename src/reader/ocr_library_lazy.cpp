// Tesseract and leptonica, opened by the first OCR command of a reader
// process (src/core/lazy_library.hpp): with their dozens of dependencies
// they cost every reader start about two thirds of its time, and most
// readers (PDF text, mail) never recognise anything. Only the C functions
// below are used; a function a new caller needs gets one line here.
#include <leptonica/allheaders.h>
#include <tesseract/capi.h>

#include "src/core/lazy_library.hpp"

namespace {
// The number in the name is the library's ABI version, so it has to match the headers this file is
// compiled with: the loader looks for this exact name, and another major version could take
// different arguments under the same function names.
constexpr const char* kTesseractSoname = "libtesseract.so.5";
// Leptonica's functions name their own library instead of relying on Tesseract's dependency on it.
// Pix objects pass between the two, so this must be the same leptonica that Tesseract links.
constexpr const char* kLeptonicaSoname = "liblept.so.5";
}  // namespace

extern "C" {
// Each entry gives the library, return type, function name, typed parameters and the same
// parameters by name. The types must agree with the C headers above, and the names must keep the
// declared order: width and height in TessBaseAPISetImage are both int, so swapping them would
// still compile. Ownership follows the libraries: text from TessResultIteratorGetUTF8Text goes to
// TessDeleteText, a result iterator to TessResultIteratorDelete, and pixDestroy takes the
// pointer's address because it also sets it to null. The page iterator from
// TessResultIteratorGetPageIteratorConst belongs to its result iterator and is not deleted
// separately.
KORVANA_LAZY_FUNCTION(kTesseractSoname, TessBaseAPI*, TessBaseAPICreate, (), ())
KORVANA_LAZY_FUNCTION(kTesseractSoname, void, TessBaseAPIDelete, (TessBaseAPI * handle), (handle))
KORVANA_LAZY_FUNCTION(kTesseractSoname, int, TessBaseAPIInit3,
                      (TessBaseAPI * handle, const char* datapath, const char* language),
                      (handle, datapath, language))
KORVANA_LAZY_FUNCTION(kTesseractSoname, void, TessBaseAPIEnd, (TessBaseAPI * handle), (handle))
KORVANA_LAZY_FUNCTION(kTesseractSoname, void, TessBaseAPIClear, (TessBaseAPI * handle), (handle))
KORVANA_LAZY_FUNCTION(kTesseractSoname, void, TessBaseAPISetImage,
                      (TessBaseAPI * handle, const unsigned char* imagedata, int width, int height,
                       int bytes_per_pixel, int bytes_per_line),
                      (handle, imagedata, width, height, bytes_per_pixel, bytes_per_line))
KORVANA_LAZY_FUNCTION(kTesseractSoname, void, TessBaseAPISetImage2,
                      (TessBaseAPI * handle, struct Pix* pix), (handle, pix))
KORVANA_LAZY_FUNCTION(kTesseractSoname, int, TessBaseAPIRecognize,
                      (TessBaseAPI * handle, ETEXT_DESC* monitor), (handle, monitor))
KORVANA_LAZY_FUNCTION(kTesseractSoname, TessResultIterator*, TessBaseAPIGetIterator,
                      (TessBaseAPI * handle), (handle))
KORVANA_LAZY_FUNCTION(kTesseractSoname, void, TessResultIteratorDelete,
                      (TessResultIterator * handle), (handle))
KORVANA_LAZY_FUNCTION(kTesseractSoname, BOOL, TessResultIteratorNext,
                      (TessResultIterator * handle, TessPageIteratorLevel level), (handle, level))
KORVANA_LAZY_FUNCTION(kTesseractSoname, char*, TessResultIteratorGetUTF8Text,
                      (const TessResultIterator* handle, TessPageIteratorLevel level),
                      (handle, level))
KORVANA_LAZY_FUNCTION(kTesseractSoname, float, TessResultIteratorConfidence,
                      (const TessResultIterator* handle, TessPageIteratorLevel level),
                      (handle, level))
KORVANA_LAZY_FUNCTION(kTesseractSoname, const TessPageIterator*,
                      TessResultIteratorGetPageIteratorConst, (const TessResultIterator* handle),
                      (handle))
KORVANA_LAZY_FUNCTION(kTesseractSoname, BOOL, TessPageIteratorBoundingBox,
                      (const TessPageIterator* handle, TessPageIteratorLevel level, int* left,
                       int* top, int* right, int* bottom),
                      (handle, level, left, top, right, bottom))
KORVANA_LAZY_FUNCTION(kTesseractSoname, void, TessDeleteText, (const char* text), (text))

KORVANA_LAZY_FUNCTION(kLeptonicaSoname, l_ok, pixReadHeaderMem,
                      (const l_uint8* data, size_t size, l_int32* pformat, l_int32* pw, l_int32* ph,
                       l_int32* pbps, l_int32* pspp, l_int32* piscmap),
                      (data, size, pformat, pw, ph, pbps, pspp, piscmap))
KORVANA_LAZY_FUNCTION(kLeptonicaSoname, PIX*, pixReadMem, (const l_uint8* data, size_t size),
                      (data, size))
KORVANA_LAZY_FUNCTION(kLeptonicaSoname, void, pixDestroy, (PIX * *ppix), (ppix))
}
