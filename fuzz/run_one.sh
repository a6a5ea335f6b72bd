#!/usr/bin/env bash
# Fuzzes one libFuzzer target for a bounded time.
# Usage: run_one.sh BINARY SECONDS WORKDIR INPUT_DIR...
# New inputs go to WORKDIR/corpus, a crashing input to WORKDIR/crash-<hash> (and the run fails).
# The input directories (seed corpus, regressions) are only read. fuzz/<name>.dict, if there
# is one, is the dictionary of fuzz_<name>.
set -euo pipefail
binary=$1 seconds=$2 work=$3
shift 3
mkdir -p "$work/corpus"
# A target's dictionary, when it has one: fuzz/<name>.dict for fuzz_<name>.
dict=$(dirname "$0")/$(basename "$binary" | sed 's/^fuzz_//').dict
dictArg=()
[ -f "$dict" ] && dictArg=(-dict="$dict")
status=0
"$binary" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 "${dictArg[@]}" \
  -artifact_prefix="$work/" "$work/corpus" "$@" || status=$?
if [ "$status" -ne 0 ]; then
  echo "$(basename "$binary"): failed; crashing inputs:" >&2
  ls "$work"/crash-* "$work"/timeout-* "$work"/leak-* "$work"/oom-* 2>/dev/null >&2 || true
fi
exit "$status"
