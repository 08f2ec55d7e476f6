#!/usr/bin/env bash
# The sandbox's web pages in headless Chromium (Debian's package), driven by
# web_pages.mjs with puppeteer-core; quillmast runs beside it with a key
# minted on the Settings page. Screenshots of each page go to OUT_DIR (in
# the build tree). scripts/test installs chromium, nodejs and npm, and
# puppeteer-core from package-lock.json here (npm ci; it downloads no
# browser).
# Usage: web_pages.sh QUILLMAST SANDBOX OUT_DIR
. "$(dirname "$0")/../integration/lib.sh"

QM=$(realpath "$1")
SERVER=$2
OUT_DIR=$3
need node npm git flock
CHROMIUM=$(command -v chromium || command -v chromium-browser) ||
    { echo "FAIL  chromium is not installed (scripts/test installs it)"; exit 1; }

# scripts/test installs puppeteer-core (npm ci); a run by hand installs it
# when it is missing. The two builds' runs may start together: one
# installs, the other waits.
HERE=$(cd "$(dirname "$0")" && pwd)
(
    flock 9
    [ -d "$HERE/node_modules/puppeteer-core" ] ||
        (cd "$HERE" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
) 9>"$HERE/.npm-ci.lock" || { echo "FAIL  npm ci in $HERE"; exit 1; }

start_sandbox "$SERVER" --step-ms 100

# A git working tree whose HEAD subject is markup with a bidirectional
# control: the pages must show it as text, the control escaped.
REPO=$QM_TMP/repo
git init -q "$REPO"
git -C "$REPO" -c user.name=Test -c user.email=test@example.test \
    commit -q --allow-empty -m "$(printf '<img src=x onerror=alert(1)> gnp\342\200\256.exe')"

mkdir -p "$OUT_DIR" "$QM_TMP/home"
rm -f "$OUT_DIR"/*.png
# The key reaches the script through its environment, never its arguments.
if env -i PATH="$PATH" HOME="$QM_TMP/home" QM="$QM" SANDBOX_URL="$SANDBOX_URL" ADMIN_KEY="$ADMIN_KEY" CI_KEY="$CI_KEY" \
    REPO="$REPO" OUT_DIR="$OUT_DIR" CHROMIUM="$CHROMIUM" PROFILE="$QM_TMP/profile" \
    CHROMIUM_LOG="$QM_TMP/chromium.log" QM_HOME="$QM_TMP/home" \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    node "$HERE/web_pages.mjs"; then
    pass "the browser run"
else
    fail "the browser run (chromium's log: $QM_TMP/chromium.log)"
    tail -20 "$QM_TMP/chromium.log"
fi

check "the sandbox logged no key" lacks "$(cat "$SANDBOX_LOG")" "$ADMIN_KEY"
check "  nor the ci key" lacks "$(cat "$SANDBOX_LOG")" "$CI_KEY"
finish
