#!/usr/bin/env bash
# Routers (webapp/routers) and runners (src/agent_service, src/site_pipeline,
# src/scheduler, src/browser) read and write tables through the HR
# repository (src/domains/hr/repository) or the auth layer, never through
# `storage::` themselves. The files that still do are listed in
# storage_users.allowed; a file that starts to use `storage::` fails this
# check, and so does a listed file that no longer uses it (take it off the
# list: the list only shrinks).
#
#   bash tests/layout/storage_users.sh <source root>
set -euo pipefail
root="${1:?source root}"
cd "$root"
list=tests/layout/storage_users.allowed
[[ -f "$list" ]] || { echo "missing $list"; exit 1; }

# `storage::` anywhere, and the ways to name it without that text. Object
# storage (`storage::object_storage::`, resume files) is not the table layer
# and does not count.
pattern='(?<![A-Za-z_])storage::(?!object_storage::)|namespace\s+[A-Za-z_]+\s*=\s*(korvana::)?storage\b(?!::object_storage)|using\s+namespace\s+(korvana::)?storage\b(?!::object_storage)'
users=$(grep -rlP --include='*.cpp' --include='*.hpp' "$pattern" \
          webapp/routers src/agent_service src/site_pipeline src/scheduler src/browser | LC_ALL=C sort)
allowed=$(grep -vE '^[[:space:]]*(#|$)' "$list" | LC_ALL=C sort)

fail=0
new=$(LC_ALL=C comm -23 <(printf '%s\n' "$users") <(printf '%s\n' "$allowed") | grep -v '^$' || true)
if [[ -n "$new" ]]; then
  echo "These files use storage:: directly; read and write through the repository instead:"
  printf '  %s\n' $new
  fail=1
fi
gone=$(LC_ALL=C comm -13 <(printf '%s\n' "$users") <(printf '%s\n' "$allowed") | grep -v '^$' || true)
if [[ -n "$gone" ]]; then
  echo "These files no longer use storage::; remove them from $list:"
  printf '  %s\n' $gone
  fail=1
fi
if [[ $fail -eq 0 ]]; then
  echo "storage:: users: $(printf '%s\n' "$allowed" | grep -c . || true) listed, none new"
fi
exit $fail
