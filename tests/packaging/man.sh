#!/usr/bin/env bash
# The man pages as built: no lint warnings from mandoc or groff, every
# section a reader looks for, and every command word, option and variable
# of the programs' own usage texts (taken from the built binaries, not from
# a copy) documented.
# Usage: man.sh QUILLMAST MAN_DIR [SANDBOX]
. "$(dirname "$0")/../integration/lib.sh"
QM=$1
MAN_DIR=$2
SANDBOX=${3:-}
need mandoc groff

# The page as a reader sees it, without bold and underline overstrikes.
rendered() { MANWIDTH=200 mandoc -Tascii -Owidth=200 "$1" | sed 's/.\x08//g'; }
# The words that begin the entries of one section (the lines that an
# indented block follows), without font escapes.
entries() {
    awk -v s="$2" '/^\.SH /{ on = ($0 == ".SH " s) } on && /^\.RS/ { print prev } { prev = $0 }' "$1" |
        sed -e 's/\\f[BIRP]//g' -e 's/\\&//g' -e 's/\\-/-/g'
}
# has_word TEXT WORD: WORD stands in TEXT as a whole word.
has_word() {
    grep -qE -- "(^|[^A-Za-z0-9_-])$(printf '%s' "$2" | sed 's/[.[\*^$]/\\&/g')([^A-Za-z0-9_-]|$)" <<<"$1" || {
        echo "      [$2] is not in the page"
        return 1
    }
}

lint() {
    local page=$1 out
    out=$(mandoc -Tlint -W warning "$page" 2>&1)
    check "$(basename "$page"): mandoc -Tlint has no warnings" eq "$out" ""
    out=$(groff -k -ww -z -Tutf8 -man "$page" 2>&1)
    check "$(basename "$page"): groff -ww has no warnings" eq "$out" ""
    # man in a C locale (a fresh system has no other) renders for ASCII.
    out=$(LC_ALL=C groff -k -ww -z -Tascii -man "$page" 2>&1)
    check "$(basename "$page"): groff -ww has no warnings for an ASCII terminal" eq "$out" ""
    local text section
    text=$(rendered "$page")
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
        check "$(basename "$page"): section $section" grep -qx "$section" <<<"$text"
    done
}

note "quillmast(1)"
PAGE=$MAN_DIR/quillmast.1
lint "$PAGE"
TEXT=$(rendered "$PAGE")
check "quillmast(1): section COMMANDS" grep -qx COMMANDS <<<"$TEXT"
USAGE=$("$QM" help)
COMMANDS=$(entries "$PAGE" COMMANDS | awk '{ sub(/,$/, "", $1); print $1 }')
# Each line of the usage text that describes a command starts with two
# spaces and the command word.
words=$(sed -n 's/^  \([a-z][a-z-]*\).*/\1/p' <<<"$USAGE")
check "the usage text lists commands" test "$(wc -l <<<"$words")" -ge 10
for w in $words; do
    check "command '$w' has an entry under COMMANDS" grep -qx -- "$w" <<<"$COMMANDS"
done
# Every option the usage text shows (global flags and each command's own).
for opt in $(grep -oE -- '(^|[ [])-{1,2}[a-z][a-z-]*' <<<"$USAGE" | tr -d ' ['| sort -u); do
    check "option $opt is in the page" has_word "$TEXT" "$opt"
done
ENVIRONMENT=$(entries "$PAGE" ENVIRONMENT)
for v in $(grep -oE '[A-Z][A-Z0-9]*_[A-Z0-9_]+' <<<"$USAGE" | sort -u) XDG_CONFIG_HOME HOME HTTP_PROXY \
    HTTPS_PROXY NO_PROXY http_proxy https_proxy no_proxy SSL_CERT_FILE SSL_CERT_DIR; do
    check "variable $v has an entry under ENVIRONMENT" has_word "$ENVIRONMENT" "$v"
done
for code in 0 1 2 3; do
    check "exit status $code is explained" grep -qx -- "$code" <<<"$(entries "$PAGE" "EXIT STATUS")"
done
check "the version in the page is the program's" \
    grep -qF -- "$("$QM" version)" <<<"$TEXT"

if [ -n "$SANDBOX" ]; then
    note "quillmast-sandbox(1)"
    PAGE=$MAN_DIR/quillmast-sandbox.1
    lint "$PAGE"
    TEXT=$(rendered "$PAGE")
    OPTIONS=$(entries "$PAGE" OPTIONS)
    SUSAGE=$("$SANDBOX" --help)
    for opt in $(grep -oE -- '(^|[ ,])--?[a-z][a-z-]*' <<<"$SUSAGE" | tr -d ' ,' | sort -u); do
        check "sandbox option $opt has an entry under OPTIONS" has_word "$OPTIONS" "$opt"
    done
    # shellcheck disable=SC2013 # the names are words
    for v in $(grep -oE '[A-Z][A-Z0-9]*_[A-Z0-9_]+' <<<"$SUSAGE" | sort -u); do
        check "sandbox variable $v is in the page" has_word "$TEXT" "$v"
    done
fi

finish
