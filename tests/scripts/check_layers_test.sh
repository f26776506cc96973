#!/usr/bin/env bash
# The layer check passes on the tree as it is, and fails, naming the file and the include,
# on each kind of violation planted in a copy.
set -euo pipefail
src=${1:?usage: check_layers_test.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fresh_copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/scripts"
  cp -r "$src/agents" "$work/tree/agents"
  cp "$src/scripts/check-layers" "$work/tree/scripts/"
}

fresh_copy
python3 "$work/tree/scripts/check-layers" "$work/tree" >/dev/null

# Each case: a file to append a line to (created when missing), the line, and a text the
# failure must hold.
cases=(
  'agents/common/base/error.h|#include "common/eve/suricata.h"|agents/common/base/error.h:'
  'agents/common/follow/follower.cpp|#include "common/send/client.h"|common/follow includes "common/send/client.h" from common/send'
  'agents/common/pipeline/batcher.h|#include "opnsense/state.h"|from opnsense, a higher layer'
  'agents/common/stray.h|#include "common/base/error.h"|agents/common/stray.h: lies in no layer'
  'agents/common/text/quoted.cpp|#include "common/text/missing.h"|which is not there'
  'agents/common/event/event.cpp|#include "../follow/follower.h"|by a relative path'
)
failed=0
for case in "${cases[@]}"; do
  IFS='|' read -r file line expect <<<"$case"
  fresh_copy
  echo "$line" >>"$work/tree/$file"
  if out=$(python3 "$work/tree/scripts/check-layers" "$work/tree" 2>&1); then
    echo "FAIL: planted '$line' in $file and the check passed"
    failed=1
  elif ! grep -qF -- "$expect" <<<"$out"; then
    echo "FAIL: planted '$line' in $file; expected '$expect' in:"
    echo "$out"
    failed=1
  fi
done
[ $failed -eq 0 ] && echo "check_layers_test: every planted violation fails the check"
exit $failed
