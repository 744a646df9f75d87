// The left menu by area. `show` (optional) gets the rights helpers and hides
// an entry the user may not use.
import { can, isCompanyAdmin, isSuperAdmin } from '../lib/rights.js'

export const menuAreas = [
  {
    title: '日常工作',
    items: [
      { path: '/workspace', label: '工作台', icon: 'House' },
      { path: '/dashboard', label: '实时看板', icon: 'DataLine' },
    ],
  },
  {
    title: '招聘',
    items: [
      { path: '/eval', label: '候选人', icon: 'User', show: () => can('candidate', 'read') },
      { path: '/jobs', label: '岗位', icon: 'Suitcase', show: () => can('job', 'read') },
      { path: '/resume-library', label: '简历库', icon: 'Files', show: () => can('candidate', 'read') },
    ],
  },
  // Interviews, exams, agent, site accounts, devices and settings
  {
    title: '面试与测评',
    items: [
      { path: '/interviews', label: '面试', icon: 'Calendar', show: () => can('interview', 'read') },
      { path: '/auto-invite', label: '自动邀约', icon: 'Bell', show: () => can('interview', 'read') },
      { path: '/exam', label: '测评', icon: 'Document', show: () => can('assessment', 'read') },
      { path: '/promotion-papers', label: '晋升试卷', icon: 'Files', show: () => can('assessment', 'read') },
      { path: '/agent', label: 'AI 助手', icon: 'DataLine', show: () => can('candidate', 'read') },
    ],
  },
  {
    title: '账号与设置',
    items: [
      { path: '/boss-accounts', label: 'BOSS 账号', icon: 'User', show: () => can('boss_account', 'read') },
      { path: '/me', label: '我的设备', icon: 'Monitor' },
      { path: '/co', label: '公司设置', icon: 'Setting' },
      { path: '/system', label: '系统', icon: 'Setting', show: () => isSuperAdmin() },
      { path: '/logs', label: '运行日志', icon: 'Document', show: () => isSuperAdmin() },
    ],
  },
  {
    title: '公司',
    items: [{ path: '/admin', label: '用户与权限', icon: 'Setting', show: () => isCompanyAdmin() }],
  },
]

// The menu entry a path belongs to (longest prefix).
export function activeMenuPath(path) {
  let best = ''
  for (const area of menuAreas)
    for (const item of area.items)
      if ((path === item.path || path.startsWith(item.path + '/')) && item.path.length > best.length) best = item.path
  if (!best && (path === '/candidates' || path.startsWith('/candidates/'))) return '/eval'
  return best
}
