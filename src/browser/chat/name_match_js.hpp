// Page-script pieces that compare a candidate's name with what the page
// shows, shared by the list side and the writing side of the chat driver:
//   fold(s)            format characters (zero-width, bidi controls,
//                      U+FEFF, U+061C: Unicode category Cf) dropped,
//                      full-width forms folded to ASCII, the ideographic
//                      space to a blank, Unicode blanks trimmed: the same
//                      rule as core::fold_name on the program's side;
//   holdsName(text, n) the folded text holds the folded name as a whole
//                      token: no letter or digit right before or after it
//                      ("张三丰 28岁" does not hold "张三").
// Pasted at the start of a page function's body.
#pragma once

#define KORVANA_CHAT_NAME_MATCH                                                      \
  "const isBlank = (c) => /[\\s\\u001C-\\u001F\\u0085]/.test(c);"                   \
  "const fold = (s) => {"                                                          \
  "  const t = String(s === undefined || s === null ? '' : s)"                     \
  "    .replace(/\\p{Cf}/gu, '')"                                                   \
  "    .replace(/[\\uFF01-\\uFF5E]/g, (c) => String.fromCharCode(c.charCodeAt(0) - 0xFEE0))" \
  "    .replace(/\\u3000/g, ' ');"                                                  \
  "  let a = 0, b = t.length;"                                                     \
  "  while (a < b && isBlank(t[a])) a++;"                                          \
  "  while (b > a && isBlank(t[b - 1])) b--;"                                      \
  "  return t.slice(a, b);"                                                        \
  "};"                                                                             \
  "const holdsName = (text, n) => {"                                                \
  "  const t = fold(text), want = fold(n);"                                         \
  "  if (!want) return false;"                                                      \
  "  for (let i = t.indexOf(want); i >= 0; i = t.indexOf(want, i + 1)) {"           \
  "    const before = t.slice(0, i), after = t.slice(i + want.length);"             \
  "    if (!/[\\p{L}\\p{N}]$/u.test(before) && !/^[\\p{L}\\p{N}]/u.test(after)) return true;" \
  "  }"                                                                             \
  "  return false;"                                                                 \
  "};"
