#!/usr/bin/env bash
# Runs the cloud server (DEPLOY_MODE=remote) on this machine for a trial,
# beside a desktop client on 8765: its own HOME (so its config.env is not the
# client's ~/.ai-korvana/config.env) and its own data root, both under the
# build folder.
#   usage: scripts/run_server.sh <build folder> [port]
set -euo pipefail
out="$(cd "${1:?build folder}" && pwd)"
port="${2:-8780}"
home="$out/server-home"
data="$out/server-data"
conf_dir="$home/.ai-korvana"
conf="$conf_dir/config.env"
mkdir -p "$conf_dir" "$data"
chmod 700 "$conf_dir"
touch "$conf"
chmod 600 "$conf"

has_key() { grep -qE "^[[:space:]]*(export[[:space:]]+)?$1=" "$conf"; }
# Written once and kept: tokens stay valid across restarts, and stored
# secrets stay readable (there is no key rotation).
if ! has_key JWT_SECRET; then
  secret="$(head -c 48 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')"
  printf 'JWT_SECRET=%s\n' "$secret" >> "$conf"
fi
if ! has_key APP_MASTER_KEY; then
  printf 'APP_MASTER_KEY=%s\n' "$(head -c 32 /dev/urandom | base64 -w0)" >> "$conf"
fi

# Without an SMS provider verification codes are mocked: each code is printed
# in the server's log, in this terminal. SMS_MOCK_SHOW_CODE is left to the
# operator: it puts the code on the sign-in page of a browser on this machine,
# and so also of anyone reaching the server through a proxy here that adds no
# forwarded header.
if [[ -z "${SMS_MOCK:-}" ]] && ! has_key SMS_MOCK && [[ -z "${SMS_ACCESS_KEY_ID:-}" ]] && ! has_key SMS_ACCESS_KEY_ID; then
  export SMS_MOCK=true
fi
mock_note="验证码：短信未配置（SMS_MOCK=true），点「获取验证码」后验证码打印在本窗口的服务器日志里。
               设 SMS_MOCK_SHOW_CODE=true 会把验证码显示在本机浏览器的登录/注册页上；
               经本机不加转发头的代理（如 nginx）访问的任何人也会看到它。"
if [[ "${SMS_MOCK:-}" != "true" ]]; then
  mock_note="验证码：按 $conf 里的短信设置发送。"
fi

echo
echo "AI Korvana cloud server (trial)"
echo "  open:        http://127.0.0.1:$port/app   (register a company, then sign in)"
echo "  $mock_note"
echo "  settings:    $conf"
echo "  data:        $data"
echo

export HOME="$home"
export USER_DATA_ROOT="$data"
export DEPLOY_MODE=remote
export WEB_HOST="${WEB_HOST:-127.0.0.1}"
export WEB_PORT="$port"
export TUNNEL_ENABLED="${TUNNEL_ENABLED:-false}"
# The banner's address of the web application: this trial server's own.
export CLOUD_WEB_URL="${CLOUD_WEB_URL:-http://127.0.0.1:$port/app}"
exec "$out/ai-korvana"
