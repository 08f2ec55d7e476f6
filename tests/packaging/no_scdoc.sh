#!/usr/bin/env bash
# Without scdoc there are no man pages, and a package must not ship without
# them: configuring the project then stops with a message saying what is
# missing and how to get it.
# Usage: no_scdoc.sh SOURCE_DIR
. "$(dirname "$0")/../integration/lib.sh"
need cmake

cmake -S "$1" -B "$QM_TMP/build" -DQM_SCDOC="$QM_TMP/nowhere/scdoc" -DQM_TESTS=OFF \
    -DQM_SERVER=OFF >"$QM_TMP/out" 2>"$QM_TMP/err"
RC=$?
ERR=$(tr -s ' \n' '  ' <"$QM_TMP/err")
check "configuring fails" test "$RC" -ne 0
check "the message names scdoc" contains "$ERR" "scdoc was not found"
check "the message says how to install it" contains "$ERR" "apt-get install scdoc"
check "no build files were written" test ! -e "$QM_TMP/build/Makefile" -a ! -e "$QM_TMP/build/build.ninja"
finish
