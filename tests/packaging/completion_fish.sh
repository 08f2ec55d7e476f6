#!/usr/bin/env bash
# fish completion (completions/quillmast.fish, found through
# fish_complete_path) against the sandbox, through fish's own entry point
# `complete -C LINE`, for every case of lib.sh.
# Usage: completion_fish.sh QUILLMAST SANDBOX
. "$(dirname "$0")/lib.sh"
QM=$1
QM_BIN_DIR=$(cd "$(dirname "$QM")" && pwd)
need fish nginx timeout

complete_line() {
    env -i "${USER_ENV[@]}" fish --no-config -c \
        'set fish_complete_path $argv[1] $fish_complete_path; complete -C $argv[2]' \
        "$COMPLETIONS" "$1" 2>"$QM_TMP/noise" </dev/null | cut -f1 >"$QM_TMP/words"
}

run_cases "$2"
finish
