import { describe, it, expect } from 'vitest'
import { inviteText, knownPosition } from '../src/pages/library/inviteText.js'

const contact = { wechat_name: '星河招聘', wechat_id: 'xinghe_hr', contact_name: '李经理', phone: '13800000000' }

describe('the invitation text sent by hand', () => {
  it('reads like the invitation mail', () => {
    const text = inviteText(
      { name: '王五', position: '产品经理' },
      { time_text: '12月15日(周二) 09:00', mode: 'offline', location: '南京市鼓楼区', note: ' 请带作品集 ' },
      contact
    )
    expect(text).toBe(
      [
        '王五您好：',
        '',
        '感谢您投递我们的“产品经理”岗位，我们对您的经历很感兴趣，诚邀您参加面试。',
        '',
        '面试时间：12月15日(周二) 09:00',
        '面试方式：现场面试',
        '地址：南京市鼓楼区',
        '',
        '微信名：星河招聘',
        '微信号：xinghe_hr',
        '联系人：李经理',
        '手机：13800000000',
        '',
        '请带作品集',
        '',
        '烦请确认是否方便参加，期待您的回复，谢谢！',
        '',
        '——星河招聘',
      ].join('\n')
    )
  })

  it('leaves open what is not known yet', () => {
    const text = inviteText({ name: '', position: '未明确' }, { mode: 'online', contact_name: '赵六' }, contact)
    expect(text.startsWith('您您好：\n\n感谢您的投递，')).toBe(true)
    expect(text).toContain('面试时间：【待商定】\n面试方式：线上面试\n会议链接：稍后发送')
    expect(text).toContain('联系人：赵六\n手机：13800000000\n\n烦请确认')
  })

  it.each([
    ['产品经理', true],
    [' 相关 ', false],
    ['未明确', false],
    ['—', false],
    ['', false],
    [null, false],
  ])('position %j is known: %s', (p, known) => {
    expect(knownPosition(p)).toBe(known)
  })
})
