// The job editor's form: every field the save route takes, its defaults, and
// the conversions between a job record and the save body.

export const EXPERIENCE = ['应届', '1年以下', '1-3年', '3-5年', '5-10年', '10年以上', '经验不限']
export const EDUCATION = ['初中及以下', '中专/中技', '高中', '大专', '本科', '硕士', '博士', '学历不限']
export const JOB_TYPES = ['社招全职', '校招', '实习', '兼职']

// Fields held as JSON text in the editor.
export const JSON_FIELDS = ['dynamic_rubric', 'special_dimensions', 'supplement_profile', 'target_candidate_profile']

export function emptyForm() {
  return {
    id: null,
    title: '',
    job_type: '社招全职',
    city: '',
    work_address: '',
    interview_mode: '',
    salary_min: null,
    salary_max: null,
    budget_actual: null,
    salary_months: 12,
    experience: '',
    education: '',
    keywords: [],
    description: '',
    eval_criteria: '',
    screening_q1: '',
    screening_q2: '',
    screening_q3: '',
    boss_part_time_job_id: '',
    boss_job_url: '',
    priority: 5,
    invite_min_score: null,
    is_active: true,
    auto_collect: true,
    team_id: null,
    owner_user_id: null,
    raw_jd: '',
    dimension_weights: [], // [{slot, weight}] in the editor
    weights_reasoning: '',
    dynamic_rubric: '',
    special_dimensions: '',
    supplement_profile: '',
    target_candidate_profile: '',
  }
}

function jsonText(v) {
  if (v === null || v === undefined || v === '') return ''
  if (typeof v === 'string') return v
  return JSON.stringify(v, null, 2)
}

export function weightRows(weights) {
  if (!weights || typeof weights !== 'object' || Array.isArray(weights)) return []
  return Object.entries(weights).map(([slot, weight]) => ({ slot, weight: Number(weight) }))
}

// A job record (GET /api/jobs/{id}) as the editor's form.
export function formFromJob(job) {
  const form = emptyForm()
  for (const key of Object.keys(form)) {
    if (!(key in job)) continue
    const v = job[key]
    if (key === 'dimension_weights') form[key] = weightRows(v)
    else if (JSON_FIELDS.includes(key)) form[key] = jsonText(v)
    else if (key === 'keywords') form[key] = Array.isArray(v) ? v.map(String) : []
    else if (typeof form[key] === 'string') form[key] = v ?? ''
    else form[key] = v
  }
  return form
}

export class FormError extends Error {}

// The editor's JSON text: empty -> null; a record (or list where `lists`)
// as parsed; other text only where `text` is allowed.
export function parseJsonField(label, text, { lists = false, textAllowed = false } = {}) {
  const t = String(text ?? '').trim()
  if (!t) return null
  let v
  try {
    v = JSON.parse(t)
  } catch {
    if (textAllowed) return t
    throw new FormError(`${label} 不是有效的 JSON`)
  }
  if (v === null) return null
  if (typeof v === 'object' && (lists || !Array.isArray(v))) return v
  if (textAllowed) return t
  throw new FormError(`${label} 必须是 JSON 对象`)
}

function numberOrNull(v) {
  if (v === null || v === undefined || v === '') return null
  const n = Number(v)
  return Number.isFinite(n) ? n : null
}

// The save body of the form (every field; the server writes each of them).
export function bodyFromForm(form) {
  if (!String(form.title || '').trim()) throw new FormError('请填写岗位名称')
  const weights = {}
  for (const row of form.dimension_weights || []) {
    const slot = String(row.slot || '').trim()
    if (!slot) continue
    const w = Number(row.weight)
    if (!Number.isFinite(w)) throw new FormError(`维度「${slot}」的权重不是数字`)
    weights[slot] = w
  }
  const smin = numberOrNull(form.salary_min)
  const smax = numberOrNull(form.salary_max)
  if (smin != null && smax != null && smax < smin) throw new FormError('最高薪资不能低于最低薪资')
  return {
    id: form.id ?? null,
    title: form.title.trim(),
    job_type: form.job_type || '社招全职',
    city: form.city,
    work_address: form.work_address,
    interview_mode: form.interview_mode || '',
    salary_min: smin,
    salary_max: smax,
    budget_actual: numberOrNull(form.budget_actual),
    salary_months: numberOrNull(form.salary_months) ?? 12,
    experience: form.experience || '',
    education: form.education || '',
    keywords: (form.keywords || []).map((k) => String(k).trim()).filter(Boolean),
    description: form.description,
    eval_criteria: form.eval_criteria,
    screening_q1: form.screening_q1,
    screening_q2: form.screening_q2,
    screening_q3: form.screening_q3,
    boss_part_time_job_id: form.boss_part_time_job_id,
    boss_job_url: form.boss_job_url,
    priority: numberOrNull(form.priority) ?? 5,
    invite_min_score: numberOrNull(form.invite_min_score),
    is_active: !!form.is_active,
    auto_collect: !!form.auto_collect,
    team_id: numberOrNull(form.team_id),
    owner_user_id: numberOrNull(form.owner_user_id),
    raw_jd: form.raw_jd,
    dimension_weights: Object.keys(weights).length ? weights : null,
    weights_reasoning: form.weights_reasoning,
    dynamic_rubric: parseJsonField('评分维度（rubric）', form.dynamic_rubric, { lists: true }),
    special_dimensions: parseJsonField('硬性门槛', form.special_dimensions),
    supplement_profile: parseJsonField('补充画像', form.supplement_profile),
    target_candidate_profile: parseJsonField('目标候选人画像', form.target_candidate_profile, { lists: true, textAllowed: true }),
  }
}
