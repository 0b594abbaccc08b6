#!/usr/bin/env bash
# Runs a fuzz target for a bounded time on a fresh corpus grown from the seeds.
# Any crash or sanitizer report fails the run; the input that caused it stays in the work folder.
set -euo pipefail
fuzzer="$1"; seeds="$2"; work="$3"; seconds="$4"
rm -rf "$work/corpus" "$work/seeds"
mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"
"$seeds" "$work/seeds"
exec "$fuzzer" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$work/seeds"
