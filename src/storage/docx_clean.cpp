#include "src/storage/docx_clean.hpp"

#include <zip.h>

#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/document_bounds.hpp"
#include "src/core/log.hpp"
#include "src/core/reader_process.hpp"

namespace korvana::storage {
namespace fs = std::filesystem;
namespace {

std::shared_ptr<spdlog::logger> docx_clean_log() {
  return core::logger("src.storage.docx_convert");
}

constexpr std::string_view kDocxCleanRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kDocxCleanWml =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.";
constexpr const char* kDocxCleanPackageRels =
    "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kDocxCleanContentTypes =
    "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr const char* kDocxCleanRelsType =
    "application/vnd.openxmlformats-package.relationships+xml";

// What a member of the copy is: its content type and the type of the
// relationship that names it.
struct DocxCleanKind {
  std::string content_type, relationship;
  bool picture = false;
};

bool docx_clean_digits(std::string_view s) {
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// `name` is `prefix` + digits (maybe none) + `suffix`.
bool docx_clean_numbered(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix) &&
         docx_clean_digits(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

// The kind of a member by its name; nothing for a member the copy drops.
std::optional<DocxCleanKind> docx_clean_kind(std::string_view name) {
  const auto wml = [](std::string_view part, std::string_view rel) {
    return DocxCleanKind{std::string(kDocxCleanWml) + std::string(part) + "+xml",
                         std::string(kDocxCleanRel) + std::string(rel), false};
  };
  if (docx_clean_numbered(name, "word/document", ".xml"))
    return wml("document.main", "officeDocument");
  static const std::map<std::string, std::pair<std::string, std::string>, std::less<>> fixed = {
      {"word/styles.xml", {"styles", "styles"}},
      {"word/settings.xml", {"settings", "settings"}},
      {"word/fontTable.xml", {"fontTable", "fontTable"}},
      {"word/numbering.xml", {"numbering", "numbering"}},
      {"word/footnotes.xml", {"footnotes", "footnotes"}},
      {"word/endnotes.xml", {"endnotes", "endnotes"}},
  };
  if (const auto it = fixed.find(name); it != fixed.end())
    return wml(it->second.first, it->second.second);
  if (docx_clean_numbered(name, "word/header", ".xml")) return wml("header", "header");
  if (docx_clean_numbered(name, "word/footer", ".xml")) return wml("footer", "footer");
  if (docx_clean_numbered(name, "word/theme/theme", ".xml"))
    return DocxCleanKind{"application/vnd.openxmlformats-officedocument.theme+xml",
                         std::string(kDocxCleanRel) + "theme", false};
  constexpr std::string_view media = "word/media/";
  if (name.starts_with(media)) {
    const std::string_view file = name.substr(media.size());
    const size_t dot = file.rfind('.');
    if (dot == 0 || dot == std::string_view::npos) return std::nullopt;
    for (char c : file.substr(0, dot))
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
        return std::nullopt;
    std::string ext(file.substr(dot + 1));
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::map<std::string, std::string, std::less<>> pictures = {
        {"png", "image/png"}, {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},
        {"gif", "image/gif"}, {"bmp", "image/bmp"}};
    if (const auto it = pictures.find(ext); it != pictures.end())
      return DocxCleanKind{it->second, std::string(kDocxCleanRel) + "image", true};
  }
  return std::nullopt;
}

// Whether a picture's bytes are of its media type (the converter decides
// what a picture is by its bytes, not its name).
bool docx_clean_picture_bytes(std::string_view type, std::string_view bytes) {
  if (type == "image/png") return bytes.starts_with("\x89PNG\r\n\x1a\n");
  if (type == "image/jpeg") return bytes.starts_with("\xFF\xD8\xFF");
  if (type == "image/gif") return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
  if (type == "image/bmp") return bytes.starts_with("BM");
  return false;
}

// The part a relationship part describes ("" for the package's own
// `_rels/.rels`); nothing when `name` is no relationship part.
std::optional<std::string> docx_clean_rels_source(std::string_view name) {
  if (name == "_rels/.rels") return std::string();
  if (!name.ends_with(".rels")) return std::nullopt;
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view dir = name.substr(0, slash);
  if (!(dir == "_rels" || dir.ends_with("/_rels"))) return std::nullopt;
  const std::string_view file = name.substr(slash + 1, name.size() - slash - 1 - 5);
  return std::string(dir.substr(0, dir.size() - 5)) + std::string(file);
}

// A relationship target resolved against the folder of its source part: a
// member name, or nothing when it is no name inside the package (a scheme,
// a host, a backslash, an escape, a query, or "../" above the root).
std::optional<std::string> docx_clean_resolve(std::string_view source, std::string_view target) {
  if (target.empty()) return std::nullopt;
  for (char c : target)
    if (c == ':' || c == '\\' || c == '%' || c == '?' || c == '#' ||
        static_cast<unsigned char>(c) < 0x20)
      return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = target;
  if (rest.front() == '/') {
    rest.remove_prefix(1);
  } else {
    std::string_view base = source.substr(0, source.rfind('/') == std::string_view::npos
                                                 ? 0
                                                 : source.rfind('/'));
    while (!base.empty()) {
      const size_t cut = base.find('/');
      parts.emplace_back(base.substr(0, cut));
      base = cut == std::string_view::npos ? std::string_view() : base.substr(cut + 1);
    }
  }
  for (;;) {
    const size_t cut = rest.find('/');
    const std::string_view seg = rest.substr(0, cut);
    if (seg.empty()) return std::nullopt;  // "//host", "a//b", a trailing "/"
    if (seg == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (seg != ".") {
      parts.emplace_back(seg);
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  if (out.empty()) return std::nullopt;
  return out;
}

// The namespace of a qualified name's prefix in `scope`.
std::string_view docx_clean_uri(const std::map<std::string, std::string, std::less<>>& scope,
                                std::string_view prefix) {
  const auto it = scope.find(prefix);
  return it == scope.end() ? std::string_view() : std::string_view(it->second);
}

std::pair<std::string_view, std::string_view> docx_clean_split(std::string_view qname) {
  const size_t colon = qname.find(':');
  if (colon == std::string_view::npos) return {std::string_view(), qname};
  return {qname.substr(0, colon), qname.substr(colon + 1)};
}

// The namespaces whose markup the copy may hold (each in its transitional
// and strict form where it has both); anything else is kOther.
enum class DocxNs { kNone, kW, kR, kA, kPic, kWp, kM, kMc, kWps, kWpg, kV, kO, kW10, kOther };

DocxNs docx_clean_ns(std::string_view uri) {
  static const std::map<std::string, DocxNs, std::less<>> known = {
      {"http://schemas.openxmlformats.org/wordprocessingml/2006/main", DocxNs::kW},
      {"http://purl.oclc.org/ooxml/wordprocessingml/main", DocxNs::kW},
      {"http://schemas.openxmlformats.org/officeDocument/2006/relationships", DocxNs::kR},
      {"http://purl.oclc.org/ooxml/officeDocument/relationships", DocxNs::kR},
      {"http://schemas.openxmlformats.org/drawingml/2006/main", DocxNs::kA},
      {"http://purl.oclc.org/ooxml/drawingml/main", DocxNs::kA},
      {"http://schemas.openxmlformats.org/drawingml/2006/picture", DocxNs::kPic},
      {"http://purl.oclc.org/ooxml/drawingml/picture", DocxNs::kPic},
      {"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing", DocxNs::kWp},
      {"http://purl.oclc.org/ooxml/drawingml/wordprocessingDrawing", DocxNs::kWp},
      {"http://schemas.openxmlformats.org/officeDocument/2006/math", DocxNs::kM},
      {"http://purl.oclc.org/ooxml/officeDocument/math", DocxNs::kM},
      {"http://schemas.openxmlformats.org/markup-compatibility/2006", DocxNs::kMc},
      {"http://schemas.microsoft.com/office/word/2010/wordprocessingShape", DocxNs::kWps},
      {"http://schemas.microsoft.com/office/word/2010/wordprocessingGroup", DocxNs::kWpg},
      {"urn:schemas-microsoft-com:vml", DocxNs::kV},
      {"urn:schemas-microsoft-com:office:office", DocxNs::kO},
      {"urn:schemas-microsoft-com:office:word", DocxNs::kW10},
  };
  if (uri.empty()) return DocxNs::kNone;
  const auto it = known.find(uri);
  return it == known.end() ? DocxNs::kOther : it->second;
}

using DocxNames = std::set<std::string, std::less<>>;

// Word markup of text and its layout: paragraphs, runs and their text,
// tables, sections, properties, styles, lists, notes, bookmarks, content
// controls, revisions, and the containers of pictures and text boxes.
// Nothing here names a file, an address, a program or data elsewhere.
const DocxNames& docx_clean_w_content() {
  static const DocxNames names = {
      // the parts' roots and their blocks
      "document", "body", "hdr", "ftr", "footnotes", "footnote", "endnotes", "endnote",
      "styles", "numbering",
      // paragraphs, runs, text
      "p", "r", "t", "delText", "tab", "br", "cr", "sym", "noBreakHyphen", "softHyphen",
      "ptab", "lastRenderedPageBreak", "dayShort", "monthShort", "yearShort", "dayLong",
      "monthLong", "yearLong", "pgNum", "annotationRef", "separator", "continuationSeparator",
      "footnoteRef", "endnoteRef", "footnoteReference", "endnoteReference", "fldChar",
      "instrText", "delInstrText", "fldSimple", "hyperlink", "bookmarkStart", "bookmarkEnd",
      "proofErr", "permStart", "permEnd", "dir", "bdo", "ruby", "rubyPr", "rubyAlign", "hps",
      "hpsRaise", "hpsBaseText", "lid", "rt", "rubyBase", "smartTag", "customXml",
      // revisions
      "ins", "del", "moveFrom", "moveTo", "moveFromRangeStart", "moveFromRangeEnd",
      "moveToRangeStart", "moveToRangeEnd", "rPrChange", "pPrChange", "sectPrChange",
      "tblPrChange", "trPrChange", "tcPrChange", "tblGridChange", "tblPrExChange",
      "numberingChange", "cellIns", "cellDel", "cellMerge",
      // content controls (their data bindings are not here)
      "sdt", "sdtPr", "sdtEndPr", "sdtContent", "alias", "tag", "id", "lock", "placeholder",
      "docPart", "showingPlcHdr", "temporary", "text", "richText", "date", "dateFormat",
      "calendar", "storeMappedDataAs", "fullDate", "comboBox", "dropDownList", "listItem",
      "picture", "group", "equation", "citation", "bibliography", "docPartObj", "docPartList",
      "docPartGallery", "docPartCategory", "docPartUnique",
      // pictures and text boxes
      "drawing", "pict", "txbxContent",
      // paragraph properties
      "pPr", "pStyle", "keepNext", "keepLines", "pageBreakBefore", "framePr", "widowControl",
      "numPr", "ilvl", "numId", "suppressLineNumbers", "pBdr", "top", "left", "bottom", "right",
      "start", "end", "between", "bar", "insideH", "insideV", "tl2br", "tr2bl", "tabs",
      "suppressAutoHyphens", "kinsoku", "wordWrap", "overflowPunct", "topLinePunct",
      "autoSpaceDE", "autoSpaceDN", "bidi", "adjustRightInd", "snapToGrid", "spacing", "ind",
      "contextualSpacing", "mirrorIndents", "suppressOverlap", "jc", "textDirection",
      "textAlignment", "textboxTightWrap", "outlineLvl", "divId", "cnfStyle",
      // run properties
      "rPr", "rStyle", "rFonts", "b", "bCs", "i", "iCs", "caps", "smallCaps", "strike",
      "dstrike", "outline", "shadow", "emboss", "imprint", "noProof", "vanish", "webHidden",
      "color", "w", "kern", "position", "sz", "szCs", "highlight", "u", "effect", "bdr", "shd",
      "fitText", "vertAlign", "rtl", "cs", "em", "lang", "eastAsianLayout", "specVanish",
      "oMath",
      // sections
      "sectPr", "headerReference", "footerReference", "footnotePr", "endnotePr", "type", "pgSz",
      "pgMar", "paperSrc", "pgBorders", "lnNumType", "pgNumType", "cols", "col", "formProt",
      "vAlign", "noEndnote", "titlePg", "rtlGutter", "docGrid", "pos", "numFmt", "numStart",
      "numRestart",
      // tables
      "tbl", "tblPr", "tblPrEx", "tblGrid", "gridCol", "tr", "trPr", "tc", "tcPr", "tblStyle",
      "tblpPr", "tblOverlap", "bidiVisual", "tblStyleRowBandSize", "tblStyleColBandSize",
      "tblW", "tblInd", "tblBorders", "tblLayout", "tblCellMar", "tblLook", "tblCellSpacing",
      "tblCaption", "tblDescription", "tcW", "gridSpan", "hMerge", "vMerge", "tcBorders",
      "tcMar", "noWrap", "tcFitText", "hideMark", "trHeight", "cantSplit", "tblHeader",
      "gridBefore", "gridAfter", "wBefore", "wAfter", "hidden",
      // styles
      "docDefaults", "rPrDefault", "pPrDefault", "latentStyles", "lsdException", "style",
      "name", "aliases", "basedOn", "next", "link", "autoRedefine", "uiPriority", "semiHidden",
      "unhideWhenUsed", "qFormat", "locked", "personal", "personalCompose", "personalReply",
      "rsid", "tblStylePr",
      // lists
      "abstractNum", "nsid", "multiLevelType", "tmpl", "styleLink", "numStyleLink", "lvl",
      "lvlRestart", "isLgl", "suff", "lvlText", "lvlPicBulletId", "legacy", "lvlJc", "num",
      "abstractNumId", "lvlOverride", "startOverride", "numPicBullet", "numIdMacAtCleanup"};
  return names;
}

// The settings a layout needs; nothing that reads, refreshes or runs
// anything elsewhere (templates, schemas, transforms, mail merge, field
// updates, document variables).
const DocxNames& docx_clean_w_settings() {
  static const DocxNames names = {
      "settings", "zoom", "defaultTabStop", "autoHyphenation", "consecutiveHyphenLimit",
      "hyphenationZone", "doNotHyphenateCaps", "evenAndOddHeaders", "bookFoldRevPrinting",
      "bookFoldPrinting", "bookFoldPrintingSheets", "mirrorMargins", "alignBordersAndEdges",
      "bordersDoNotSurroundHeader", "bordersDoNotSurroundFooter", "gutterAtTop",
      "displayBackgroundShape", "characterSpacingControl", "noPunctuationKerning",
      "drawingGridHorizontalSpacing", "drawingGridVerticalSpacing",
      "displayHorizontalDrawingGridEvery", "displayVerticalDrawingGridEvery",
      "doNotUseMarginsForDrawingGridOrigin", "doNotShadeFormData", "footnotePr", "endnotePr",
      "footnote", "endnote", "pos", "numFmt", "numStart", "numRestart", "compat",
      "compatSetting", "themeFontLang", "clrSchemeMapping", "decimalSymbol", "listSeparator",
      "defaultTableStyle", "strictFirstAndLastChars", "noLineBreaksAfter",
      "noLineBreaksBefore", "savePreviewPicture"};
  return names;
}

// The font table: names and their kinds, no embedded fonts.
const DocxNames& docx_clean_w_fonts() {
  static const DocxNames names = {"fonts",   "font",   "altName", "panose1", "charset",
                                  "family",  "pitch",  "sig",     "notTrueType"};
  return names;
}

// DrawingML of pictures, shapes and text boxes placed in the text, and of
// a theme's colours, fonts and fills. Extension lists, hyperlinks, sounds
// and videos are not here.
const DocxNames& docx_clean_a() {
  static const DocxNames names = {
      "graphic", "graphicData", "graphicFrameLocks", "picLocks", "spLocks", "blip", "stretch",
      "fillRect", "srcRect", "tile", "xfrm", "off", "ext", "chOff", "chExt", "prstGeom",
      "avLst", "gd", "custGeom", "gdLst", "ahLst", "cxnLst", "rect", "pathLst", "path",
      "moveTo", "lnTo", "arcTo", "quadBezTo", "cubicBezTo", "close", "pt", "ln", "noFill",
      "solidFill", "gradFill", "pattFill", "blipFill", "gsLst", "gs", "lin", "fillToRect",
      "tileRect", "fgClr", "bgClr", "srgbClr", "schemeClr", "sysClr", "prstClr", "scrgbClr",
      "hslClr", "alpha", "alphaMod", "alphaOff", "lumMod", "lumOff", "tint", "shade", "sat",
      "satMod", "satOff", "hue", "hueMod", "hueOff", "gray", "comp", "inv", "gamma", "invGamma",
      "red", "green", "blue", "headEnd", "tailEnd", "prstDash", "round", "miter", "bevel",
      "bodyPr", "normAutofit", "spAutoFit", "noAutofit", "fontRef", "lnRef", "fillRef",
      "effectRef", "effectLst", "outerShdw", "innerShdw", "prstShdw", "glow", "softEdge",
      "reflection", "grayscl", "lum", "biLevel", "alphaModFix", "duotone",
      // a theme
      "theme", "themeElements", "clrScheme", "dk1", "lt1", "dk2", "lt2", "accent1", "accent2",
      "accent3", "accent4", "accent5", "accent6", "hlink", "folHlink", "fontScheme",
      "majorFont", "minorFont", "latin", "ea", "font", "fmtScheme", "fillStyleLst",
      "lnStyleLst", "effectStyleLst", "effectStyle", "bgFillStyleLst", "objectDefaults",
      "extraClrSchemeLst", "scene3d", "camera", "lightRig", "rot", "sp3d", "bevelT"};
  return names;
}

// VML, as older files and fallbacks draw pictures and text boxes; its OLE
// objects are not here.
const DocxNames& docx_clean_v() {
  static const DocxNames names = {"shape",   "shapetype", "rect",      "roundrect", "oval",
                                  "line",    "polyline",  "group",     "textbox",   "imagedata",
                                  "stroke",  "fill",      "shadow",    "path",      "formulas",
                                  "f",       "handles",   "h",         "textpath",  "background"};
  return names;
}

// Whether an element of namespace `ns` named `local` is markup the copy
// keeps in a part of kind `part`.
enum class DocxPart { kText, kSettings, kFonts, kTheme };

bool docx_clean_known_element(DocxPart part, DocxNs ns, std::string_view local) {
  switch (ns) {
    case DocxNs::kW:
      if (part == DocxPart::kSettings) return docx_clean_w_settings().count(local) > 0;
      if (part == DocxPart::kFonts) return docx_clean_w_fonts().count(local) > 0;
      return part == DocxPart::kText && docx_clean_w_content().count(local) > 0;
    case DocxNs::kA:
      return docx_clean_a().count(local) > 0;
    case DocxNs::kM:  // mathematics: layout of symbols only
      return part == DocxPart::kText;
    case DocxNs::kPic: {
      static const DocxNames names = {"pic", "nvPicPr", "cNvPr", "cNvPicPr", "blipFill", "spPr"};
      return part == DocxPart::kText && names.count(local) > 0;
    }
    case DocxNs::kWp: {
      static const DocxNames names = {
          "inline",        "anchor",      "extent",       "effectExtent", "docPr",
          "cNvGraphicFramePr", "simplePos", "positionH",  "positionV",    "posOffset",
          "align",         "wrapNone",    "wrapSquare",   "wrapTight",    "wrapThrough",
          "wrapTopAndBottom", "wrapPolygon", "start",     "lineTo"};
      return part == DocxPart::kText && names.count(local) > 0;
    }
    case DocxNs::kWps: {
      static const DocxNames names = {"wsp", "cNvPr", "cNvSpPr", "cNvCnPr", "spPr",
                                      "style", "txbx", "bodyPr"};
      return part == DocxPart::kText && names.count(local) > 0;
    }
    case DocxNs::kWpg: {
      static const DocxNames names = {"wgp", "cNvGrpSpPr", "grpSpPr", "grpSp"};
      return part == DocxPart::kText && names.count(local) > 0;
    }
    case DocxNs::kV:
      return part == DocxPart::kText && docx_clean_v().count(local) > 0;
    case DocxNs::kO:
      return part == DocxPart::kText && local == "lock";
    case DocxNs::kW10:
      return part == DocxPart::kText && local == "wrap";
    default:
      return false;
  }
}

// Attribute names that hold an address, a macro or a program wherever
// they stand; an attribute of a known namespace is kept unless it is one of
// these (a graphic's and a compatibility setting's `uri` name a kind, not a
// place).
bool docx_clean_linking_attribute(std::string_view element, std::string_view local) {
  static const DocxNames names = {"href",   "src",          "base",    "link",  "uri",
                                  "action", "docLocation",  "macro",   "pict",  "gfxdata",
                                  "dde",    "connectString", "query",  "dataSource"};
  if (local == "uri" && (element == "graphicData" || element == "compatSetting")) return false;
  return names.count(local) > 0;
}

// Whether an attribute of namespace `ns` on element `element` is kept.
bool docx_clean_known_attribute(DocxNs ns, std::string_view prefix, std::string_view element,
                                std::string_view local) {
  if (prefix == "xml") return local == "space" || local == "lang";
  switch (ns) {
    case DocxNs::kNone:
    case DocxNs::kW:
    case DocxNs::kA:
    case DocxNs::kPic:
    case DocxNs::kWp:
    case DocxNs::kM:
    case DocxNs::kWps:
    case DocxNs::kWpg:
    case DocxNs::kV:
    case DocxNs::kW10:
      return !docx_clean_linking_attribute(element, local);
    case DocxNs::kR:  // a relationship the copy kept, by its id
      return local == "id" || local == "embed";
    case DocxNs::kO: {
      static const DocxNames names = {"spid", "spt", "allowincell", "allowoverlap",
                                      "connecttype", "extrusionok", "preferrelative", "title",
                                      "ext", "aspectratio", "bwmode"};
      return names.count(local) > 0;
    }
    case DocxNs::kMc:
      return local == "Ignorable";
    default:
      return false;
  }
}

// The kind of part named `member`, by its name.
DocxPart docx_clean_part_kind(std::string_view member) {
  if (member == "word/settings.xml") return DocxPart::kSettings;
  if (member == "word/fontTable.xml") return DocxPart::kFonts;
  if (member.starts_with("word/theme/")) return DocxPart::kTheme;
  return DocxPart::kText;
}

// One XML part of the kind its name `member` says, holding only the
// elements and attributes known to be inert for that kind: every other
// element goes with all it contains (elements of unknown namespaces
// alike), every other attribute goes. Smart tags, custom XML markup and
// simple fields give way to what they contain (a field's shown result);
// field instructions are emptied; markup-compatibility alternatives are
// resolved to the first choice whose namespaces are all known, else to the
// fallback. Names are matched by namespace, never by prefix. Written to
// `to`; false when it does not parse or its root is not its kind's (the
// part is then left out); throws DocumentLimitError past a bound.
bool docx_clean_part(std::string_view member, std::string& bytes, const fs::path& to) {
  core::check_xml_markup(bytes);
  pugi::xml_document doc;
  // Parsed in place: the part is not copied a second time.
  if (!doc.load_buffer_inplace(bytes.data(), bytes.size(),
                               pugi::parse_default | pugi::parse_ws_pcdata))
    return false;
  core::check_xml_depth(doc);
  const DocxPart part = docx_clean_part_kind(member);
  using Scope = std::map<std::string, std::string, std::less<>>;
  // The declarations an element makes, added to its parent's scope.
  auto declared = [](pugi::xml_node node, std::shared_ptr<const Scope> scope) {
    for (pugi::xml_attribute a : node.attributes()) {
      const std::string_view name = a.name();
      if (name == "xmlns" || name.starts_with("xmlns:")) {
        auto wider = std::make_shared<Scope>(*scope);
        (*wider)[std::string(name == "xmlns" ? "" : name.substr(6))] = a.value();
        scope = std::move(wider);
      }
    }
    return scope;
  };
  auto ns_of = [](const Scope& scope, std::string_view prefix) {
    return docx_clean_ns(docx_clean_uri(scope, prefix));
  };
  const pugi::xml_node root = doc.document_element();
  {
    const auto scope = declared(root, std::make_shared<const Scope>());
    const auto [prefix, local] = docx_clean_split(root.name());
    const DocxNs ns = ns_of(*scope, prefix);
    const bool fits = part == DocxPart::kTheme ? ns == DocxNs::kA && local == "theme"
                                               : ns == DocxNs::kW &&
                                                     docx_clean_known_element(part, ns, local);
    if (!fits) return false;
  }
  std::vector<pugi::xml_node> drop, unwrap;
  struct Todo {
    pugi::xml_node node;
    std::shared_ptr<const Scope> scope;  // the parent's
  };
  std::vector<Todo> todo{{root, std::make_shared<const Scope>()}};
  while (!todo.empty()) {  // no recursion: nesting is outside data
    Todo t = std::move(todo.back());
    todo.pop_back();
    pugi::xml_node node = t.node;
    const std::shared_ptr<const Scope> scope = declared(node, t.scope);
    const auto [prefix, local] = docx_clean_split(node.name());
    const DocxNs ns = ns_of(*scope, prefix);
    if (ns == DocxNs::kMc && local == "AlternateContent") {
      // The first choice all of whose required namespaces are known, else
      // the fallback; its content takes the alternatives' place, carrying
      // the declarations it was written under.
      pugi::xml_node chosen;
      for (pugi::xml_node branch : node.children()) {
        if (branch.type() != pugi::node_element) continue;
        const auto bscope = declared(branch, scope);
        const auto [bprefix, blocal] = docx_clean_split(branch.name());
        if (ns_of(*bscope, bprefix) != DocxNs::kMc) continue;
        if (blocal == "Choice") {
          bool known = true;
          const std::string requires_list = branch.attribute("Requires").value();
          size_t at = 0;
          while (known && at < requires_list.size()) {
            const size_t stop = std::min(requires_list.find(' ', at), requires_list.size());
            const std::string_view p(requires_list.data() + at, stop - at);
            if (!p.empty()) {
              const DocxNs rns = ns_of(*bscope, p);
              known = rns != DocxNs::kOther && rns != DocxNs::kNone;
            }
            at = stop + 1;
          }
          if (known && !requires_list.empty()) {
            chosen = branch;
            break;
          }
        } else if (blocal == "Fallback" && !chosen) {
          chosen = branch;
        }
      }
      drop.push_back(node);
      if (!chosen) continue;
      std::vector<std::pair<std::string, std::string>> carried;
      for (pugi::xml_node from : {chosen, node})  // the inner declaration wins
        for (pugi::xml_attribute a : from.attributes()) {
          const std::string_view name = a.name();
          if (name == "xmlns" || name.starts_with("xmlns:")) carried.emplace_back(name, a.value());
        }
      pugi::xml_node parent = node.parent();
      while (pugi::xml_node child = chosen.first_child()) {
        pugi::xml_node moved = parent.insert_move_before(child, node);
        if (moved.type() != pugi::node_element) continue;
        for (const auto& [name, uri] : carried)
          if (!moved.attribute(name.c_str())) moved.append_attribute(name.c_str()) = uri.c_str();
        todo.push_back({moved, t.scope});
      }
      continue;
    }
    // A compatibility setting of a layout is a flag, whatever its name.
    const bool compat_flag =
        part == DocxPart::kSettings && ns == DocxNs::kW && !node.first_child() &&
        docx_clean_split(node.parent().name()).second == "compat";
    if (!compat_flag && !docx_clean_known_element(part, ns, local)) {
      drop.push_back(node);
      continue;
    }
    if (ns == DocxNs::kW) {
      if (local == "instrText" || local == "delInstrText") {
        while (node.first_child()) node.remove_child(node.first_child());
        continue;
      }
      if (local == "fldSimple" || local == "smartTag" || local == "customXml")
        unwrap.push_back(node);
    }
    for (pugi::xml_attribute a = node.first_attribute(); a;) {
      const pugi::xml_attribute next = a.next_attribute();
      const std::string_view name = a.name();
      if (!(name == "xmlns" || name.starts_with("xmlns:"))) {
        const auto [aprefix, alocal] = docx_clean_split(name);
        // An attribute without a prefix is in no namespace, whatever the
        // element's default namespace.
        const DocxNs ans = aprefix.empty() ? DocxNs::kNone : ns_of(*scope, aprefix);
        if (!docx_clean_known_attribute(ans, aprefix, local, alocal)) node.remove_attribute(a);
      }
      a = next;
    }
    for (pugi::xml_node child : node.children())
      if (child.type() == pugi::node_element) todo.push_back({child, scope});
  }
  for (pugi::xml_node node : drop)
    if (node.parent()) node.parent().remove_child(node);
  // Innermost first: a simple field inside another is moved out with it.
  for (auto it = unwrap.rbegin(); it != unwrap.rend(); ++it) {
    pugi::xml_node node = *it;
    pugi::xml_node parent = node.parent();
    if (!parent) continue;
    while (pugi::xml_node child = node.first_child()) parent.insert_move_before(child, node);
    parent.remove_child(node);
  }
  return doc.save_file(to.c_str(), "", pugi::format_raw);
}

// A relationship part of `source` with only the relationships whose type
// is the kind of a kept member its target names, written to `to` (each
// with its Id, Type and resolved Target alone). False when it does not
// parse; throws DocumentLimitError past a bound.
bool docx_clean_rels(std::string& bytes, const std::string& source,
                     const std::map<std::string, DocxCleanKind>& kept, const fs::path& to,
                     bool& names_main) {
  core::check_xml_markup(bytes);
  pugi::xml_document in;
  if (!in.load_buffer_inplace(bytes.data(), bytes.size())) return false;
  core::check_xml_depth(in);
  const pugi::xml_node root = in.document_element();
  const auto [root_prefix, root_local] = docx_clean_split(root.name());
  const std::string root_ns_attr =
      root_prefix.empty() ? "xmlns" : "xmlns:" + std::string(root_prefix);
  if (root_local != "Relationships" ||
      std::string_view(root.attribute(root_ns_attr.c_str()).value()) != kDocxCleanPackageRels)
    return false;
  pugi::xml_document out;
  pugi::xml_node rels = out.append_child("Relationships");
  rels.append_attribute("xmlns") = kDocxCleanPackageRels;
  std::set<std::string> ids;
  for (pugi::xml_node r : root.children()) {
    if (r.type() != pugi::node_element) continue;
    const auto [prefix, local] = docx_clean_split(r.name());
    if (prefix != root_prefix || local != "Relationship") continue;
    const std::string id = r.attribute("Id").value();
    const std::string type = r.attribute("Type").value();
    const auto target = docx_clean_resolve(source, r.attribute("Target").value());
    if (id.empty() || !target || !ids.insert(id).second) continue;
    const auto it = kept.find(*target);
    if (it == kept.end() || it->second.relationship != type) continue;
    if (source.empty() && type == std::string(kDocxCleanRel) + "officeDocument") names_main = true;
    pugi::xml_node k = rels.append_child("Relationship");
    k.append_attribute("Id") = id.c_str();
    k.append_attribute("Type") = type.c_str();
    k.append_attribute("Target") = ("/" + *target).c_str();
  }
  return out.save_file(to.c_str(), "", pugi::format_raw);
}

// The output archive: members come from files written one at a time.
class DocxCleanZip {
 public:
  explicit DocxCleanZip(const fs::path& path) {
    int err = 0;
    z_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  }
  ~DocxCleanZip() {
    if (z_) zip_discard(z_);
  }
  DocxCleanZip(const DocxCleanZip&) = delete;
  DocxCleanZip& operator=(const DocxCleanZip&) = delete;
  bool ok() const { return z_ != nullptr; }
  bool add(const std::string& name, const fs::path& file) {
    zip_source_t* src = zip_source_file(z_, file.c_str(), 0, -1);
    if (!src) return false;
    if (zip_file_add(z_, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(src);
      return false;
    }
    return true;
  }
  bool close() {
    if (zip_close(z_) != 0) return false;
    z_ = nullptr;
    return true;
  }

 private:
  zip_t* z_ = nullptr;
};

}  // namespace

std::optional<fs::path> docx_convert_stripped(const core::ReaderSlot& /*slot*/,
                                              const fs::path& source, const fs::path& dir) {
  const fs::path parts = dir / "parts";
  const fs::path copy = dir / source.filename();
  std::error_code ec;
  fs::create_directories(parts, ec);
  try {
    // The members' names first (nothing is inflated): a relationship is
    // judged by the members the copy keeps.
    std::map<std::string, DocxCleanKind> known;
    std::map<std::string, std::string> rels_of;  // relationship part -> its source
    core::visit_zip_entries(
        source,
        [&](std::string_view name) {
          if (auto kind = docx_clean_kind(name)) known.emplace(std::string(name), std::move(*kind));
          return false;
        },
        [](std::string_view, std::string&) { return true; });
    DocxCleanZip zip(copy);
    if (!zip.ok()) return std::nullopt;
    std::map<std::string, DocxCleanKind> kept;
    int n = 0;
    const auto file = [&] { return parts / std::to_string(++n); };
    // The parts and pictures, one at a time.
    core::visit_zip_entries(
        source, [&](std::string_view name) { return known.count(std::string(name)) > 0; },
        [&](std::string_view name, std::string& bytes) {
          const std::string member(name);
          const DocxCleanKind& kind = known.at(member);
          const fs::path to = file();
          bool ok = false;
          if (kind.picture) {
            if (docx_clean_picture_bytes(kind.content_type, bytes)) {
              std::ofstream out(to, std::ios::binary);
              out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
              ok = static_cast<bool>(out);
            }
          } else {
            ok = docx_clean_part(member, bytes, to);
          }
          if (ok && zip.add(member, to)) kept.emplace(member, kind);
          return true;
        });
    // Their relationships, now that what they may name is known.
    bool names_main = false;
    core::visit_zip_entries(
        source,
        [&](std::string_view name) {
          const auto of = docx_clean_rels_source(name);
          return of && (of->empty() || kept.count(*of) > 0);
        },
        [&](std::string_view name, std::string& bytes) {
          const std::string of = *docx_clean_rels_source(name);
          const fs::path to = file();
          if (docx_clean_rels(bytes, of, kept, to, names_main)) zip.add(std::string(name), to);
          return true;
        });
    if (!names_main) {
      docx_clean_log()->warn("[docx2pdf] {}: no main document to convert",
                             source.filename().string());
      return std::nullopt;
    }
    pugi::xml_document types;
    pugi::xml_node root = types.append_child("Types");
    root.append_attribute("xmlns") = kDocxCleanContentTypes;
    pugi::xml_node rels = root.append_child("Default");
    rels.append_attribute("Extension") = "rels";
    rels.append_attribute("ContentType") = kDocxCleanRelsType;
    for (const auto& [name, kind] : kept) {
      pugi::xml_node o = root.append_child("Override");
      o.append_attribute("PartName") = ("/" + name).c_str();
      o.append_attribute("ContentType") = kind.content_type.c_str();
    }
    const fs::path types_file = file();
    if (!types.save_file(types_file.c_str(), "", pugi::format_raw) ||
        !zip.add("[Content_Types].xml", types_file) || !zip.close())
      return std::nullopt;
  } catch (const core::DocumentLimitError& e) {
    docx_clean_log()->warn("[docx2pdf] refused: {}", e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    docx_clean_log()->warn("[docx2pdf] not a Word file to convert: {}", e.what());
    return std::nullopt;
  }
  fs::remove_all(parts, ec);
  return copy;
}

}  // namespace korvana::storage
