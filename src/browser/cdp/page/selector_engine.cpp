/*
 * Supplies the JavaScript that resolves selectors inside a document. Its queryAll cuts a selector
 * at top-level ">>" and narrows a node set that starts as the root: each part runs on every node
 * of the set, and the merged, duplicate-free matches are put in document order for the next part.
 * Parts go to textQuery, xpathQuery or cssQuery by prefix. cssQuery leaves plain CSS to
 * querySelectorAll; otherwise complexSteps yields combinators, each with a native compound and
 * filters that candidates must pass. A :has with custom syntax inside calls queryAll again with
 * the candidate as root.
 */
#include "src/browser/cdp/page/selector_engine.hpp"

namespace korvana::browser::cdp {

namespace {

// A new pseudo-class needs its name in CUSTOM, a pattern in needsCustom and a filter in compound:
// without the pattern the selector goes to querySelectorAll, which rejects it. Filters are cut out
// of the native text, so "a:visible.b" queries "a.b" and a lone ":visible" queries "*". Quotes and
// brackets shield separators: text="a >> b" is one part. With three matches, nth=-1 takes index 3
// - 1 = 2, the last; an index out of range gives an empty set, while an empty part throws. For
// text="Save" on a div holding just a b element with that text, both match but the b alone is
// answered.
constexpr std::string_view kSource = R"JS(
(() => {
  if (globalThis.__korvanaSel) return true;
  const norm = (s) => (s || '').replace(/\s+/g, ' ').trim();
  const CUSTOM = ['has-text', 'visible', 'has', 'text'];

  function scan(s, visit) {
    let depth = 0, q = null;
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (q) {
        if (c === '\\') { i++; continue; }
        if (c === q) q = null;
        continue;
      }
      if (c === '"' || c === "'") { q = c; continue; }
      if (c === '(' || c === '[') { depth++; continue; }
      if (c === ')' || c === ']') { depth--; continue; }
      const r = visit(i, c, depth);
      if (typeof r === 'number') i = r;
    }
  }

  function splitTop(s, sep) {
    const out = [];
    let start = 0;
    scan(s, (i, c, depth) => {
      if (depth === 0 && s.startsWith(sep, i)) {
        out.push(s.slice(start, i));
        start = i + sep.length;
        return i + sep.length - 1;
      }
    });
    out.push(s.slice(start));
    return out;
  }

  function unquote(t) {
    t = t.trim();
    if (t.length >= 2 && (t[0] === '"' || t[0] === "'") && t[t.length - 1] === t[0]) {
      return { text: t.slice(1, -1).replace(/\\(.)/g, '$1'), quoted: true };
    }
    return { text: t, quoted: false };
  }

  function isVisible(el) {
    if (!el || !el.isConnected || el.nodeType !== 1) return false;
    const style = getComputedStyle(el);
    if (style.visibility !== 'visible') return false;
    if (style.display === 'contents') {
      for (const c of el.children) if (isVisible(c)) return true;
      return false;
    }
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  }

  function elementText(el) {
    if (el.nodeName === 'SCRIPT' || el.nodeName === 'STYLE' || el.nodeName === 'NOSCRIPT') return '';
    return norm(el.textContent);
  }

  function textMatcher(arg, forceSubstring) {
    const u = unquote(arg);
    if (u.quoted && !forceSubstring) {
      const want = norm(u.text);
      return (t) => t === want;
    }
    const want = norm(u.text).toLowerCase();
    return (t) => t.toLowerCase().includes(want);
  }

  // Innermost elements under `root` whose text matches. A substring match
  // of a child implies one of its parent, so the walk prunes there; an
  // exact match does not, so it walks everything.
  function textQuery(root, match, exact) {
    const out = [];
    const start = root.nodeType === 9 ? root.documentElement : root;
    if (!start) return out;
    const visit = (el) => {
      if (el.nodeName === 'SCRIPT' || el.nodeName === 'STYLE' || el.nodeName === 'HEAD' ||
          el.nodeName === 'NOSCRIPT') return false;
      const self = match(elementText(el));
      if (!self && !exact) return false;
      let child = false;
      for (const c of el.children) if (visit(c)) child = true;
      if (self && !child) out.push(el);
      return self || child;
    };
    visit(start);
    return out;
  }

  function needsCustom(s) { return /:has-text\(|:visible|:text\(|text=/.test(s); }

  // Splits one compound selector into its native part and custom filters.
  function compound(text) {
    const filters = [];
    let native = '';
    let last = 0;
    const parts = [];
    scan(text, (idx, c, depth) => {
      if (depth !== 0 || c !== ':') return;
      if (text[idx + 1] === ':') return idx + 1;
      const m = /^:([a-zA-Z-]+)/.exec(text.slice(idx));
      if (!m || !CUSTOM.includes(m[1])) return;
      let end = idx + m[0].length;
      let arg = null;
      if (text[end] === '(') {
        let d = 0, q = null, j = end;
        for (; j < text.length; j++) {
          const ch = text[j];
          if (q) { if (ch === '\\') { j++; continue; } if (ch === q) q = null; continue; }
          if (ch === '"' || ch === "'") { q = ch; continue; }
          if (ch === '(') d++;
          else if (ch === ')') { d--; if (d === 0) break; }
        }
        arg = text.slice(end + 1, j);
        end = j + 1;
      }
      if (m[1] === 'has' && !needsCustom(arg || '')) return end - 1;  // native :has
      parts.push([last, idx]);
      last = end;
      const name = m[1];
      if (name === 'visible') filters.push((el) => isVisible(el));
      else if (name === 'has-text') {
        const match = textMatcher(arg || '', true);
        filters.push((el) => match(elementText(el)));
      } else if (name === 'text') {
        const match = textMatcher(arg || '', false);
        filters.push((el) => match(elementText(el)));
      } else if (name === 'has') {
        const inner = arg || '';
        filters.push((el) => queryAll(inner, el).length > 0);
      }
      return end - 1;
    });
    parts.push([last, text.length]);
    for (const [a, b] of parts) native += text.slice(a, b);
    native = native.trim();
    return { native: native || '*', filters };
  }

  function complexSteps(s) {
    const steps = [];
    let cur = '';
    let comb = ' ';
    let depth = 0, q = null;
    const flush = () => {
      if (cur.trim()) {
        steps.push({ comb, ...compound(cur.trim()) });
        comb = ' ';
      }
      cur = '';
    };
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (q) {
        cur += c;
        if (c === '\\') { cur += s[++i] || ''; continue; }
        if (c === q) q = null;
        continue;
      }
      if (c === '"' || c === "'") { q = c; cur += c; continue; }
      if (c === '(' || c === '[') depth++;
      if (c === ')' || c === ']') depth--;
      if (depth === 0 && /\s/.test(c)) { flush(); continue; }
      if (depth === 0 && (c === '>' || c === '+' || c === '~')) { flush(); comb = c; continue; }
      cur += c;
    }
    if (q !== null || depth !== 0) throw new Error('Malformed selector: ' + s);
    flush();
    return steps;
  }

  function cssQuery(sel, root) {
    const all = new Set();
    for (const one of splitTop(sel, ',')) {
      if (!one.trim()) continue;
      if (!needsCustom(one)) {
        for (const el of root.querySelectorAll(one.trim())) all.add(el);
        continue;
      }
      let set = [root];
      for (const st of complexSteps(one)) {
        const next = new Set();
        for (const ctx of set) {
          let cands = [];
          if (st.comb === ' ') cands = ctx.querySelectorAll(st.native);
          else if (st.comb === '>') cands = Array.from(ctx.children || []).filter((c) => c.matches(st.native));
          else if (st.comb === '+') {
            const n = ctx.nextElementSibling;
            cands = n && n.matches(st.native) ? [n] : [];
          } else {
            for (let n = ctx.nextElementSibling; n; n = n.nextElementSibling) if (n.matches(st.native)) cands.push(n);
          }
          for (const c of cands) if (st.filters.every((f) => f(c))) next.add(c);
        }
        set = Array.from(next);
      }
      for (const el of set) if (el !== root) all.add(el);
    }
    return Array.from(all);
  }

  function xpathQuery(expr, root) {
    const doc = root.nodeType === 9 ? root : root.ownerDocument;
    const it = doc.evaluate(expr, root, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    const out = [];
    for (let i = 0; i < it.snapshotLength; i++) {
      const n = it.snapshotItem(i);
      if (n.nodeType === 1) out.push(n);
    }
    return out;
  }

  function order(list) {
    return list.sort((a, b) => {
      if (a === b) return 0;
      return a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1;
    });
  }

  function queryAll(selector, root) {
    root = root || document;
    let set = [root];
    for (let part of splitTop(selector, '>>')) {
      part = part.trim();
      if (!part) throw new Error('Malformed selector: ' + selector);
      if (part.startsWith('nth=')) {
        const n = parseInt(part.slice(4), 10);
        const idx = n < 0 ? set.length + n : n;
        set = idx >= 0 && idx < set.length ? [set[idx]] : [];
        continue;
      }
      const next = new Set();
      for (const ctx of set) {
        let found;
        if (part.startsWith('text=')) {
          const arg = part.slice(5);
          found = textQuery(ctx, textMatcher(arg, false), unquote(arg).quoted);
        }
        else if (part.startsWith('xpath=')) found = xpathQuery(part.slice(6), ctx);
        else if (part.startsWith('//') || part.startsWith('..')) found = xpathQuery(part, ctx);
        else if (part.startsWith('css=')) found = cssQuery(part.slice(4), ctx);
        else found = cssQuery(part, ctx);
        for (const el of found) next.add(el);
      }
      set = order(Array.from(next));
    }
    return set.filter((n) => n !== root && n.nodeType === 1);
  }

  globalThis.__korvanaSel = {
    queryAll,
    query: (s, r) => queryAll(s, r)[0] || null,
    isVisible,
    text: elementText,
  };
  return true;
})()
)JS";

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run and nobody frees it.
// The script keeps its result on the global object of the world it is evaluated in, and a new
// document brings a new global, so it has to be evaluated again there before a query. Its value is
// true both when it installs the engine and when it finds one already present, so that value does
// not tell the two apart. An engine already present is kept as it is, even if the source given
// later differs.
std::string_view selector_engine_source() { return kSource; }

}  // namespace korvana::browser::cdp
