#!/bin/sh
# Runs a program of the Windows build under Wine, in a prefix of the build's
# own: created on first use, then shared by every test, parallel ones too.
#
#   wine-run.sh PREFIX PROGRAM [ARGUMENT...]   run PROGRAM (stdin: /dev/null, or
#                                              the file ZUVI_WINE_STDIN names)
#   wine-run.sh PREFIX --init                  create the prefix, start its server
#   wine-run.sh PREFIX --shutdown              end the prefix's server now
#
# A program that ends with a non-zero code leaves its evidence: the exit code
# as Windows reports it, Wine's error lines of the run and whether the
# program's main was reached, printed after its output and kept in
# PREFIX.runs/PROGRAM.PID/. A run that passes prints only its own output and
# leaves nothing behind. The whole exit code comes from PREFIX.launch.exe
# (cmake/wine_launch.cpp, built with the tests); without it, only the low
# byte that Wine hands to Linux is known.
#
# ZUVI_WINE, ZUVI_WINESERVER and ZUVI_WINEDEBUG override the defaults.
set -eu

wine=${ZUVI_WINE:-/usr/lib/wine/wine64}
wineserver=${ZUVI_WINESERVER:-/usr/lib/wine/wineserver}

if [ $# -lt 2 ]; then
    echo "usage: $0 PREFIX PROGRAM [ARGUMENT...] | PREFIX --init | PREFIX --shutdown" >&2
    exit 2
fi
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
shift

export WINEPREFIX="$prefix"
export WINEARCH=win64
# Wine's errors only: a DLL the loader could not map, a failed start. They
# go to the program's stderr, from which the run takes them apart.
export WINEDEBUG="${ZUVI_WINEDEBUG:--all,err+all}"
# No Mono or Gecko installer, and no window: nothing may wait for a user.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

# .zuvi-prefix marks a directory this script may wipe (an interrupted
# creation); .zuvi-ready marks a finished one.
init_prefix() {
    [ -f "$prefix/.zuvi-ready" ] && return 0
    exec 9>"$prefix.lock"
    flock 9
    if [ ! -f "$prefix/.zuvi-ready" ]; then
        if [ -n "$(ls -A "$prefix")" ]; then
            if [ ! -f "$prefix/.zuvi-prefix" ]; then
                echo "wine-run.sh: $prefix is not empty and not a prefix of ours" >&2
                exit 2
            fi
            "$wineserver" -k 2>/dev/null || true
            find "$prefix" -mindepth 1 -delete
        fi
        touch "$prefix/.zuvi-prefix"
        started=$(date +%s)
        log="$prefix.init.log"
        # A crashing test prints its backtrace instead of opening a dialog.
        # The registry is on disk once the server is gone.
        if ! { "$wine" wineboot -i &&
            "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD \
                /d 0 /f &&
            "$wineserver" -w; } </dev/null >"$log" 2>&1; then
            cat "$log" >&2
            echo "wine-run.sh: could not create $prefix (log: $log)" >&2
            exit 1
        fi
        touch "$prefix/.zuvi-ready"
        echo "wine-run.sh: created $prefix in $(($(date +%s) - started)) s" >&2
    fi
    flock -u 9
    exec 9>&-
}

# Z: is the prefix's drive for the whole Linux file system.
windows_path() {
    case "$1" in
    /*) printf 'Z:%s' "$1" | tr / '\\' ;;
    *) windows_path "$(pwd)/$1" ;;
    esac
}

# Lines of Wine's own on a program's stderr: debug lines of its err class
# ("0024:err:module:import_dll ...", with pid or time in front when asked
# for) and the loader's messages ("wine: ...").
wine_line='^(([0-9a-f]+|[0-9]+\.[0-9]+):)+err:|^wine: '

# Exit codes a test program may die with, and their names.
known_statuses='0xC0000005 STATUS_ACCESS_VIOLATION
0xC000001D STATUS_ILLEGAL_INSTRUCTION
0xC0000017 STATUS_NO_MEMORY
0xC000007B STATUS_INVALID_IMAGE_FORMAT
0xC0000094 STATUS_INTEGER_DIVIDE_BY_ZERO
0xC00000FD STATUS_STACK_OVERFLOW
0xC0000135 STATUS_DLL_NOT_FOUND: an imported DLL is missing
0xC0000139 STATUS_ENTRYPOINT_NOT_FOUND: an imported function is missing
0xC0000142 STATUS_DLL_INIT_FAILED: a DLL initialisation failed
0xC0000374 STATUS_HEAP_CORRUPTION
0xC0000409 STATUS_STACK_BUFFER_OVERRUN: a fast fail
0x80000003 STATUS_BREAKPOINT
0xC000013A STATUS_CONTROL_C_EXIT'

status_name() {
    printf '%s\n' "$known_statuses" | sed -n "s/^$1 //p"
}

# The evidence of a run that failed, on stderr.
report_failure() {
    program=$1
    status=$2
    name=$(basename "$program")
    code=$(cat "$run/exit-code" 2>/dev/null || true)
    case "$code" in
    0x*)
        known=$(status_name "$code")
        echo "wine-run.sh: $name ended with exit code $code${known:+ ($known)}" >&2
        ;;
    *)
        echo "wine-run.sh: $name ended with Wine's exit status $status, the low byte of its" \
             "code; the whole code is unknown (${code:-the launcher reported none})" >&2
        printf '%s\n' "$known_statuses" | while read -r known known_name; do
            if [ $((known & 255)) -eq "$status" ]; then
                echo "wine-run.sh: $status is the low byte of $known ($known_name)" >&2
            fi
        done
        ;;
    esac
    if [ -f "$run/main" ]; then
        echo "wine-run.sh: main was reached" >&2
    elif grep -qa ZUVI_WINE_MAIN_MARK "$program" 2>/dev/null; then
        echo "wine-run.sh: main was never reached" >&2
    else
        echo "wine-run.sh: whether main was reached is not known ($name does not mark it)" >&2
    fi
    if [ -s "$run/wine-errors" ]; then
        echo "wine-run.sh: Wine's error lines of the run ($run/wine-errors):" >&2
        sed 's/^/    /' "$run/wine-errors" >&2
        report_missing_but_there "$program"
    else
        echo "wine-run.sh: Wine printed no error line in the run" >&2
    fi
}

# A system DLL that the loader says it did not find, although the prefix
# holds it: nothing of the build is missing, so the failure is Wine's. (A DLL
# of the build's may be "not found" for its own missing imports.)
report_missing_but_there() {
    sed -n 's/.*err:module:import_dll Library \([^ ]*\) (which is needed by .*) not found.*/\1/p' \
        "$run/wine-errors" | sort -u | while read -r dll; do
        found=$(find "$prefix/drive_c/windows/system32" -maxdepth 1 -iname "$dll" | head -n 1)
        if [ -n "$found" ]; then
            echo "wine-run.sh: $dll is in the prefix ($found), yet Wine's loader did not" \
                 "find it: a failure of Wine's, not of the build" >&2
        fi
    done
}

# Runs PROGRAM through the launcher (which learns its whole exit code) with
# its stderr in a file: Wine's lines are taken apart from it and the rest is
# passed on. A file, not a pipe: a system process that the program starts
# would hold a pipe open long after the program ended.
run_program() {
    program=$1
    shift
    name=$(basename "$program" .exe)
    run="$prefix.runs/$name.$$"
    rm -rf "$run"
    mkdir -p "$run"
    launcher="$prefix.launch.exe"
    export ZUVI_WINE_MAIN_MARK="$(windows_path "$run/main")"
    export ZUVI_WINE_EXIT_FILE="$(windows_path "$run/exit-code")"
    # A file of ours by its Windows path; anything else (cmd.exe) as given.
    target=$program
    [ ! -f "$program" ] || target=$(windows_path "$program")
    status=0
    if [ -f "$launcher" ]; then
        "$wine" "$launcher" "$target" "$@" <"${ZUVI_WINE_STDIN:-/dev/null}" 2>"$run/stderr" ||
            status=$?
    else
        echo "launcher $launcher not built" >"$run/exit-code"
        "$wine" "$program" "$@" <"${ZUVI_WINE_STDIN:-/dev/null}" 2>"$run/stderr" || status=$?
    fi
    grep -Ev "$wine_line" "$run/stderr" >&2 || true
    grep -E "$wine_line" "$run/stderr" >"$run/wine-errors" || true
    if [ "$status" -eq 0 ]; then
        rm -rf "$run"
        exit 0
    fi
    report_failure "$program" "$status"
    exit "$status"
}

case "$1" in
--init)
    init_prefix
    # The evidence of the last test run's failures goes with it.
    rm -rf "$prefix.runs"
    # A test whose output is a pipe ends only when every process holding the
    # pipe does, and Wine's server and system processes inherit it from the
    # first program that starts them: 2.5 s per program instead of 0.05 s.
    # So start them here, away from any pipe, and keep them up between
    # programs; they go by themselves 30 s after the last one if nothing
    # calls --shutdown.
    "$wineserver" -p30 </dev/null >/dev/null 2>&1 || true
    "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1
    ;;
--shutdown)
    "$wineserver" -k 2>/dev/null || true
    if ! timeout 30 "$wineserver" -w; then
        echo "wine-run.sh: wineserver of $prefix did not end" >&2
        exit 1
    fi
    ;;
*)
    init_prefix
    # A caller that reads the program's Linux pid (the benchmark's idle row)
    # needs Wine in this very process, as the program's first.
    if [ -n "${ZUVI_BENCH_UNIX_PID:-}" ]; then
        exec "$wine" "$@" <"${ZUVI_WINE_STDIN:-/dev/null}"
    fi
    run_program "$@"
    ;;
esac
