#!/bin/sh
# Runs a program of the Windows build under Wine, in a prefix of the build's
# own: created on first use, then shared by every test, parallel ones too.
#
#   wine-run.sh PREFIX PROGRAM [ARGUMENT...]   run PROGRAM (stdin: /dev/null, or
#                                              the file ZUVI_WINE_STDIN names)
#   wine-run.sh PREFIX --init                  create the prefix, start its server
#   wine-run.sh PREFIX --shutdown              end the prefix's server now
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
export WINEDEBUG="${ZUVI_WINEDEBUG:--all}"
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

case "$1" in
--init)
    init_prefix
    # A test whose stderr is a pipe ends only when every process holding the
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
    exec "$wine" "$@" <"${ZUVI_WINE_STDIN:-/dev/null}"
    ;;
esac
