#!/usr/bin/env bash
# Builds the release and windows presets and runs the benchmarks: natively
# zuvi_bench (Google Benchmark), then the DLL under Wine with zuvi_timing.
# Each figure is printed beside its floor from the same run, as a ratio
# against its target, with whether it is within. A run with no extra
# arguments also writes both tables into README.md's Performance section,
# so the README always shows a whole run. Extra arguments go to zuvi_bench
# (Google Benchmark's options, e.g. --benchmark_filter=ca_pmt); then the
# Wine run and the README are left out. A missed target is reported, not a
# failure: the script fails only when nothing could be run.
# ZUVI_BENCH_BUSY=1 keeps every CPU busy meanwhile (one spinning process per
# CPU, ended with the script), as a shared CI machine may be: the rows taken
# in rounds are to hold then too.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh || exit 1

spinners=()
stop_spinners() {
    [ ${#spinners[@]} -eq 0 ] || kill "${spinners[@]}" 2>/dev/null
    spinners=()
}
trap stop_spinners EXIT
busy=""
if [ "${ZUVI_BENCH_BUSY:-0}" = 1 ]; then
    for _ in $(seq "$(nproc)"); do
        sh -c 'while :; do :; done' &
        spinners+=($!)
    done
    busy=", with one spinning process per CPU beside whatever else ran"
    echo "bench: ${#spinners[@]} spinning processes started"
fi

log_dir=build/bench-logs
mkdir -p "$log_dir"

# Builds one preset, or failing that the given target alone (something else
# in the tree may be broken; the benchmarks need only the plug-in, the
# platform library, the kit and themselves).
build() {
    local preset=$1 target=$2
    if ! cmake --preset "$preset" >"$log_dir/$preset-configure.log" 2>&1; then
        tail -n 40 "$log_dir/$preset-configure.log"
        echo "bench: $preset: configure failed"
        return 1
    fi
    if ! cmake --build --preset "$preset" -j 4 >"$log_dir/$preset-build.log" 2>&1; then
        grep -E "FAILED|error" "$log_dir/$preset-build.log" | head -n 20
        echo "bench: $preset: the full build failed (see $log_dir/$preset-build.log);" \
             "building $target alone"
        if ! cmake --build --preset "$preset" -j 4 --target "$target" \
            >"$log_dir/$preset-build-$target.log" 2>&1; then
            tail -n 40 "$log_dir/$preset-build-$target.log"
            echo "bench: $preset: build failed"
            return 1
        fi
    fi
}

load() { cut -d' ' -f1-3 /proc/loadavg; }

build release zuvi_bench || exit 1
native_md=$PWD/$log_dir/native.md
wine_md=$PWD/$log_dir/wine.md
rm -f "$native_md" "$wine_md"
load_before=$(load)
echo "=== native (load average $load_before)"
# Repetitions in random order, so that a drift of the machine touches a
# figure and its floor alike; the table takes the medians. The benchmarks
# that take their rows in rounds run once and hold the rounds themselves.
if ! (cd build/release/bin && ZUVI_BENCH_MARKDOWN=$native_md ./zuvi_bench \
    --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
    --benchmark_report_aggregates_only=true "$@"); then
    echo "bench: zuvi_bench failed"
    exit 1
fi
[ $# -eq 0 ] || exit 0

wine_ran=0
if build windows zuvi_timing; then
    echo "=== the DLL under Wine (load average $(load))"
    # The idle row reads the process's CPU time from /proc by its Linux pid:
    # Wine runs in the process that execs it, so the pid is this shell's.
    if sh -c 'export ZUVI_BENCH_UNIX_PID=$$; exec sh cmake/wine-run.sh "$@"' sh \
        build/windows/wineprefix build/windows/bin/zuvi_timing.exe --markdown "Z:$wine_md"; then
        wine_ran=1
    else
        echo "bench: zuvi_timing failed"
    fi
    sh cmake/wine-run.sh build/windows/wineprefix --shutdown >/dev/null 2>&1 || true
fi
load_after=$(load)
stop_spinners

# The README's Performance table: this run's own output.
section=$log_dir/performance.md
{
    echo "<!-- bench:begin (written by scripts/bench.sh from its run; do not edit) -->"
    echo "The latest run: $(nproc) CPUs$busy, load average $load_before before and" \
         "$load_after after (1, 5 and 15 minutes), $(date -u +%Y-%m-%d)."
    echo
    cat "$native_md"
    if [ "$wine_ran" -eq 1 ]; then
        echo
        cat "$wine_md"
    fi
    echo "<!-- bench:end -->"
} >"$section"
if grep -q "<!-- bench:begin" README.md && grep -q "<!-- bench:end -->" README.md; then
    awk -v file="$section" '
        /<!-- bench:begin/ { while ((getline line < file) > 0) print line; skip = 1; next }
        /<!-- bench:end -->/ { skip = 0; next }
        !skip { print }
    ' README.md >"$log_dir/README.md.new" && mv "$log_dir/README.md.new" README.md
    echo "bench: README.md's Performance section now shows this run"
fi
[ "$wine_ran" -eq 1 ] || exit 1
