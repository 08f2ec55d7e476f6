#!/usr/bin/env bash
# The README's first command: scripts/demo's tour, run with the programs of
# this build, must start the sandbox, show a queued deploy, a waited deploy
# that succeeds and one that fails with exit code 1, and end with status 0.
# usage: demo.sh SOURCE_DIR BUILD_DIR
. "$(dirname "$0")/lib.sh"
need git

OUT=$(bash "$1/scripts/demo" --built "$2" </dev/null 2>&1)
RC=$?
printf '%s\n' "$OUT" | sed 's/^/      demo: /'
check "the demo ends with status 0" eq "$RC" 0
check "the sandbox started" lacks "$OUT" "the sandbox did not start"
check "a deploy is queued" matches "$OUT" '^deployment #[0-9]+ queued: api [0-9.]+ → staging$'
check "the waited deploy succeeds" matches "$OUT" '^deployment #[0-9]+: succeeded$'
check "the doomed deploy fails" matches "$OUT" '^✗ deployment #[0-9]+ failed$'
check "and exits with code 1" contains "$OUT" "(exit code 1)"
finish
