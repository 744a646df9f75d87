// Paper statuses as the pages show them.
export const STATUS = { reviewing: '待校对', degraded: '需修订', published: '已发布' }

export function statusType(s) {
  return s === 'published' ? 'success' : s === 'degraded' ? 'danger' : 'warning'
}

export const QUESTION_TYPES = { subjective: '主观题', objective: '选择题', judge: '判断题' }
