// The shape of a raw MIME message, read without recursion and without a
// MIME parser: how deep its multipart (and embedded message) parts nest and
// how many parts it has. Mail is checked with it before any parser sees it,
// and the reader hands the parser one leaf part at a time from the places
// found here, so no part is read again for each container around it.
//
//   MimeShape s = mime_shape(raw, kMaxDepth, kMaxParts);
//   if (!s.within) refuse(s.refusal);
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace korvana::core {

struct MimeShape {
  int depth = 0;  // deepest nesting seen (0: a single-part message)
  int parts = 0;  // parts seen below the top level
  bool within = true;
  std::string refusal;  // when !within: the bound that was passed
};

// Where a leaf part lies in the raw message: from its header block to the
// end of its body (the line break before the next boundary line left out).
// An embedded message is one leaf, as a MIME parser hands it back; the top
// level is the one leaf of a message that is no multipart.
struct MimeLeafSpan {
  size_t begin = 0;
  size_t end = 0;
};

// Scans until the end or until a bound is passed (then `within` is false),
// in one pass over the lines: with `leaves`, the leaf parts found, in order.
MimeShape mime_shape(std::string_view raw, int max_depth, int max_parts,
                     std::vector<MimeLeafSpan>* leaves = nullptr);

}  // namespace korvana::core
