#!/usr/bin/env bash
# Builds the release preset and runs the benchmarks. Each figure is printed
# beside its floor from the same run, as a ratio against its target, with
# whether it is within. Extra arguments go to the benchmark program (Google
# Benchmark's options, e.g. --benchmark_filter=ca_pmt). A missed target is
# reported, not a failure: the script fails only when nothing could be run.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh || exit 1

log_dir=build/bench-logs
mkdir -p "$log_dir"
if ! cmake --preset release >"$log_dir/configure.log" 2>&1; then
    tail -n 40 "$log_dir/configure.log"
    echo "bench: configure failed"
    exit 1
fi
if ! cmake --build --preset release >"$log_dir/build.log" 2>&1; then
    # Something else in the tree may be broken; the benchmarks need only the
    # plug-in, the platform library, the kit and themselves.
    grep -E "FAILED|error" "$log_dir/build.log" | head -n 20
    echo "bench: the full release build failed (see $log_dir/build.log);" \
         "building the benchmarks alone"
    if ! cmake --build --preset release --target zuvi_bench >"$log_dir/build-bench.log" 2>&1; then
        tail -n 40 "$log_dir/build-bench.log"
        echo "bench: build failed"
        exit 1
    fi
fi

# Repetitions in random order, so that a drift of the machine touches a
# figure and its floor alike; the table takes the medians.
(cd build/release/bin && ./zuvi_bench --benchmark_repetitions=3 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true "$@")
