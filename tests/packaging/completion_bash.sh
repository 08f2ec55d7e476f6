#!/usr/bin/env bash
# bash completion (completions/quillmast.bash) against the sandbox: the
# function that `complete -p quillmast` names is driven through a COMP_LINE /
# COMP_WORDS harness for every case of lib.sh, then a user types
# "quillmast dep<Tab> a<Tab> st<Tab>" in an interactive bash in tmux.
# Usage: completion_bash.sh QUILLMAST SANDBOX
. "$(dirname "$0")/lib.sh"
QM=$1
QM_BIN_DIR=$(cd "$(dirname "$QM")" && pwd)
need bash tmux nginx timeout

# The harness: splits the line into COMP_WORDS as bash does (white space,
# and the word-break characters = and : as words of their own), calls the
# registered function and prints COMPREPLY.
cat >"$QM_TMP/harness.bash" <<'HARNESS'
source "$1"
registered=$(complete -p quillmast) || exit 3
fn=${registered#*-F }
fn=${fn%% *}
COMP_LINE=$2
COMP_POINT=${#COMP_LINE}
COMP_WORDS=()
for w in $COMP_LINE; do
    while [[ $w =~ ^([^=:]*)([=:])(.*)$ ]]; do
        [[ -n ${BASH_REMATCH[1]} ]] && COMP_WORDS+=("${BASH_REMATCH[1]}")
        COMP_WORDS+=("${BASH_REMATCH[2]}")
        w=${BASH_REMATCH[3]}
    done
    [[ -n $w ]] && COMP_WORDS+=("$w")
done
[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
"$fn" quillmast "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
(( ${#COMPREPLY[@]} )) && printf '%s\n' "${COMPREPLY[@]}"
exit 0
HARNESS

complete_line() {
    env -i "${USER_ENV[@]}" bash --norc --noprofile "$QM_TMP/harness.bash" \
        "$COMPLETIONS/quillmast.bash" "$1" >"$QM_TMP/words" 2>"$QM_TMP/noise" </dev/null
}

run_cases "$2"

note "a user in an interactive bash"
user_env QUILLMAST_SERVER="$SANDBOX_URL" QUILLMAST_API_KEY="$ADMIN_KEY"
printf 'PS1="$ "\nsource %q\n' "$COMPLETIONS/quillmast.bash" >"$QM_TMP/bashrc"
tmux_start bash --rcfile "$QM_TMP/bashrc" --noprofile -i
check "the prompt appears" tmux_wait_for '$'
tmux_keys 'quillmast dep' Tab
tmux_keys 'a' Tab
tmux_keys 'st' Tab
check "dep<Tab> a<Tab> st<Tab> gives: quillmast deploy api staging" \
    tmux_wait_for '$ quillmast deploy api staging'
# Wrong key: Tab changes nothing and nothing is printed.
tmux_keys C-u
user_env
tmux_keys 'export QUILLMAST_API_KEY=wrong-key-0123456789 QUILLMAST_SERVER=x; clear' Enter
sleep 0.3
tmux_keys "quillmast --server $SANDBOX_URL deploy a" Tab Tab
tmux_keys '#end'
check "a wrong key completes nothing and shows nothing" \
    tmux_wait_for "\$ quillmast --server $SANDBOX_URL deploy a#end"
check "a wrong key: the screen holds only the line" eq "$(tmux_screen | wc -l)" 1

finish
