// Words the resume library shows for the server's values.
import { label } from '../../lib/labels.js'

export function channelLabel(row) {
  const base = label('source', row.channel)
  if (row.channel === 'mail_imap') return row.mail_subtype === 'self_apply' ? '邮箱 · 自投' : '邮箱 · BOSS 转发'
  return base
}

export const RESUME_STATUS = {
  ok: { label: '可预览', type: 'success' },
  unsynced: { label: '未同步', type: 'warning' },
  missing: { label: '文件缺失', type: 'danger' },
  unreadable: { label: '文件无法读取', type: 'danger' },
}

export const KINDS = { pdf: 'PDF', html: '网页', image: '图片', doc: 'Word', other: '其他' }

export const TABS = [
  { name: 'auto', label: 'BOSS 简历' },
  { name: 'self_apply', label: '邮箱自投' },
  { name: 'manual', label: '手动上传' },
  { name: 'all', label: '全部' },
]
