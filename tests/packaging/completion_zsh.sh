#!/usr/bin/env bash
# zsh completion (completions/_quillmast, found through fpath by compinit)
# against the sandbox: for every case of lib.sh a fresh interactive zsh in
# tmux gets the line and one Tab; a key bound to a small widget then records
# the command line, so the test knows when the completion has finished. What
# was offered is what Tab put on the line plus the words zsh listed below it.
# Usage: completion_zsh.sh QUILLMAST SANDBOX
. "$(dirname "$0")/lib.sh"
QM=$1
QM_BIN_DIR=$(cd "$(dirname "$QM")" && pwd)
need zsh tmux nginx timeout

mkdir -p "$QM_TMP/zdot"
cat >"$QM_TMP/zdot/.zshrc" <<ZSHRC
fpath=($COMPLETIONS \$fpath)
autoload -Uz compinit && compinit -u -d $QM_TMP/zcompdump
PS1='%% '
# List the matches also when Tab inserts their common prefix.
unsetopt list_ambiguous
qm-done() { print -r -- "\$BUFFER" >| $QM_TMP/buffer }
zle -N qm-done
bindkey '^Xq' qm-done
ZSHRC

complete_line() {
    local line=$1
    rm -f "$QM_TMP/buffer"
    : >"$QM_TMP/words"
    : >"$QM_TMP/noise"
    USER_ENV+=(ZDOTDIR="$QM_TMP/zdot")
    tmux_start zsh -i
    tmux_wait_for '%' >/dev/null || { echo "zsh did not start" >"$QM_TMP/noise"; return; }
    tmux_keys -l "$line"
    tmux_keys Tab C-x q
    local tries=100
    while [ ! -s "$QM_TMP/buffer" ] && [ "$tries" -gt 0 ]; do
        sleep 0.1
        tries=$((tries - 1))
    done
    local buffer
    buffer=$(cat "$QM_TMP/buffer" 2>/dev/null)
    buffer=${buffer%% }
    # A word put on the line by Tab.
    if [ "$buffer" != "${line%% }" ]; then
        printf '%s\n' "${buffer##* }" >>"$QM_TMP/words"
    fi
    # The listing below the line: "word -- description" lines, or columns
    # of words. Anything that looks like a message is noise.
    tmux_screen | tail -n +2 | while IFS= read -r l; do
        # shellcheck disable=SC2086 # the last case: one word a line
        case $l in
        *error* | *usage:* | *"not found"* | *quillmast:*) printf '%s\n' "$l" >>"$QM_TMP/noise" ;;
        *" -- "*) printf '%s\n' "${l%% *}" >>"$QM_TMP/words" ;;
        *) printf '%s\n' $l >>"$QM_TMP/words" ;;
        esac
    done
}

run_cases "$2"
finish
