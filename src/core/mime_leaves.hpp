// The MIME parser's entry in the mail module (ai-korvana-mail.so, which
// holds vmime): the reader program opens the module for its "mime" command
// only, so no other reader start loads vmime and the libraries it needs.
// Only plain bytes cross the boundary.
//
//   auto parse = reinterpret_cast<MimeLeavesFn>(dlsym(module, kMimeLeavesEntry));
//   int rc = parse(raw.data(), raw.size(), spans, count, on_leaf, &ctx, error, sizeof error);
#pragma once
#include <cstddef>

namespace korvana::core {

inline constexpr const char* kMimeLeavesEntry = "korvana_mime_leaves";
// The fields of one leaf part, in order: media type (lower case), charset,
// the name parameter as written and its charset, the filename parameter as
// written and its charset, the payload without its transfer encoding.
inline constexpr size_t kMimeLeafFields = 7;
// Called once per leaf part, depth first, with kMimeLeafFields fields.
using MimeLeafFn = void (*)(void* ctx, const char* const* fields, const size_t* sizes);
// `spans`: `span_count` pairs of offsets (begin, end) into `data`, each a
// leaf part's header block and body as the shape scan found them
// (src/core/mime_shape.hpp); each is parsed on its own, so the work is
// linear in the message, however deep its parts nest.
// 0: parsed; 1: not parsed (`error` says why); 2: out of memory.
using MimeLeavesFn = int (*)(const char* data, size_t size, const size_t* spans,
                             size_t span_count, MimeLeafFn leaf, void* ctx, char* error,
                             size_t error_size);

}  // namespace korvana::core
