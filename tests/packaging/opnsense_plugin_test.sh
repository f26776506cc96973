#!/usr/bin/env bash
# Runs opnsense_plugin_test.py with a python3 that has Jinja2: the one on the path, or
# Debian's, where scripts/install-deps puts python3-jinja2.
# Usage: opnsense_plugin_test.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for python in python3 /usr/bin/python3; do
  if command -v "$python" >/dev/null 2>&1 && "$python" -c 'import jinja2' 2>/dev/null; then
    PYTHONDONTWRITEBYTECODE=1 exec "$python" "$here/opnsense_plugin_test.py" "$@"
  fi
done
echo "FAIL: no python3 with Jinja2 (scripts/install-deps installs python3-jinja2)" >&2
exit 1
