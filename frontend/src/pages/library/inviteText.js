// The interview invitation as the mail carries it, for candidates without
// a mail address: HR sends it by chat by hand (the system sends no chat
// invitations).

const PLACEHOLDERS = ['相关', '未明确', '—']

export function knownPosition(p) {
  const t = String(p ?? '').trim()
  return !!t && !PLACEHOLDERS.includes(t)
}

// person: {name, position}; form: {time_text, mode, location, contact_name,
// phone, note}; contact: the invite dialog's contact block.
export function inviteText(person, form, contact = {}) {
  const name = String(person.name ?? '').trim()
  const online = form.mode === 'online'
  const location = String(form.location ?? '').trim()
  const note = String(form.note ?? '').trim()
  const lines = [
    `${name || '您'}您好：`,
    '',
    knownPosition(person.position)
      ? `感谢您投递我们的“${String(person.position).trim()}”岗位，我们对您的经历很感兴趣，诚邀您参加面试。`
      : '感谢您的投递，我们对您的经历很感兴趣，诚邀您参加面试。',
    '',
    `面试时间：${String(form.time_text ?? '').trim() || '【待商定】'}`,
    `面试方式：${online ? '线上面试' : '现场面试'}`,
    online ? `会议链接：${location || '稍后发送'}` : `地址：${location || '稍后告知'}`,
    '',
    `微信名：${contact.wechat_name ?? ''}`,
    `微信号：${contact.wechat_id ?? ''}`,
    `联系人：${String(form.contact_name ?? '').trim() || contact.contact_name || ''}`,
    `手机：${String(form.phone ?? '').trim() || contact.phone || ''}`,
  ]
  if (note) lines.push('', note)
  lines.push('', '烦请确认是否方便参加，期待您的回复，谢谢！', '', `——${contact.wechat_name ?? ''}`)
  return lines.join('\n')
}
