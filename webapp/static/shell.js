// Small helpers shared by the shell's pages.
async function fetchJson(path, options) {
  const res = await fetch(path, Object.assign({headers: {"Accept": "application/json"}}, options));
  let body = null;
  try { body = await res.json(); } catch (e) { body = null; }
  return {status: res.status, ok: res.ok, body};
}
function show(id, text, cls) {
  const el = document.getElementById(id);
  el.textContent = text;
  el.className = cls || "";
}
// Whether a route exists in this process (404 means the router is not mounted here).
async function probe(path) {
  try { const r = await fetchJson(path); return r.status !== 404; } catch (e) { return false; }
}
