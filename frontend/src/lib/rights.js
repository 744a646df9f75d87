// What the signed-in user may do, from /api/auth/me and /api/me/products. The
// pages only hide what is forbidden; the server stays the authority.
//
//   import { rights, can } from '@/lib/rights'
//   <el-button v-if="can('job', 'update')">保存</el-button>
import { reactive } from 'vue'
import { api } from '../api/index.js'

export const rights = reactive({
  loaded: false,
  error: '', // the server's text when the rights could not be read
  user: null, // {id, phone, email, name, role, company_id}
  company: null, // {id, name, slug, ai_data_share_consent}
  products: [], // [{name, display_name, permissions: ['candidate:read', ...]}]
})

export const COMPANY_ADMIN_ROLES = ['company_admin', 'admin', 'super_admin']

export const ROLE_NAMES = {
  super_admin: '超级管理员',
  company_admin: '公司管理员',
  admin: '管理员',
  hr_leader: 'HR 负责人',
  hr: 'HR',
  viewer: '只读',
  member: '成员',
}

export function roleName(role) {
  return ROLE_NAMES[role] || role || ''
}

// Pure check, for tests and for callers holding their own lists.
export function permits(products, feature, action, product = 'hr') {
  const entry = (products || []).find((p) => p.name === product)
  if (!entry) return false
  const perms = entry.permissions || []
  return perms.includes(`${feature}:${action}`) || perms.includes(`${feature}:*`) || perms.includes('*:*')
}

export function can(feature, action, product = 'hr') {
  return permits(rights.products, feature, action, product)
}

export function hasProduct(product = 'hr') {
  return rights.products.some((p) => p.name === product)
}

export function isCompanyAdmin(user = rights.user) {
  return !!user && COMPANY_ADMIN_ROLES.includes(user.role)
}

export function isSuperAdmin(user = rights.user) {
  return !!user && user.role === 'super_admin'
}

// Read-only: may read candidates but change nothing of candidates or jobs.
export function isReadOnly(products = rights.products) {
  return !permits(products, 'candidate', 'update') && !permits(products, 'job', 'update')
}

export async function loadRights() {
  const [me, mine] = await Promise.all([api.get('/api/auth/me'), api.get('/api/me/products')])
  rights.user = me.user
  rights.company = me.company
  rights.products = mine.products || []
  rights.loaded = true
  rights.error = ''
  return rights
}

export function clearRights() {
  rights.loaded = false
  rights.error = ''
  rights.user = null
  rights.company = null
  rights.products = []
}
