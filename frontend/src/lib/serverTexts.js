// Server refusals whose text names internals (a class or table name, a
// permission key, an "#id", a "key=value", a setting key or English words)
// and what the pages say for them in HR's words. The server's own text is
// kept: it stays on the wire and is shown as the details line under these
// words (refusalText in text.js). A text not listed here is shown as it is.
//
//   hrWords('BossAccount #3 已归档')   // '该招聘站账号已归档，不能再使用'
//   hrWords('岗位名称不能为空')          // null: shown as the server wrote it

const ROLE = '你的角色不能进行这项操作，如需要请联系公司管理员'
const NOT_IN_COMPANY = '所选同事不在本公司'
const AI_DOWN = 'AI 服务暂时不可用，请稍后重试'
const NO_OWNER = '该岗位未指定负责 HR，请先在岗位设置里绑定负责人'

// [pattern of the server's text, the page's words], first match wins.
export const SERVER_TEXTS = [
  // Rights.
  [/^权限不足，需要角色: /, ROLE],
  [/^无「[\w-]+:[\w-]+:[\w-]+」权限$/, ROLE],
  [/^无 \S+ 访问权限（企业未开通该 product 或用户无角色）$/, '你的公司未开通该功能，或你还没有角色，请联系公司管理员'],
  [/^force-claim 仅限 /, '只有团队负责人或管理员可以强制接管账号'],
  [/^需要 admin 权限$/, ROLE],
  [/^browser\.\* 动作仅限管理员$/, ROLE],
  [/^未登录或 token 无效$/, '登录已失效，请重新登录'],
  [/^token 不存在或不属于你公司$/, '该凭证不存在或不属于本公司'],
  // Site accounts.
  [/已有 BossAccount #\d+ \(phone=/, '这位 HR 已有一个招聘站账号；如需换号，请先将旧账号归档，或转交给其他同事'],
  [/^user_id=\d+ 已有未归档的 BossAccount，请先归档再转交$/, '对方已有一个在用的招聘站账号，请先将其归档再转交'],
  [/^BossAccount #\d+ 已归档$/, '该招聘站账号已归档，不能再使用'],
  [/^BossAccount #\d+ cookie 已过期/, '该招聘站账号的登录已过期，请在桌面客户端重新扫码登录'],
  [/^BossAccount #\d+ 服务端 cookie 缺失或损坏/, '该招聘站账号的登录信息缺失或损坏，请在桌面客户端重新扫码登录'],
  [/^BossAccount \d+ 被(?: device=\d+|其他 device) 占用$/, '该招聘站账号正由另一台电脑使用'],
  [/^BossAccount 不存在$/, '招聘站账号不存在'],
  [/^普通 HR 只能创建归属自己的 BossAccount$/, '只能为自己添加招聘站账号'],
  [/^(?:server 端 )?user_id=\d+ 不在当前公司/, NOT_IN_COMPANY],
  [/^(?:boss_account_)?owner_user_id 不属于当前公司$/, NOT_IN_COMPANY],
  [/^owner_user_id 必填$/, '请选择归属人'],
  [/^你（user_id=\d+）没有注册的 Device/, '你还没有登记过电脑：请先在自己的电脑上启动一次桌面客户端'],
  [/^device_id 在当前企业下不存在$/, '所选电脑不在本公司'],
  [/^无法从 JWT 解析 viewer\.user_id$/, '无法识别当前用户，请重新登录'],
  // Candidates.
  [/^候选人 \S+ 没有 interaction(?: 记录)?$/, '该候选人还没有沟通记录'],
  [/^data_id \S+ 未画像$/, '该候选人还没有 AI 画像'],
  [/^候选人 \S+ 没有简历 PDF，无法画像$/, '该候选人还没有简历文件，无法画像'],
  [/^候选人 \S+ 不存在$/, '候选人不存在'],
  [/^keep 和 merge 不能相同$/, '不能把候选人合并到自己'],
  [/^候选人尚未画像（stage_1 缺失）/, '候选人尚未画像，无法做综合分析'],
  [/^stage3 综合分析失败（LLM 输出无效）$/, '综合分析失败（AI 返回的内容无法使用），请重试'],
  [/^候选人 \S+ 在 Candidate 表里 name 为空/, '该候选人没有姓名，无法在 BOSS 上找到'],
  [/^候选人 \S+ 找不到 BOSS 岗位/, '该候选人没有对应的 BOSS 岗位，无法处理'],
  [/^候选人 \S+ 找不到归属 HR/, '该候选人的岗位未指定负责 HR，无法处理'],
  [/^data_ids 不能为空$/, '请先选择候选人'],
  [/^data_ids 与 job_id 至少提供其一$/, '请先选择候选人或岗位'],
  [/^(?:category|pooled) 非法$/, '筛选条件不正确，请刷新后重选'],
  // Jobs and publishing.
  [/^源岗位 \d+ 不存在$/, '要复制的岗位不存在或已删除'],
  [/^岗位 \d+ 不存在$/, '岗位不存在或已删除'],
  [/^owner_user_id \d+ 不是本公司的在职用户$/, '所选负责 HR 不是本公司的在职同事'],
  [/^team_id \d+ 不属于本公司$/, '所选团队不属于本公司'],
  [/^salary_min 不能大于 salary_max$/, '最低薪资不能高于最高薪资'],
  [/^该岗位未指定负责 HR（owner_user_id 为空）/, NO_OWNER],
  [/^岗位缺少 owner_user_id/, '该岗位未指定负责 HR，无法确定用哪位 HR 的招聘站账号发布，请先在岗位设置里绑定负责人'],
  [/^该岗位还没发布到 BOSS（缺 boss_part_time_job_id）/, '该岗位还没发布到 BOSS，请先用「发布到 BOSS」'],
  [/^该岗位已发布到 BOSS ?[（(]/, '该岗位已发布到 BOSS，不能重复发布'],
  [/^岗位 #\d+ 已发布（boss_part_time_job_id=/, '该岗位已发布到 BOSS，不能重复发布'],
  [/^AI 输出非 JSON: /, 'AI 返回的内容无法识别，请重试'],
  [/^工作时间窗口非法/, '工作时间须在 0 到 24 点之间，且开始早于结束'],
  [/^本机 Scheduler 未运行/, '你的桌面客户端不在线（最近 60 秒没有联系服务器），请先在电脑上打开客户端再试'],
  [/^raw_input 为空/, '没有可整理的内容'],
  [/^title 必填$/, '请填写岗位名称'],
  [/^DeepSeek 调用失败: /, AI_DOWN],
  [/^parse_job_from_text 失败: /, 'AI 解析岗位描述失败，请稍后重试'],
  [/^AI 调用失败: /, AI_DOWN],
  // Invitations and automation.
  [/^job_ids 含不存在的岗位: \d+$/, '所选岗位中有已不存在的岗位，请刷新后重选'],
  [/^(?:job_ids 必须是数组|job_id 必须是整数)$/, '岗位选择有误，请重新选择'],
  [/^interval_min 只支持 /, '间隔只能是 10、15、30 或 60 分钟'],
  [/^mode 只能是 quick 或 slow$/, '模式只能是「快速」或「慢速」'],
  [/^quick_tier 只能是 T1\/T2\/T3$/, '快速档位只能是 T1、T2 或 T3'],
  [/^\w+='.*' 不是合法时间（HH:MM）$/, '时间须按 HH:MM 填写，如 09:30'],
  [/^min_ai_score 必须在 0 到 100 之间$/, 'AI 分数门槛须在 0 到 100 之间'],
  [/^min_ai_score 必须是数字$/, 'AI 分数门槛须为数字'],
  [/^session 没有关联的 InterviewRecord/, '该邀约还没到确认时间，还没有面试记录'],
  [/^InterviewRecord 不存在$/, '面试记录不存在'],
  [/^需要传 agent_run_id 或 candidate_data_id$/, '请指定要停止的运行或候选人'],
  [/^agent run 不存在$/, '该运行记录不存在'],
  [/^session 不存在$/, '邀约不存在'],
  [/^邀请状态不是 prepared/, '该邀请已不在待确认状态，无需确认'],
  [/^session 状态 \S+ 不能放行$/, '该邀约当前的状态不能放行'],
  [/^weekday 必须 0-6$/, '请选择周一到周日中的一天'],
  [/^start < end$/, '开始时间须早于结束时间'],
  [/^slot 不存在$/, '时间段不存在'],
  [/^action_type 非法: /, '不支持的操作'],
  [/^\S+ 类型 data_id 必须形如 'job:\{id\}'/, '操作的对象不正确'],
  [/^priority 范围 0-1000/, '优先级须在 0 到 1000 之间'],
  [/^action 不在 pending 状态$/, '该操作已不在排队中'],
  // Interviews and decisions.
  [/^scheduled_at 必填/, '请填写面试时间'],
  [/^时间格式错误（ISO 8601）/, '时间格式不正确'],
  [/^仅面试结束后\(completed\)可纠正$/, '面试结束后才能纠正评分'],
  [/^score 必须 0-100$/, '分数须在 0 到 100 之间'],
  [/^非法维度 slot: /, '该评分维度不在本岗位的评分项中'],
  [/^dry-run 模式：未保存$/, '演练模式：未保存'],
  [/^attempt 或 interview 不存在/, '答卷或面试记录不存在'],
  [/^provider 暂未实现: /, '暂不支持该语音识别服务'],
  [/^(?:date 非法|日期非法): /, '日期须按 年-月-日 填写，如 2026-12-01'],
  [/^end 不能早于 start$/, '结束日期不能早于开始日期'],
  // Exams.
  [/^attempt 不存在$/, '答卷不存在'],
  [/^test_type 非法: /, '测评类型不正确'],
  [/^decision 非法/, '结论只能是通过、暂缓或不通过'],
  [/^模块 \S+ 需指定 paper_id/, '该模块需要选择一份已发布的试卷'],
  [/^阅卷失败（无作答内容 \/ LLM 调用失败）/, '阅卷失败（没有作答内容，或 AI 服务暂时不可用），请稍后重试'],
  // Devices, uploads, settings.
  [/^device_name must be text$/, '设备名称须为文字'],
  [/^Invalid multipart body: /, '上传的内容格式不正确，请重新选择文件'],
  [/^请求体必须是 application\/json$/, '请求的格式不正确，请刷新页面后重试'],
  [/^unknown test: /, '没有这一项检测'],
  [/^不是邮箱设置: /, '不是邮箱设置项'],
  [/^Not Found$/, '找不到该记录'],
]

// The page's words for a server text, or null when the text is shown as
// it is.
export function hrWords(text) {
  const s = String(text ?? '')
  if (!s) return null
  for (const [pattern, words] of SERVER_TEXTS) if (pattern.test(s)) return words
  return null
}
