import { describe, it, expect } from 'vitest'
import { emptyForm, formFromJob, bodyFromForm, parseJsonField, FormError } from '../src/pages/jobs/jobForm.js'

describe('the job editor form', () => {
  it('sends back every field of a job it was loaded from', () => {
    const job = {
      id: 7,
      title: '后端工程师',
      city: '上海',
      salary_min: 20,
      salary_max: 30,
      keywords: ['Go', 'MySQL'],
      priority: 3,
      invite_min_score: 60,
      dimension_weights: { 岗位匹配: 0.6, 经验: 0.4 },
      dynamic_rubric: { dimensions: { A: { name: '技能' } } },
      special_dimensions: null,
      target_candidate_profile: '三年以上 Go 经验',
      owner_user_id: 4,
      created_at: '2026-12-01T00:00:00',
    }
    const body = bodyFromForm(formFromJob(job))
    expect(body).toMatchObject({
      id: 7,
      title: '后端工程师',
      city: '上海',
      salary_min: 20,
      salary_max: 30,
      keywords: ['Go', 'MySQL'],
      priority: 3,
      invite_min_score: 60,
      dimension_weights: { 岗位匹配: 0.6, 经验: 0.4 },
      dynamic_rubric: { dimensions: { A: { name: '技能' } } },
      special_dimensions: null,
      target_candidate_profile: '三年以上 Go 经验',
      owner_user_id: 4,
      job_type: '社招全职',
      salary_months: 12,
      is_active: true,
    })
    expect(body).not.toHaveProperty('created_at')
  })

  it('gives a new job the save route defaults', () => {
    const body = bodyFromForm({ ...emptyForm(), title: ' 运营 ' })
    expect(body).toMatchObject({ id: null, title: '运营', priority: 5, salary_months: 12, dimension_weights: null, dynamic_rubric: null })
  })

  it.each([
    [{ title: '' }, '请填写岗位名称'],
    [{ title: 'x', salary_min: 30, salary_max: 20 }, '最高薪资不能低于最低薪资'],
    [{ title: 'x', special_dimensions: '{bad' }, '硬性门槛 不是有效的 JSON'],
    [{ title: 'x', special_dimensions: '[1]' }, '硬性门槛 必须是 JSON 对象'],
    [{ title: 'x', dimension_weights: [{ slot: 'A', weight: 'abc' }] }, '维度「A」的权重不是数字'],
  ])('refuses %o with "%s"', (patch, text) => {
    expect(() => bodyFromForm({ ...emptyForm(), ...patch })).toThrow(new FormError(text))
  })

  it('keeps a plain-text target profile as text and a JSON one as data', () => {
    const opts = { lists: true, textAllowed: true }
    expect(parseJsonField('画像', '资深工程师', opts)).toBe('资深工程师')
    expect(parseJsonField('画像', '{"a": 1}', opts)).toEqual({ a: 1 })
    expect(parseJsonField('画像', '  ', opts)).toBeNull()
  })
})
