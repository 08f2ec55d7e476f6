# shellcheck shell=bash disable=SC2034 # sets variables for the scripts that source it
# Shared by the completion tests: the servers a completion can meet, and the
# table of lines every shell is tried on. Each shell's script defines
# `complete_line LINE`, which completes LINE (the cursor at its end) and
# leaves the offered words, one per line, in $QM_TMP/words and anything the
# shell wrote besides them in $QM_TMP/noise; then it calls run_cases.
# Sourced by bash scripts; installs nothing (scripts/test does).

# shellcheck source=tests/integration/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../integration/lib.sh"

COMPLETIONS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../completions" && pwd)

# A sandbox that accepts connections but never answers: the kernel queues
# them while the process is stopped. It is woken before the common cleanup
# stops it, which would otherwise wait for it forever.
STOPPED_PID=""
qm_packaging_cleanup() {
    [ -n "$STOPPED_PID" ] && kill -CONT "$STOPPED_PID" 2>/dev/null
    [ -n "${TMUX_SOCKET:-}" ] && tmux -S "$TMUX_SOCKET" kill-server 2>/dev/null
    qm_cleanup
}
trap qm_packaging_cleanup EXIT

start_stopped_sandbox() {
    start_sandbox "$1" --quiet
    STOPPED_PID=$SANDBOX_PID
    STOPPED_URL=$SANDBOX_URL
    kill -STOP "$STOPPED_PID"
}

# nginx serving replies no deployment server should send, under path
# prefixes of one plain-HTTP server: /html/ answers every request with a web
# page, /odd/ with a project list holding a name with an escape character
# and one with a space. Sets ODD_URL.
start_odd_server() {
    run_nginx "$QM_TMP/odd" 1 odd_nginx_config
    ODD_URL=http://127.0.0.1:${NGINX_PORTS[0]}
}

# The http block of start_odd_server, given DIR and the port.
odd_nginx_config() {
    cat <<EOF
    access_log off;
    server {
        listen 127.0.0.1:$2;
        location /html/ {
            default_type text/html;
            return 200 "<html><body>Sign in</body></html>\n";
        }
        location /odd/ {
            default_type application/json;
            return 200 '{"data":[{"slug":"plain","id":1},{"slug":"esc\\\\u001b[31mred","id":2},{"slug":"two words","id":3}]}';
        }
    }
EOF
}

# The environment of a user whose settings are given as NAME=VALUE words,
# with a fresh HOME and nothing else of ours. Sets USER_ENV.
user_env() {
    local home="$QM_TMP/home.$RANDOM"
    mkdir -p "$home"
    USER_ENV=(HOME="$home" PATH="$QM_BIN_DIR:/usr/local/bin:/usr/bin:/bin" TERM=xterm)
    local v
    for v in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
        [ -n "${!v:-}" ] && USER_ENV+=("$v=${!v}")
    done
    USER_ENV+=("$@")
}

# offered WORD...: each word was offered. not_offered WORD...: none was.
offered() {
    local w
    for w in "$@"; do
        grep -qxF -- "$w" "$QM_TMP/words" || {
            echo "      [$w] was not offered; offered:"
            sed 's/^/        /' "$QM_TMP/words" | head -20
            return 1
        }
    done
}
not_offered() {
    local w
    for w in "$@"; do
        grep -qxF -- "$w" "$QM_TMP/words" && {
            echo "      [$w] was offered"
            return 1
        }
    done
    return 0
}
nothing_offered() {
    [ ! -s "$QM_TMP/words" ] || {
        echo "      expected nothing; offered:"
        sed 's/^/        /' "$QM_TMP/words" | head -20
        return 1
    }
}
quiet() {
    [ ! -s "$QM_TMP/noise" ] || {
        echo "      the shell showed more than the completion:"
        sed 's/^/        /' "$QM_TMP/noise" | head -20
        return 1
    }
}

# try DESCRIPTION LINE CHECK...: completes LINE as the user of USER_ENV and
# runs each CHECK (a command and its words, separated by ";;").
try() {
    local what=$1 line=$2
    shift 2
    complete_line "$line"
    local args=() ok=1
    while [ $# -gt 0 ]; do
        if [ "$1" = ";;" ]; then
            "${args[@]}" || ok=0
            args=()
        else
            args+=("$1")
        fi
        shift
    done
    [ ${#args[@]} -gt 0 ] && { "${args[@]}" || ok=0; }
    if [ "$ok" = 1 ]; then pass "$what: $line"; else fail "$what: $line"; fi
}

# The cases every shell goes through. Needs complete_line, QM_BIN_DIR and
# the sandbox binary in $1.
run_cases() {
    local sandbox=$1
    # The stopped one first: start_sandbox sets SANDBOX_* for the last one.
    start_stopped_sandbox "$sandbox"
    start_sandbox "$sandbox"
    start_odd_server
    local url=$SANDBOX_URL

    note "words, flags and options"
    user_env
    try "command words" "quillmast dep" offered deploy ";;" not_offered rollback ";;" quiet
    try "all command words" "quillmast " offered login whoami projects project release deploy \
        rollback status logs runbooks runbook whats-deployed version help
    try "global flags" "quillmast --" offered --server --api-key --json ";;" not_offered --wait
    try "deploy's options" "quillmast deploy api staging --" offered --release --wait --json \
        ";;" not_offered --follow --channel
    try "logs' option" "quillmast logs 12 --" offered --follow ";;" not_offered --wait
    try "runbook's options" "quillmast runbook api migrate-db staging -" offered -p --wait
    try "release's option" "quillmast release api --c" offered --channel

    note "the user's own names, from the sandbox"
    user_env QUILLMAST_SERVER="$url" QUILLMAST_API_KEY="$ADMIN_KEY"
    try "projects" "quillmast deploy a" offered api ";;" not_offered web ";;" quiet
    try "all projects" "quillmast project " offered api web worker
    try "environments of the project" "quillmast deploy api st" offered staging ";;" \
        not_offered production preview
    try "environments without the marker" "quillmast rollback web " \
        offered preview staging production ";;" not_offered "(prod)"
    try "runbooks of the project" "quillmast runbook api " offered migrate-db
    try "environments after the runbook" "quillmast runbook api migrate-db -p dry_run=1 " \
        offered staging production
    try "releases after --release" "quillmast deploy api staging --release " \
        offered 1.2.0 1.0.0 ";;" not_offered default
    try "global flags before the command" "quillmast --json deploy api --wait " \
        offered staging production
    try "nothing for a deployment id" "quillmast status " nothing_offered ";;" quiet
    try "nothing for a channel" "quillmast release api --channel " nothing_offered
    try "an attached value is one word" "quillmast deploy api --release=1.0.0 st" offered staging
    try "no options after --" "quillmast deploy api -- staging -" nothing_offered

    user_env
    try "server and key typed on the line" \
        "quillmast --server '$url' --api-key \"$ADMIN_KEY\" project w" offered web worker ";;" quiet
    try "server and key attached on the line" \
        "quillmast project --server='$url' --api-key=\"$ADMIN_KEY\" w" offered web worker ";;" quiet
    user_env XDG_CONFIG_HOME="$QM_TMP/xdg"
    mkdir -p "$QM_TMP/xdg/quillmast"
    printf '{\n  "server": "%s",\n  "api_key": "%s"\n}' "$url" "$ADMIN_KEY" \
        >"$QM_TMP/xdg/quillmast/config.json"
    try "server and key from the configuration file" "quillmast deploy " offered api web worker

    note "QUILLMAST_DEBUG in the user's environment never reaches quillmast"
    local shim="$QM_TMP/shim"
    mkdir -p "$shim"
    printf '#!/bin/sh\necho "${QUILLMAST_DEBUG-unset}" >>"%s/debug-seen"\nexec "%s/quillmast" "$@"\n' \
        "$shim" "$QM_BIN_DIR" >"$shim/quillmast"
    chmod +x "$shim/quillmast"
    user_env QUILLMAST_SERVER="$url" QUILLMAST_API_KEY="$ADMIN_KEY" QUILLMAST_DEBUG=1 \
        PATH="$shim:$QM_BIN_DIR:/usr/local/bin:/usr/bin:/bin"
    try "QUILLMAST_DEBUG=1: projects still offered" "quillmast deploy a" offered api ";;" quiet
    check "  and every quillmast it ran had QUILLMAST_DEBUG unset" eq "$(sort -u "$shim/debug-seen")" unset

    note "failures: nothing offered, nothing shown, no long wait"
    local before after
    before=$(wc -l <"$SANDBOX_LOG")
    user_env QUILLMAST_SERVER="$url"
    try "no key: nothing asked" "quillmast deploy " nothing_offered ";;" quiet
    try "empty key typed: nothing asked" "quillmast --api-key '' deploy " nothing_offered ";;" quiet
    after=$(wc -l <"$SANDBOX_LOG")
    check "no key: the server saw no request" eq "$after" "$before"

    user_env QUILLMAST_SERVER="$url" QUILLMAST_API_KEY=wrong-key-0123456789
    try "wrong key" "quillmast deploy a" nothing_offered ";;" quiet
    user_env QUILLMAST_SERVER="$url" QUILLMAST_API_KEY="$ADMIN_KEY"
    try "unknown project" "quillmast deploy nosuch " nothing_offered ";;" quiet
    user_env QUILLMAST_SERVER="http://127.0.0.1:1" QUILLMAST_API_KEY="$ADMIN_KEY"
    try "server refuses connections" "quillmast runbooks " nothing_offered ";;" quiet
    user_env QUILLMAST_SERVER="$ODD_URL/html" QUILLMAST_API_KEY="$ADMIN_KEY"
    try "a web page instead of JSON" "quillmast project " nothing_offered ";;" quiet
    user_env QUILLMAST_SERVER="$ODD_URL/odd" QUILLMAST_API_KEY="$ADMIN_KEY"
    try "odd names are left out" "quillmast project " offered plain ";;" not_offered two ";;" \
        no_escape_offered ";;" quiet

    user_env QUILLMAST_SERVER="$STOPPED_URL" QUILLMAST_API_KEY="$ADMIN_KEY"
    local t0 t1
    t0=$(date +%s%N)
    try "server that never answers" "quillmast deploy a" nothing_offered ";;" quiet
    t1=$(date +%s%N)
    # The limit is 2 s per question; a loaded machine may add some.
    check "server that never answers: given up within the limit" \
        test $(((t1 - t0) / 1000000)) -lt 6000
}

no_escape_offered() {
    if grep -q $'\x1b' "$QM_TMP/words"; then
        echo "      an escape character was offered"
        return 1
    fi
}

# A new private tmux server (socket in $QM_TMP) with one window running the
# command given, in the environment USER_ENV; the one before is stopped,
# and the last one on exit. Each has a socket of its own, so a new server
# never meets one that is still going away.
TMUX_COUNT=0
tmux_start() {
    [ -n "${TMUX_SOCKET:-}" ] && tmux -S "$TMUX_SOCKET" kill-server 2>/dev/null
    TMUX_COUNT=$((TMUX_COUNT + 1))
    TMUX_SOCKET="$QM_TMP/tmux.$TMUX_COUNT.sock"
    env -i "${USER_ENV[@]}" tmux -S "$TMUX_SOCKET" -f /dev/null new-session -d -x 150 -y 40 "$@"
}
tmux_keys() { tmux -S "$TMUX_SOCKET" send-keys "$@"; }
tmux_screen() { tmux -S "$TMUX_SOCKET" capture-pane -p 2>/dev/null | sed -e 's/[[:space:]]*$//' -e '/^$/d'; }

# tmux_wait_for TEXT [TENTHS]: waits until the screen shows TEXT (a fixed
# string) on some line.
tmux_wait_for() {
    local text=$1 tries=${2:-100}
    while [ "$tries" -gt 0 ]; do
        tmux_screen | grep -qF -- "$text" && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    echo "      the screen never showed [$text]; it shows:"
    tmux_screen | sed 's/^/        /'
    return 1
}
