// The shape of a raw MIME message, read without recursion and without a
// MIME parser: how deep its multipart (and embedded message) parts nest and
// how many parts it has. Mail is checked with it before any parser sees it.
//
//   MimeShape s = mime_shape(raw, kMaxDepth, kMaxParts);
//   if (!s.within) refuse(s.refusal);
#pragma once
#include <string>
#include <string_view>

namespace korvana::core {

struct MimeShape {
  int depth = 0;  // deepest nesting seen (0: a single-part message)
  int parts = 0;  // parts seen below the top level
  bool within = true;
  std::string refusal;  // when !within: the bound that was passed
};

// Scans until the end or until a bound is passed (then `within` is false).
MimeShape mime_shape(std::string_view raw, int max_depth, int max_parts);

}  // namespace korvana::core
