// The body of a settings save: only what the user changed. A stored secret
// left empty is sent as the masked value, never left out: the server keeps
// it where it may, and refuses the save at its field where a changed server
// or account needs it typed again ("请重新输入授权码"). Left out, a save that
// moves the mail server would drop the stored code and still count as saved.
//
//   changedSettings(fields, { values, loaded, stored, masked })
//   // fields: [{ key, secret }]; {} when nothing changed
export function changedSettings(fields, { values, loaded, stored, masked }) {
  const updates = {}
  const untouched = []
  for (const f of fields) {
    const v = values[f.key] ?? ''
    if (f.secret && stored[f.key] && v === '') untouched.push(f.key)
    else if (v !== (loaded[f.key] ?? '')) updates[f.key] = v
  }
  if (!Object.keys(updates).length) return {}
  for (const key of untouched) updates[key] = masked
  return updates
}
