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

// openedCheck({row, name, cross, needName}): is the open chat the expected
// one? The selected row (any of the site's selected forms) carries the row
// id; for a candidate found by name (`cross`) the row's name equals the
// name; the detail area shows the name as a whole token. Without a name the
// row alone decides, unless `needName` asks for one. Answers {ok, reason,
// selected_id, selected_name, detail}. Needs KORVANA_CHAT_NAME_MATCH.
#define KORVANA_CHAT_OPENED_CHECK                                                      \
  "const openedCheck = (w) => {"                                                      \
  "  const sel = document.querySelector('.geek-item.selected, .geek-item.active, .geek-item.geek-item-active');" \
  "  const selId = sel ? (sel.getAttribute('data-id') || '') : '';"                   \
  "  const nameEl = sel ? sel.querySelector('.geek-name') : null;"                    \
  "  const selName = nameEl ? fold(nameEl.textContent) : '';"                         \
  "  const b = document.querySelector('.base-info-content');"                         \
  "  const header = b ? fold(b.textContent) : '';"                                    \
  "  const hasName = !!fold(w.name);"                                                 \
  "  let reason = '';"                                                                \
  "  if (w.needName && !hasName) reason = 'no_expected_name';"                        \
  "  else if (!sel) reason = 'no_selected_row';"                                      \
  "  else if (!w.row || selId !== w.row) reason = 'selected_row_is_another';"         \
  "  else if (hasName && w.cross && selName !== fold(w.name)) reason = 'row_name_differs';" \
  "  else if (hasName && !holdsName(header, w.name)) reason = 'detail_name_differs';" \
  "  return {ok: !reason, reason, selected_id: selId, selected_name: selName,"         \
  "          detail: Array.from(header).slice(0, 30).join('')};"                      \
  "};"

// The conversation pane, found by structure rather than by class names: the
// smallest element that holds both the chat's message list and its editor.
// A control is seen only when a person could see it: a box, no
// `visibility: hidden`, and no opacity 0 on it or on any ancestor (a
// hover-revealed button of a list row is not there for the flow).
#define KORVANA_CHAT_PANE                                                             \
  "const paneOf = () => {"                                                            \
  "  const ed = document.querySelector('.boss-chat-editor-input');"                   \
  "  const items = document.querySelectorAll('.message-item');"                       \
  "  const list = items.length ? items[items.length - 1].parentElement"               \
  "                            : document.querySelector('.chat-conversation');"       \
  "  if (!ed || !list) return null;"                                                  \
  "  let pane = ed.parentElement;"                                                    \
  "  while (pane && !pane.contains(list)) pane = pane.parentElement;"                 \
  "  return pane && pane !== document.body && pane !== document.documentElement ? pane : null;" \
  "};"                                                                                \
  "const seen = (el) => {"                                                            \
  "  const r = el.getBoundingClientRect();"                                           \
  "  if (!(r.width > 0 && r.height > 0)) return false;"                               \
  "  if (getComputedStyle(el).visibility === 'hidden') return false;"                 \
  "  for (let n = el; n && n.nodeType === 1; n = n.parentElement)"                    \
  "    if (Number(getComputedStyle(n).opacity) === 0) return false;"                  \
  "  return !el.classList.contains('disabled') && !el.hasAttribute('disabled');"      \
  "};"
