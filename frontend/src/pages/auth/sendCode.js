// The "send code" button's state: the call, the 60 s wait, the mock code
// that a server in SMS mock mode returns, or that it kept the code to its
// own log (mock mode without the code in the answer).
import { ref } from 'vue'
import { api } from '../../api/index.js'

export function useSendCode(error) {
  const sending = ref(false)
  const cooldown = ref(0)
  const mockCode = ref('')
  const mockInLog = ref(false)
  let timer = null

  function tick() {
    cooldown.value -= 1
    if (cooldown.value <= 0) {
      clearInterval(timer)
      timer = null
    }
  }

  async function sendCode(phone, purpose) {
    error.value = ''
    if (!phone) {
      error.value = '请输入手机号'
      return
    }
    sending.value = true
    try {
      const r = await api.post('/api/auth/send-code', { phone, purpose }, { public: true })
      mockCode.value = r.mock && r.dev_code ? r.dev_code : ''
      mockInLog.value = Boolean(r.mock) && !r.dev_code
      cooldown.value = 60
      timer = setInterval(tick, 1000)
    } catch (e) {
      error.value = e.message
    } finally {
      sending.value = false
    }
  }

  function stop() {
    if (timer) clearInterval(timer)
  }

  return { sending, cooldown, mockCode, mockInLog, sendCode, stop }
}
