// Addresses a page turns into links, frames or windows from what the server
// stored: only absolute http(s) addresses. Anything else ("javascript:",
// "data:", a relative text) gives '' and the page shows no link.
//
//   <a v-if="webLink(row.boss_job_url)" :href="webLink(row.boss_job_url)">已发布</a>
export function webLink(text) {
  if (typeof text !== 'string' || !text) return ''
  let url
  try {
    url = new URL(text)
  } catch {
    return ''
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : ''
}
