#!/usr/bin/env bash
# The Debian packages CPack makes from this build: their names and versions
# (the program's own version line), their files in the places dpkg, man and
# the shells look, and a Depends that covers every shared library the
# client loads, the ones it opens with dlopen included.
# Usage: deb.sh BUILD_DIR QUILLMAST [SANDBOX]
. "$(dirname "$0")/../integration/lib.sh"
BUILD=$1
QM=$2
SANDBOX=${3:-}
need cpack dpkg-deb dpkg

VERSION=$("$QM" version | awk '{ print $2 }')
ARCH=$(dpkg --print-architecture)
OUT=$QM_TMP/packages
if ! (cd "$BUILD" && cpack -G DEB -B "$OUT") >"$QM_TMP/cpack.log" 2>&1; then
    fail "cpack made the packages"
    tail -30 "$QM_TMP/cpack.log"
    finish
fi
CLIENT=$OUT/quillmast_${VERSION}_${ARCH}.deb
SERVER=$OUT/quillmast-sandbox_${VERSION}_${ARCH}.deb
check "quillmast_${VERSION}_${ARCH}.deb was made" test -f "$CLIENT"
[ -n "$SANDBOX" ] && check "quillmast-sandbox_${VERSION}_${ARCH}.deb was made" test -f "$SERVER"
check "no other package was made" eq "$(find "$OUT" -maxdepth 1 -name '*.deb' | wc -l)" \
    "$([ -n "$SANDBOX" ] && echo 2 || echo 1)"
[ -f "$CLIENT" ] || finish

field() { dpkg-deb -f "$1" "$2"; }
# The package names in a Depends field, without versions and alternatives.
# shellcheck disable=SC2020 # both separators become line ends
dep_names() { field "$1" Depends | tr ',|' '\n\n' | sed -e 's/(.*//' -e 's/[[:space:]]//g' -e '/^$/d'; }

note "quillmast"
check "Package" eq "$(field "$CLIENT" Package)" quillmast
check "Version is the program's" eq "$(field "$CLIENT" Version)" "$VERSION"
check "Architecture" eq "$(field "$CLIENT" Architecture)" "$ARCH"
check "Depends names libcurl4, which the client opens at run time" \
    contains ", $(field "$CLIENT" Depends)," ", libcurl4 (>= 7.85.0),"
check "Depends names libjq1, which --jq opens at run time" \
    contains ", $(field "$CLIENT" Depends)," ", libjq1 (>= 1.6),"
check "Description has a summary and a long text" test "$(field "$CLIENT" Description | wc -l)" -gt 2
# Every shared library named in the binary (linked, or opened with dlopen)
# must come from a package that Depends names.
DEPS=$(dep_names "$CLIENT")
for so in $(strings -a "$QM" | grep -E '^lib[A-Za-z0-9_+.-]*\.so(\.[0-9]+)+$' | sort -u); do
    pkgs=$(dpkg -S "*/$so" 2>/dev/null | cut -d: -f1 | tr ',' '\n' | sed 's/[[:space:]]//g' | sort -u)
    if [ -z "$pkgs" ]; then
        fail "$so: no installed package holds it"
        continue
    fi
    found=""
    for p in $pkgs; do grep -qxF -- "$p" <<<"$DEPS" && found=$p; done
    if [ -n "$found" ]; then pass "$so is covered by Depends ($found)"; else
        # shellcheck disable=SC2086,SC2116 # the names on one line
        fail "$so (package $(echo $pkgs)) is missing from Depends: $(field "$CLIENT" Depends)"
    fi
done

FILES=$(dpkg-deb -c "$CLIENT" | awk '{ print $6 }')
for f in ./usr/bin/quillmast ./usr/share/man/man1/quillmast.1.gz \
    ./usr/share/bash-completion/completions/quillmast \
    ./usr/share/zsh/vendor-completions/_quillmast \
    ./usr/share/fish/vendor_completions.d/quillmast.fish; do
    check "holds $f" grep -qxF -- "$f" <<<"$FILES"
done
check "holds nothing of the sandbox" lacks "$FILES" sandbox
dpkg-deb -x "$CLIENT" "$QM_TMP/root"
check "the packaged binary runs" eq "$("$QM_TMP/root/usr/bin/quillmast" version)" "quillmast $VERSION"
check "the packaged man page is the built one" \
    eq "$(zcat "$QM_TMP/root/usr/share/man/man1/quillmast.1.gz" | md5sum)" \
    "$(md5sum <"$BUILD/man/quillmast.1")"

if [ -n "$SANDBOX" ] && [ -f "$SERVER" ]; then
    note "quillmast-sandbox"
    check "Package" eq "$(field "$SERVER" Package)" quillmast-sandbox
    check "Version" eq "$(field "$SERVER" Version)" "$VERSION"
    check "Depends names SQLite (from the linked libraries)" grep -qx libsqlite3-0 <<<"$(dep_names "$SERVER")"
    FILES=$(dpkg-deb -c "$SERVER" | awk '{ print $6 }')
    for f in ./usr/bin/quillmast-sandbox ./usr/share/man/man1/quillmast-sandbox.1.gz; do
        check "holds $f" grep -qxF -- "$f" <<<"$FILES"
    done
    check "holds nothing of the client" eq "$(grep -c 'bin/quillmast$\|completion' <<<"$FILES")" 0
fi

finish
