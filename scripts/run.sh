#!/usr/bin/env bash
# The main job: the host simulator loads the built plug-in on the simulated
# card with its module, feeds it the sample transport stream, and shows the
# capability records, the CA PMT the module receives, a walk through the
# module's menus, LNB power and a repeated DiSEqC message. No input is read.
#
# Builds only what it runs, in the debug preset: the build directory that
# scripts/test.sh also uses (so a second run builds nothing) and the preset
# that needs nothing beyond the test dependencies. When the windows preset
# has been configured (scripts/test.sh does), the same command then runs with
# bdaext-host.exe and the DLL under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc 2>/dev/null || echo 2)
args=(--ts tools/sample/sample.ts --mmi "1,0,3,1234,0,close"
      --diseqc "E0 10 38 F0" --repeat 3 --delay 100 --lnb-power on)
mkdir -p build
log=build/run-build.log

# Quiet when it works, the log's end when it does not.
quietly() {
    if ! "$@" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "run.sh: '$*' failed (log: $log)" >&2
        exit 1
    fi
}

echo "=== building bdaext-host (debug preset)"
quietly cmake --preset debug
quietly cmake --build --preset debug -j "$jobs" --target bdaext-host corvanta_plugin

echo "=== bdaext-host ${args[*]}"
build/debug/bin/bdaext-host "${args[@]}" </dev/null

if [ -f build/windows/CMakeCache.txt ]; then
    echo "=== the same under Wine: bdaext-host.exe and the Windows DLL"
    quietly cmake --build --preset windows -j "$jobs" --target bdaext-host corvanta_plugin
    sh cmake/wine-run.sh build/windows/wineprefix build/windows/bin/bdaext-host.exe \
        --ts "Z:$PWD/tools/sample/sample.ts" "${args[@]:2}"
else
    echo "=== (the Windows build is run too once scripts/test.sh has configured it)"
fi
