#!/usr/bin/env bash
# Checks the manual page: it formats without warnings, and it documents every key of
# the sample configuration. Exits 77 (skipped) when groff is not installed.
# Usage: man_page_test.sh SOURCE_DIR
set -euo pipefail

src=${1:?usage: man_page_test.sh SOURCE_DIR}
page=$src/packaging/opnsense-agent.8
sample=$src/packaging/agent.json.sample

if ! command -v groff >/dev/null 2>&1; then
  echo "groff not installed: skipped"
  exit 77
fi

failures=0

warnings=$(groff -mdoc -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "FAIL: groff warns:" >&2
  echo "$warnings" >&2
  failures=$((failures + 1))
fi

keys=$(sed -n 's/^ *"\([a-z_]*\)":.*/\1/p' "$sample")
[ "$(echo "$keys" | wc -l)" -eq 16 ] || {
  echo "FAIL: the sample holds $(echo "$keys" | wc -l) keys, want 16" >&2
  failures=$((failures + 1))
}
for key in $keys; do
  grep -q "^\.It Cm $key " "$page" || {
    echo "FAIL: $key is not documented under CONFIGURATION" >&2
    failures=$((failures + 1))
  }
done

[ "$failures" -eq 0 ] || exit 1
echo "man page: all checks passed"
