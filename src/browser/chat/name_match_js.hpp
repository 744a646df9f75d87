// Page-script pieces that compare a candidate's name with what the page
// shows, shared by the list side and the writing side of the chat driver:
//   fold(s)            trimmed, full-width forms folded to ASCII, the
//                      ideographic space to a blank;
//   holdsName(text, n) the folded text holds the folded name as a whole
//                      token: no letter or digit right before or after it
//                      ("张三丰 28岁" does not hold "张三").
// Pasted at the start of a page function's body.
#pragma once

#define KORVANA_CHAT_NAME_MATCH                                                      \
  "const fold = (s) => String(s === undefined || s === null ? '' : s)"             \
  "  .replace(/[\\uFF01-\\uFF5E]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0xFEE0))" \
  "  .replace(/\\u3000/g, ' ').trim();"                                             \
  "const holdsName = (text, n) => {"                                                \
  "  const t = fold(text), want = fold(n);"                                         \
  "  if (!want) return false;"                                                      \
  "  for (let i = t.indexOf(want); i >= 0; i = t.indexOf(want, i + 1)) {"           \
  "    const before = t.slice(0, i), after = t.slice(i + want.length);"             \
  "    if (!/[\\p{L}\\p{N}]$/u.test(before) && !/^[\\p{L}\\p{N}]/u.test(after)) return true;" \
  "  }"                                                                             \
  "  return false;"                                                                 \
  "};"
