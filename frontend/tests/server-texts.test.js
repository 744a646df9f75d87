import { describe, it, expect } from 'vitest'
import { SERVER_TEXTS, hrWords } from '../src/lib/serverTexts.js'
import { refusalText } from '../src/lib/text.js'

// Each server text as the routes write it, and what the page says.
const ROWS = [
  ["权限不足，需要角色: ['super_admin']", '你的角色不能进行这项操作，如需要请联系公司管理员'],
  ['无「hr:candidate:update」权限', '你的角色不能进行这项操作，如需要请联系公司管理员'],
  ['无「hr:boss_account:update」权限', '你的角色不能进行这项操作，如需要请联系公司管理员'],
  ['无 hr 访问权限（企业未开通该 product 或用户无角色）', '你的公司未开通该功能，或你还没有角色，请联系公司管理员'],
  ['force-claim 仅限 hr_leader / admin / company_admin', '只有团队负责人或管理员可以强制接管账号'],
  ['user_id=5 已有 BossAccount #1 (phone=13911112222)；改 owner 用 PUT /{id}/owner', '这位 HR 已有一个招聘站账号；如需换号，请先将旧账号归档，或转交给其他同事'],
  ['HR 韩梅 (user_id=5) 已有 BossAccount #1 (phone=139)。若想换号请先把老账号归档（PATCH status=archived）或转交给别人。', '这位 HR 已有一个招聘站账号；如需换号，请先将旧账号归档，或转交给其他同事'],
  ['user_id=7 已有未归档的 BossAccount，请先归档再转交', '对方已有一个在用的招聘站账号，请先将其归档再转交'],
  ['BossAccount #12 已归档', '该招聘站账号已归档，不能再使用'],
  ['BossAccount #12 cookie 已过期，请到 /console 重新扫码', '该招聘站账号的登录已过期，请在桌面客户端重新扫码登录'],
  ['BossAccount #12 服务端 cookie 缺失或损坏，请到本机 /console 重新扫码', '该招聘站账号的登录信息缺失或损坏，请在桌面客户端重新扫码登录'],
  ['BossAccount 12 被 device=3 占用', '该招聘站账号正由另一台电脑使用'],
  ['BossAccount 12 被其他 device 占用', '该招聘站账号正由另一台电脑使用'],
  ['BossAccount 不存在', '招聘站账号不存在'],
  ['普通 HR 只能创建归属自己的 BossAccount', '只能为自己添加招聘站账号'],
  ['user_id=999 不在当前公司', '所选同事不在本公司'],
  ['server 端 user_id=9 不在当前公司 (tenant_id=coA)', '所选同事不在本公司'],
  ['owner_user_id 不属于当前公司', '所选同事不在本公司'],
  ['boss_account_owner_user_id 不属于当前公司', '所选同事不在本公司'],
  ['owner_user_id 必填', '请选择归属人'],
  ['你（user_id=4）没有注册的 Device。先到本机 webapp 启动一次（自动 device-register），或显式 POST 时带 device_id', '你还没有登记过电脑：请先在自己的电脑上启动一次桌面客户端'],
  ['device_id 在当前企业下不存在', '所选电脑不在本公司'],
  ['无法从 JWT 解析 viewer.user_id', '无法识别当前用户，请重新登录'],
  ['候选人 upload:ab12 没有 interaction', '该候选人还没有沟通记录'],
  ['候选人 c-1 没有 interaction 记录', '该候选人还没有沟通记录'],
  ['data_id c-1 未画像', '该候选人还没有 AI 画像'],
  ['候选人 c-1 没有简历 PDF，无法画像', '该候选人还没有简历文件，无法画像'],
  ['候选人 mail:u17 不存在', '候选人不存在'],
  ['keep 和 merge 不能相同', '不能把候选人合并到自己'],
  ['源岗位 8 不存在', '要复制的岗位不存在或已删除'],
  ['岗位 99999 不存在', '岗位不存在或已删除'],
  ['owner_user_id 42 不是本公司的在职用户', '所选负责 HR 不是本公司的在职同事'],
  ['team_id 3 不属于本公司', '所选团队不属于本公司'],
  ['salary_min 不能大于 salary_max', '最低薪资不能高于最高薪资'],
  ['该岗位未指定负责 HR（owner_user_id 为空），请先在岗位设置里绑定负责人', '该岗位未指定负责 HR，请先在岗位设置里绑定负责人'],
  ['岗位缺少 owner_user_id，无法确定要使用哪个 HR 的 BOSS 账号发布。', '该岗位未指定负责 HR，无法确定用哪位 HR 的招聘站账号发布，请先在岗位设置里绑定负责人'],
  ['该岗位还没发布到 BOSS（缺 boss_part_time_job_id），请先用「发布到 BOSS」', '该岗位还没发布到 BOSS，请先用「发布到 BOSS」'],
  ['该岗位已发布到 BOSS (https://www.zhipin.com/job/1)。如需重新发布请先清空 boss_job_url 字段。', '该岗位已发布到 BOSS，不能重复发布'],
  ['该岗位已发布到 BOSS（boss_part_time_job_id=77）。如需重新发布请先清空 boss_job_url 和 boss_part_time_job_id 两个字段。', '该岗位已发布到 BOSS，不能重复发布'],
  ['本机 Scheduler 未运行（最近 60 秒没收到 action_queue 心跳）。', '你的桌面客户端不在线（最近 60 秒没有联系服务器），请先在电脑上打开客户端再试'],
  ['raw_input 为空，没有可格式化的内容', '没有可整理的内容'],
  ['title 必填', '请填写岗位名称'],
  ['DeepSeek 调用失败: timeout after 30s', 'AI 服务暂时不可用，请稍后重试'],
  ['parse_job_from_text 失败: bad json', 'AI 解析岗位描述失败，请稍后重试'],
  ['AI 调用失败: timeout: deadline exceeded', 'AI 服务暂时不可用，请稍后重试'],
  ['job_ids 含不存在的岗位: 7', '所选岗位中有已不存在的岗位，请刷新后重选'],
  ['job_ids 必须是数组', '岗位选择有误，请重新选择'],
  ['job_id 必须是整数', '岗位选择有误，请重新选择'],
  ['interval_min 只支持 10/15/30/60 分钟', '间隔只能是 10、15、30 或 60 分钟'],
  ['mode 只能是 quick 或 slow', '模式只能是「快速」或「慢速」'],
  ['quick_tier 只能是 T1/T2/T3', '快速档位只能是 T1、T2 或 T3'],
  ["quick_morning_time='9:70' 不是合法时间（HH:MM）", '时间须按 HH:MM 填写，如 09:30'],
  ['min_ai_score 必须在 0 到 100 之间', 'AI 分数门槛须在 0 到 100 之间'],
  ['min_ai_score 必须是数字', 'AI 分数门槛须为数字'],
  ['session 没有关联的 InterviewRecord（还未到时间确认阶段）', '该邀约还没到确认时间，还没有面试记录'],
  ['InterviewRecord 不存在', '面试记录不存在'],
  ['需要传 agent_run_id 或 candidate_data_id', '请指定要停止的运行或候选人'],
  ['attempt 不存在', '答卷不存在'],
  ['test_type 非法: quiz', '测评类型不正确'],
  ['decision 非法（须 ∈ approved/deferred/rejected）', '结论只能是通过、暂缓或不通过'],
  ['模块 promo 需指定 paper_id（已发布的题库试卷）', '该模块需要选择一份已发布的试卷'],
  ['device_name must be text', '设备名称须为文字'],
  ['Invalid multipart body: no boundary', '上传的内容格式不正确，请重新选择文件'],
  ['unknown test: pop3', '没有这一项检测'],
  ['不是邮箱设置: JOB_CITY', '不是邮箱设置项'],
  ['Not Found', '找不到该记录'],
  ['需要 admin 权限', '你的角色不能进行这项操作，如需要请联系公司管理员'],
  ['browser.* 动作仅限管理员', '你的角色不能进行这项操作，如需要请联系公司管理员'],
  ['未登录或 token 无效', '登录已失效，请重新登录'],
  ['token 不存在或不属于你公司', '该凭证不存在或不属于本公司'],
  ['候选人尚未画像（stage_1 缺失），无法做综合分析', '候选人尚未画像，无法做综合分析'],
  ['stage3 综合分析失败（LLM 输出无效）', '综合分析失败（AI 返回的内容无法使用），请重试'],
  ['候选人 c-1 在 Candidate 表里 name 为空，BOSS 搜索无法定位', '该候选人没有姓名，无法在 BOSS 上找到'],
  ['候选人 c-1 找不到 BOSS 岗位（cand.job + inter.boss_job_title 都空）', '该候选人没有对应的 BOSS 岗位，无法处理'],
  ['候选人 c-1 找不到归属 HR（job_id=None 没有 owner_user_id）', '该候选人的岗位未指定负责 HR，无法处理'],
  ['data_ids 不能为空', '请先选择候选人'],
  ['data_ids 与 job_id 至少提供其一', '请先选择候选人或岗位'],
  ['category 非法', '筛选条件不正确，请刷新后重选'],
  ['pooled 非法', '筛选条件不正确，请刷新后重选'],
  ['岗位 #3 已发布（boss_part_time_job_id=77），不再重复发布', '该岗位已发布到 BOSS，不能重复发布'],
  ['AI 输出非 JSON: parse error\n原始: {', 'AI 返回的内容无法识别，请重试'],
  ['工作时间窗口非法（start < end，0-24）', '工作时间须在 0 到 24 点之间，且开始早于结束'],
  ['agent run 不存在', '该运行记录不存在'],
  ['session 不存在', '邀约不存在'],
  ['邀请状态不是 prepared（当前 sent），无需确认', '该邀请已不在待确认状态，无需确认'],
  ['session 状态 closed 不能放行', '该邀约当前的状态不能放行'],
  ['weekday 必须 0-6', '请选择周一到周日中的一天'],
  ['start < end', '开始时间须早于结束时间'],
  ['slot 不存在', '时间段不存在'],
  ['action_type 非法: x，支持 a, b 或 browser.*', '不支持的操作'],
  ["publish_job 类型 data_id 必须形如 'job:{id}'，收到 'c-1'", '操作的对象不正确'],
  ['priority 范围 0-1000（0=最优先插队，100=普通，>100=低优先）', '优先级须在 0 到 1000 之间'],
  ['action 不在 pending 状态', '该操作已不在排队中'],
  ['scheduled_at 必填（ISO 8601 时间）', '请填写面试时间'],
  ['时间格式错误（ISO 8601）: 明天', '时间格式不正确'],
  ['仅面试结束后(completed)可纠正', '面试结束后才能纠正评分'],
  ['score 必须 0-100', '分数须在 0 到 100 之间'],
  ['非法维度 slot: x（不在 rubric 集 [a, b]）', '该评分维度不在本岗位的评分项中'],
  ['dry-run 模式：未保存', '演练模式：未保存'],
  ['attempt 或 interview 不存在 / 跨租户', '答卷或面试记录不存在'],
  ['provider 暂未实现: xf (当前支持 tencent/tencentSpeaker)', '暂不支持该语音识别服务'],
  ['date 非法: 2026-13-01（应为 YYYY-MM-DD）', '日期须按 年-月-日 填写，如 2026-12-01'],
  ['日期非法: start=x end=y（应为 YYYY-MM-DD）', '日期须按 年-月-日 填写，如 2026-12-01'],
  ['end 不能早于 start', '结束日期不能早于开始日期'],
  ['阅卷失败（无作答内容 / LLM 调用失败），请稍后重试', '阅卷失败（没有作答内容，或 AI 服务暂时不可用），请稍后重试'],
  ['请求体必须是 application/json', '请求的格式不正确，请刷新页面后重试'],
]

describe('server texts that name internals, in HR words', () => {
  it.each(ROWS)('%s', (server, page) => {
    expect(hrWords(server)).toBe(page)
    // The page shows HR's words with the server's text as its details line.
    expect(refusalText({ status: 400, message: server })).toEqual({ main: page, detail: server })
  })

  it('says nothing internal in its own words', () => {
    for (const [, page] of SERVER_TEXTS) {
      expect(page).not.toMatch(/#\d|=|[A-Za-z]+_[A-Za-z]+|[a-z][A-Z]|BossAccount|Interview|device|cookie/)
    }
  })

  it('has a row above for every entry of the table', () => {
    for (const [pattern] of SERVER_TEXTS) {
      expect(ROWS.some(([server]) => pattern.test(server)), String(pattern)).toBe(true)
    }
  })

  it.each([
    ['岗位名称不能为空'],
    ['你没有权限操作该候选人'],
    ['需要角色说明'],
    ['Not Found here'],
    ['BossAccount #1 已归档了吗'],
  ])('shows any other text as it is: %o', (server) => {
    expect(hrWords(server)).toBe(null)
    expect(refusalText({ status: 400, message: server })).toEqual({ main: server, detail: '' })
  })

  it.each([[''], [null], [undefined]])('gives no words for no text: %o', (server) => {
    expect(hrWords(server)).toBe(null)
  })
})
