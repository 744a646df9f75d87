// The one table of words the pages show for the server's status, stage,
// source and type values. A value this table does not know is shown as
// "其他", never as the internal word; an empty one as "—".
//
//   import { label } from '../lib/labels.js'
//   label('status', row.status)            // "已打招呼"
//   label('interviewStatus', 'exam_done')  // "测评完成"

const TABLES = {
  // Where a candidate stands with the automation (interactions.status).
  status: {
    new: '新候选人',
    greeted: '已打招呼',
    replied: '已回复',
    resume_requested: '已索要简历',
    resume_received: '已收到简历',
    resume_pooled: '入库待岗',
    evaluated: '已评估',
    screening_sent: '已发筛选问题',
    invite_sent: '已发邀约',
    invite_replied: '邀约已回复',
    interview_scheduled: '已约面试',
    interview_done: '已面试',
    rejected: '已拒绝',
    closed: '已关闭',
    awaiting_hr: '待 HR 介入',
    needs_human_followup: '需人工跟进',
    skipped_scope_mismatch: '岗位不符已跳过',
    redirected_to_real_job: '已改派岗位',
  },
  // The workbench's stages.
  stage: {
    needs_followup: 'RPA 中断待跟进',
    awaiting_hr: '待 HR 介入',
    drift: '跨岗位偏移待核对',
    needs_attention: '面试状态异常',
    awaiting_resume: '等候选人发简历',
    awaiting_eval: 'AI 画像中',
    awaiting_booking: '待预约面试',
    awaiting_exam: '已预约·等到场',
    awaiting_decision: '测评完·待决策',
    awaiting_transcript: '1:1 中·等转写',
    awaiting_stage3: '待综合分析',
    awaiting_final_decision: '待最终决定',
    pending_review: '已待定·可改判',
  },
  interviewStatus: {
    scheduled: '已预约',
    exam_done: '测评完成',
    interview_active: '面试中',
    completed: '已完成',
    cancelled: '已取消',
    rejected_after_exam: '测评后淘汰',
    needs_review: '待核对',
  },
  recommendation: {
    strong_yes: '强烈推荐',
    yes: '推荐',
    neutral: '中立',
    maybe: '待定',
    no: '不推荐',
    strong_no: '强烈不推荐',
  },
  decision: { hire: '录用', reject: '拒绝', pending: '待定', dropped: '放弃' },
  // Queued site actions.
  actionStatus: { pending: '排队中', running: '执行中', done: '已完成', failed: '失败', needs_payment: '需付费' },
  actionType: {
    send_greeting: '发送消息',
    request_resume: '索要简历',
    send_invite_interview_rpa: '发送面试邀请卡',
    confirm_prepared_invite_rpa: '确认待发送的邀请卡',
    process_one_candidate: '立即处理',
    send_rejection: '发送拒绝',
    publish_job: '发布岗位',
    edit_published_job: '修改已发布岗位',
    process_candidates: '处理岗位候选人',
    scan_inbound: '扫描新消息',
  },
  // The events of a candidate's timeline.
  event: {
    rpa_action_executed: '执行站点动作',
    ai_decision_made: 'AI 做出判断',
    stage_transitioned: '阶段变化',
    clarification_asked: '向候选人澄清',
    human_takeover_requested: '请求人工接手',
    hard_filter_rejected: '硬性条件不符',
    block_resolved: '已解除拦截',
    boss_interview_state_synced: '同步面试状态',
    reply_skipped_off_topic: '跳过无关回复',
    candidate_message: '候选人消息',
    task_notification: '任务通知',
    interview_invite_email: '发送面试邀请邮件',
    interview_auto_booked: '自动预约面试',
    resume_requeued: '简历归队',
    hr_takeover: 'HR 接手',
    hr_release_ai: 'HR 交还 AI',
    hr_test_send: 'HR 测试发送',
    accept_encrypted_resume_success: '已接收加密简历',
    profile_retry: '重新画像',
    rpa_interrupted: '站点动作中断',
    candidate_pushed_resume_card: '候选人发来简历卡片',
    candidate_invite_accepted: '候选人接受邀请',
    candidate_invite_declined: '候选人拒绝邀请',
    candidate_invite_reschedule: '候选人要求改期',
    candidate_interview_arrived: '候选人已到场',
    resume_received: '收到简历',
  },
  // Where a resume or candidate came from.
  source: {
    boss_rpa: 'BOSS 聊天',
    mail_imap: '邮箱',
    manual_upload: '手动上传',
    upload: '手动上传',
    mail: '邮箱',
    boss: 'BOSS',
    client_push: '桌面端推送',
  },
  messageRole: { candidate: '候选人', bot: '我方', hr: 'HR', system: '系统', assistant: '我方', ai: 'AI', user: '候选人' },
  // Runs of the assistant.
  runStatus: {
    queued: '排队中',
    running: '进行中',
    done: '已完成',
    failed: '失败',
    max_turns_reached: '达到轮数上限',
    llm_error: '模型出错',
    cancelled: '已取消',
  },
  runTrigger: { hr_adhoc: 'HR 提问', process_candidates: '自动处理候选人' },
  stage3Status: { complete: '已完成', in_progress: '进行中', degraded: '证据不足' },
  siteAccountStatus: { ok: '正常', expired: '已失效', archived: '已归档', risk: '风控' },
  // The automatic interview invitations' conversations.
  inviteSession: {
    initiated: '已发起',
    waiting_reply: '等候回复',
    time_proposed: '已提议时间',
    asking_decline_reason: '询问婉拒原因',
    accepted_followup: '已接受待跟进',
    human_takeover: '人工接管中',
    interview_created: '已建面试',
    human_takeover_done: '人工处理完毕',
    ended_no_interest: '无意向结束',
    ended_human_takeover: '人工接管结束',
    ended_completed: '已完成',
    abandoned: '已放弃',
    failed: '失败',
  },
  syncCounter: { created: '新增', updated: '更新', unchanged: '未变', skipped: '跳过' },
  liveEvent: {
    progress: '进度',
    candidate_action: '候选人动作',
    alert: '告警',
    task_done: '任务结束',
    interview_assist: '面试助手',
    interview_transcript: '面试转写',
    interview_dimension_update: '面试评分',
    boss_account_taken: '账号被接管',
    job_deleted: '岗位已删除',
  },
  // The fields a refusal names (a 422 list's place), for a message that
  // cannot point at the field itself. Pages that show the field name it
  // with their own label first.
  field: {
    name: '名称',
    title: '岗位名称',
    phone: '手机号',
    email: '邮箱',
    password: '密码',
    code: '验证码',
    text: '内容',
    note: '备注',
    notes: '备注',
    label: '备注名',
    reason: '原因',
    location: '地点',
    status: '状态',
    decision: '结论',
    scheduled_at: '面试时间',
    start_time: '开始时间',
    end_time: '结束时间',
    round_label: '面试轮次',
    job_id: '岗位',
    job_ids: '岗位',
    data_id: '候选人',
    data_ids: '候选人',
    owner_user_id: '负责人',
    interviewer_user_id: '面试官',
    team_id: '团队',
    paper_id: '试卷',
    test_type: '测评类型',
    url: '链接',
    boss_job_url: 'BOSS 岗位链接',
    keywords: '关键词',
    page: '页码',
    page_size: '每页条数',
    limit: '条数',
    IMAP_HOST: 'IMAP 服务器',
    IMAP_PORT: 'IMAP 端口',
    IMAP_USER: '邮箱账号',
    IMAP_PASSWORD: '邮箱授权码',
    IMAP_FOLDER: '收件文件夹',
    SMTP_HOST: 'SMTP 服务器',
    SMTP_PORT: 'SMTP 端口',
    SMTP_USER: '发件账号',
    SMTP_PASSWORD: '发件授权码',
  },
}

export const UNKNOWN = '其他'

// The page's word for `value` of `kind`.
export function label(kind, value) {
  if (value === null || value === undefined || value === '') return '—'
  const table = TABLES[kind]
  if (!table) throw new Error(`no label table ${kind}`)
  return Object.prototype.hasOwnProperty.call(table, value) ? table[value] : UNKNOWN
}

// Whether the table of `kind` knows `value`.
export function known(kind, value) {
  return !!TABLES[kind] && Object.prototype.hasOwnProperty.call(TABLES[kind], value)
}

// The values of `kind` with their words, in table order ([{value, label}]).
export function choices(kind) {
  return Object.entries(TABLES[kind] || {}).map(([value, text]) => ({ value, label: text }))
}
