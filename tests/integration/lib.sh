# shellcheck shell=bash disable=SC2034 # sets variables for the scripts that source it
# Shared pieces of the integration and packaging scripts: a private temp
# dir, processes that are always stopped on exit, checks, and running
# quillmast with a clean environment; the servers they start (the sandbox,
# nginx, tinyproxy) come from tests/support/servers.sh.
# Sourced by bash scripts; never installs anything.

set -u
set -o pipefail

QM_FAILS=0
QM_PIDS=()
QM_TMP=$(mktemp -d "${TMPDIR:-/tmp}/qm-it.XXXXXX")

qm_cleanup() {
    local pid
    for pid in "${QM_PIDS[@]}"; do
        kill "$pid" 2>/dev/null
    done
    for pid in "${QM_PIDS[@]}"; do
        wait "$pid" 2>/dev/null
    done
    if [ "$QM_FAILS" -ne 0 ] || [ -n "${QM_KEEP_TMP:-}" ]; then
        echo "(files kept in $QM_TMP)"
    else
        rm -rf "$QM_TMP"
    fi
}
trap qm_cleanup EXIT
trap 'echo "interrupted"; exit 130' INT TERM

# shellcheck source=tests/support/servers.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/servers.sh"

note() { printf '\n== %s\n' "$*"; }
pass() { printf 'ok    %s\n' "$*"; }
fail() { printf 'FAIL  %s\n' "$*"; QM_FAILS=$((QM_FAILS + 1)); }

# check DESCRIPTION COMMAND...: runs the command, counts a failure if it fails.
check() {
    local what=$1
    shift
    if "$@"; then pass "$what"; else fail "$what"; fi
}

# Assertions usable with check.
eq() { [ "$1" = "$2" ] || { echo "      expected [$2]"; echo "      got      [$1]"; return 1; }; }
contains() {
    case "$1" in
    *"$2"*) return 0 ;;
    *) echo "      [$2] not found in:"; printf '%s\n' "$1" | sed 's/^/        /' | head -20; return 1 ;;
    esac
}
lacks() {
    case "$1" in
    *"$2"*) echo "      [$2] unexpectedly found in:"; printf '%s\n' "$1" | sed 's/^/        /' | head -20; return 1 ;;
    *) return 0 ;;
    esac
}

# matches TEXT REGEX: some line of TEXT matches the extended regex. A
# here-string, not a pipe: grep -q leaves at the first match, and with
# pipefail the writer's SIGPIPE would make a match count as a failure.
matches() {
    grep -Eq -- "$2" <<<"$1" && return 0
    echo "      no line matches [$2] in:"
    printf '%s\n' "$1" | sed 's/^/        /' | head -60
    return 1
}

finish() {
    if [ "$QM_FAILS" -eq 0 ]; then
        echo
        echo "all checks passed"
        exit 0
    fi
    echo
    echo "$QM_FAILS check(s) failed"
    exit 1
}

# need PROGRAM...: stops the script with a clear message when one is missing.
need() {
    local p
    for p in "$@"; do
        command -v "$p" >/dev/null 2>&1 || { echo "FAIL  $p is not installed (scripts/test installs it)"; exit 1; }
    done
}

# qm ARGS...: runs quillmast ($QM) with a throwaway HOME and only the
# environment named in QM_ENV (an array of NAME=VALUE); leaves the results
# in OUT, ERR and RC.
QM_ENV=()
qm() {
    local home="$QM_TMP/home"
    mkdir -p "$home"
    local pass_env=()
    local v
    for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
        [ -n "${!v:-}" ] && pass_env+=("$v=${!v}")
    done
    env -i PATH="$PATH" HOME="$home" "${pass_env[@]}" "${QM_ENV[@]}" \
        "$QM" "$@" >"$QM_TMP/out" 2>"$QM_TMP/err" </dev/null
    RC=$?
    OUT=$(cat "$QM_TMP/out")
    ERR=$(cat "$QM_TMP/err")
}

# debug_pair ARGS...: runs qm ARGS with QUILLMAST_DEBUG unset and set to 1
# and checks that stdout, the exit status and every stderr line but the
# "debug: " ones are the same, and that no debug line holds the key. Leaves
# the debug lines in DBG (and the set run's results in OUT, ERR, RC).
debug_pair() {
    local saved=("${QM_ENV[@]}")
    qm "$@"
    local out0=$OUT err0=$ERR rc0=$RC
    QM_ENV=("${saved[@]}" QUILLMAST_DEBUG=1)
    qm "$@"
    QM_ENV=("${saved[@]}")
    DBG=$(printf '%s\n' "$ERR" | grep '^debug: ')
    check "  QUILLMAST_DEBUG=1 leaves stdout and the exit status ($rc0) as they were" eq "$RC $OUT" "$rc0 $out0"
    check "  and every other stderr line" eq "$(printf '%s\n' "$ERR" | grep -v '^debug: ')" "$err0"
    check "  and writes debug lines" test -n "$DBG"
    check "  none of which holds the key" lacks "$DBG" "$ADMIN_KEY"
}
