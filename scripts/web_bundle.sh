#!/usr/bin/env bash
# Builds the HR web application's bundle (frontend/ -> webapp/static/_app/)
# when it is out of date: `npm ci` when node_modules is missing or older than
# the lock file, `npm run build` when a file under frontend/ (its unit tests
# aside) is newer than the bundle. Quick when nothing changed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
src="$root/frontend"
out="$root/webapp/static/_app"
stamp="$out/index.html"

need_install=0
[[ -f "$src/node_modules/.package-lock.json" ]] || need_install=1
if [[ $need_install -eq 0 && "$src/package-lock.json" -nt "$src/node_modules/.package-lock.json" ]]; then
  need_install=1
fi
need_build=$need_install
if [[ $need_build -eq 0 ]]; then
  if [[ ! -f "$stamp" ]]; then
    need_build=1
  elif [[ -n "$(find "$src" \( -path "$src/node_modules" -o -path "$src/tests" \) -prune -o \
                 -newer "$stamp" -type f -print -quit)" ]]; then
    need_build=1
  fi
fi
[[ $need_build -eq 1 ]] || exit 0

if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "[web] node and npm are needed to build the web application: run 'make deps'" \
       "(on Debian 12: apt-get install nodejs npm)" >&2
  exit 1
fi
version="$(node --version)"
IFS=. read -r major minor _ <<<"${version#v}"
if (( major < 18 || (major == 18 && minor < 18) )); then
  echo "[web] Node.js $version is too old: the web application's build needs Node.js 18.18 or newer" \
       "(Debian 12's nodejs package is 18.20)" >&2
  exit 1
fi

cd "$src"
if [[ $need_install -eq 1 ]]; then
  echo "[web] npm ci (first build: needs the npm registry)"
  npm ci --no-audit --no-fund --loglevel=error
fi
echo "[web] building the web application bundle"
npm run build --silent -- --logLevel warn
# The stamp is index.html: make it newer than every source read.
touch "$stamp"
