#!/usr/bin/env bash
# Runs the tests of one GoogleTest program that match a filter, and fails when
# the filter matches none: a renamed suite must not turn a run into a pass of
# zero tests.
# Usage: scripts/gtest_filtered.sh <test program> <gtest filter>
set -euo pipefail
program="$1"
filter="$2"
count=$("$program" --gtest_list_tests "--gtest_filter=$filter" | grep -c '^  ' || true)
if [[ "$count" -eq 0 ]]; then
  echo "[gtest_filtered] no test of $program matches $filter" >&2
  exit 1
fi
echo "[gtest_filtered] $(basename "$program"): $count tests match $filter"
exec "$program" --gtest_brief=1 "--gtest_filter=$filter"
