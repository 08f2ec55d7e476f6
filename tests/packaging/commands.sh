#!/usr/bin/env bash
# Every command of the command table (src/cli/command_table.cpp) has an
# entry under COMMANDS in the man page, and every command word is offered
# by each shell's completion: a new command that misses one of them fails
# here, with the place it misses.
# usage: commands.sh SOURCE_DIR
. "$(dirname "$0")/../integration/lib.sh"
SRC=$(realpath "$1")

# The first text of each row of the table: {"word", ...} or {.word = "word", ...}.
table=$(sed -n 's/^ *{ *\(\.word *= *\)\{0,1\}"\([^"]*\)".*/\2/p' "$SRC/src/cli/command_table.cpp")
# The words that start the entries under COMMANDS: "*help*, *-h*, *--help*".
man=$(awk '/^# / { on = ($0 == "# COMMANDS") } on && /^\*/' "$SRC/doc/quillmast.1.scd" |
    sed 's/ _.*//; s/ \[.*//' | tr ',' '\n' | sed -n 's/^ *\*\([^*]*\)\*$/\1/p')
# What each completion offers after "quillmast ": bash's word list, zsh's
# cmds array ('word:summary'), fish's table of words and summaries.
bash_words=$(sed -n 's/^_quillmast_commands="\(.*\)"$/\1/p' "$SRC/completions/quillmast.bash" | tr ' ' '\n')
zsh_words=$(awk '/^ *cmds=\($/ { on = 1; next } on && /^ *\)$/ { exit } on' "$SRC/completions/_quillmast" |
    sed -n "s/^ *[\"']\([a-z][a-z-]*\):.*/\1/p")
fish_words=$(awk 'prev ~ /^ *if test -z "\$cmd"$/ && /^ *printf / { on = 1 } on && /^ *return$/ { exit }
                  on { print } { prev = $0 }' "$SRC/completions/quillmast.fish" |
    sed -n "s/^ *\([a-z][a-z-]*\) [\"'].*/\1/p")

# listed WORD LIST PLACE: WORD is a line of LIST.
listed() { grep -qx -- "$1" <<<"$2" || { echo "      [$1] is missing from $3"; return 1; }; }

note "the command table"
check "the table has commands" test "$(wc -l <<<"$table")" -ge 10
for word in $table; do
    check "$word: an entry under COMMANDS in the man page" listed "$word" "$man" doc/quillmast.1.scd
    case $word in -*) continue ;; esac
    check "$word: bash completes it" listed "$word" "$bash_words" completions/quillmast.bash
    check "$word: zsh completes it" listed "$word" "$zsh_words" completions/_quillmast
    check "$word: fish completes it" listed "$word" "$fish_words" completions/quillmast.fish
done
finish
