#!/usr/bin/env bash
# Runs every test: native (plain, AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer), the Windows build under Wine (the MSVC-ABI host and the
# reproducibility check among them), the release package, and the fuzzers
# for a bounded time. Installs what is missing first. Ends with one line
# "N passed, M failed" over all ctest runs.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
passed=0
failed=0
status=0
log_dir=build/test-logs
mkdir -p "$log_dir"

run_preset() {
    local preset=$1
    echo "=== $preset: configure and build"
    if ! cmake --preset "$preset" >"$log_dir/$preset-configure.log" 2>&1 ||
       ! cmake --build --preset "$preset" -j "$jobs" >"$log_dir/$preset-build.log" 2>&1; then
        tail -n 40 "$log_dir/$preset-configure.log" "$log_dir/$preset-build.log" 2>/dev/null
        echo "=== $preset: BUILD FAILED"
        failed=$((failed + 1))
        status=1
        return
    fi
    echo "=== $preset: ctest"
    ctest --preset "$preset" -j "$jobs" 2>&1 | tee "$log_dir/$preset-ctest.log"
    local summary
    summary=$(grep -E "tests passed, [0-9]+ tests failed out of [0-9]+" "$log_dir/$preset-ctest.log" | tail -n 1)
    if [ -z "$summary" ]; then
        failed=$((failed + 1))
        status=1
        return
    fi
    local total bad
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$summary")
    bad=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$summary")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    [ "$bad" -eq 0 ] || status=1
}

for preset in debug asan tsan windows; do
    run_preset "$preset"
done

# The release package holds the very DLL the Windows tests loaded.
echo "=== package"
if [ -f build/windows/bin/Corvanta.zUVI ] &&
   tested=$(sha256sum build/windows/bin/Corvanta.zUVI | cut -d' ' -f1) &&
   ./scripts/package.sh >"$log_dir/package.log" 2>&1 &&
   grep -q "Corvanta.zUVI $tested " "$log_dir/package.log"; then
    cat "$log_dir/package.log"
    passed=$((passed + 1))
else
    cat "$log_dir/package.log" 2>/dev/null
    echo "=== package: FAILED"
    failed=$((failed + 1))
    status=1
fi

echo "=== fuzz"
if [ -x fuzz/run.sh ]; then
    if fuzz/run.sh "${ZUVI_FUZZ_SECONDS:-30}"; then
        passed=$((passed + 1))
    else
        echo "=== fuzz: FINDINGS OR FAILURE"
        failed=$((failed + 1))
        status=1
    fi
fi

echo "$passed passed, $failed failed"
exit $status
