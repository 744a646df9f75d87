import { describe, it, expect } from 'vitest'
import { permits, isReadOnly, isCompanyAdmin, isSuperAdmin } from '../src/lib/rights.js'
import { menuAreas } from '../src/layout/menu.js'
import { rights } from '../src/lib/rights.js'

const hr = [{ name: 'hr', permissions: ['candidate:read', 'candidate:update', 'job:read', 'job:update', 'job:create'] }]
const viewer = [{ name: 'hr', permissions: ['candidate:read', 'interview:read', 'job:read'] }]

describe('rights that hide controls', () => {
  it('permits what the product lists and nothing else', () => {
    expect(permits(hr, 'job', 'update')).toBe(true)
    expect(permits(hr, 'job', 'delete')).toBe(false)
    expect(permits(viewer, 'candidate', 'update')).toBe(false)
    expect(permits(viewer, 'candidate', 'read')).toBe(true)
    expect(permits(hr, 'candidate', 'read', 'qln')).toBe(false)
    expect(permits([], 'candidate', 'read')).toBe(false)
    expect(permits(undefined, 'candidate', 'read')).toBe(false)
  })

  it('takes a viewer as read-only', () => {
    expect(isReadOnly(viewer)).toBe(true)
    expect(isReadOnly(hr)).toBe(false)
  })

  it.each([
    ['company_admin', true, false],
    ['admin', true, false],
    ['super_admin', true, true],
    ['hr', false, false],
    ['viewer', false, false],
  ])('role %s: company admin %s, super admin %s', (role, admin, superAdmin) => {
    expect(isCompanyAdmin({ role })).toBe(admin)
    expect(isSuperAdmin({ role })).toBe(superAdmin)
  })

  it('hides menu entries the user may not open', () => {
    const visible = () =>
      menuAreas.flatMap((a) => a.items).filter((i) => !i.show || i.show()).map((i) => i.path)
    rights.user = { role: 'viewer' }
    rights.products = viewer
    expect(visible()).toContain('/eval')
    expect(visible()).not.toContain('/admin')
    rights.products = []
    expect(visible()).not.toContain('/eval')
    expect(visible()).not.toContain('/jobs')
    rights.user = { role: 'company_admin' }
    rights.products = hr
    expect(visible()).toContain('/admin')
  })
})
