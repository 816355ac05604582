#!/usr/bin/env bash
# Builds the libFuzzer targets with the `fuzz` preset and runs each for a
# bounded time inside build/fuzz on the seeds it writes itself from the test
# kit (`FUZZER -write_seeds=DIR`). Fails on any finding: a crash, a
# sanitizer report, a violated check, a time-out or running out of memory.
#
#   fuzz/run.sh [SECONDS]     SECONDS per target, default 30
set -euo pipefail

seconds="${1:-30}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: $0 [SECONDS]" >&2
    exit 2
fi

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# target:max_len
targets=(
    "ca_pmt_fuzzer:5000"
    "mmi_poll_fuzzer:8192"
    "host_calls_fuzzer:4096"
    "stream_intake_fuzzer:262144"
    "recording_fuzzer:65536"
)

cmake --preset fuzz
# Only the fuzzers: each compiles the sources it needs itself.
cmake --build --preset fuzz --target "${targets[@]%%:*}"

status=0
for entry in "${targets[@]}"; do
    IFS=: read -r target maxlen <<<"$entry"
    work="build/fuzz/run/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    if ! "build/fuzz/bin/$target" -write_seeds="$work/corpus" 2>"$work/seeds.log"; then
        cat "$work/seeds.log" >&2
        echo "== $target: its seeds could not be written" >&2
        status=1
        continue
    fi
    echo "== $target: ${seconds}s on $(ls "$work/corpus" | wc -l) seeds"
    found=0
    if ! "build/fuzz/bin/$target" -max_total_time="$seconds" -max_len="$maxlen" \
        -len_control=0 -timeout=10 -rss_limit_mb=2048 -use_value_profile=1 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1; then
        found=1
    fi
    if [ -n "$(ls -A "$work/artifacts")" ]; then
        found=1
    fi
    if [ "$found" -ne 0 ]; then
        status=1
        tail -n 60 "$work/log" >&2
        echo "== $target: FINDING; reproducer(s) in $work/artifacts:" >&2
        ls -l "$work/artifacts" >&2
    else
        grep -E '^(Done|stat::number_of_executed_units)' "$work/log" || true
        echo "== $target: no finding"
    fi
done
exit "$status"
