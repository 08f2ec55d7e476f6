#!/usr/bin/env bash
# The sandbox defending itself, over real sockets: header limits, lengths
# that disagree, body limits after the chunked and gzip codings, bodiless
# POSTs, idle and trickling clients that must not lock a probe out, the
# connection cap, replies nobody reads, and a full disk (in a tmpfs of its
# own, in a private mount namespace).
# Every wait is bounded, and generously: the machines are shared.
# usage: sandbox_limits.sh QUILLMAST_SANDBOX_BINARY [SANDBOX_LOAD_BINARY]
. "$(dirname "$0")/lib.sh"
SANDBOX=$(realpath "$1")
LOAD=${2:+$(realpath "$2")}
need curl gzip

start_sandbox "$SANDBOX" --step-ms 100
U=$SANDBOX_URL
AUTH="Authorization: Bearer $ADMIN_KEY"

# raw REQUEST: sends REQUEST (printf format) on a connection of its own and
# reads the reply until the server closes or 10 s pass; leaves REPLY and
# CLOSED (yes when the server closed the connection). With RAW_ONE_WRITE
# set, the request goes out in one write (printf writes in pieces).
raw() {
    REPLY=""
    CLOSED=no
    local fd line
    exec {fd}<>"/dev/tcp/127.0.0.1/$SANDBOX_PORT" || return 1
    # shellcheck disable=SC2059 # the bytes are given with printf escapes
    if [ -n "${RAW_ONE_WRITE:-}" ]; then
        printf "$1" >"$QM_TMP/one-write"
        cat "$QM_TMP/one-write" 1>&"$fd" 2>/dev/null
    else
        printf "$1" 1>&"$fd" 2>/dev/null
    fi
    while true; do
        if IFS= read -r -t 10 line <&"$fd"; then
            REPLY+="$line"$'\n'
        else
            # End of input (not a time-out) leaves a status of 1.
            [ $? -eq 1 ] && { [ -n "$line" ] && REPLY+="$line"; CLOSED=yes; }
            break
        fi
    done
    exec {fd}<&-
}
status_of() { printf '%s' "$1" | head -1 | cut -d' ' -f2; }

note "header limits and conflicting lengths: a JSON error, and the connection closed"
headers=""
for i in $(seq 150); do headers+="X-Filler-$i: y\r\n"; done
raw "GET /api/v1/whoami HTTP/1.1\r\nHost: h\r\n${headers}\r\n"
check "150 header fields -> 431" eq "$(status_of "$REPLY") $CLOSED" "431 yes"
check "  with an error text" contains "$REPLY" '"error":"too many header fields (at most 100)"'
raw "GET /api/v1/whoami HTTP/1.1\r\nHost: h\r\nX-Big: $(head -c 20000 /dev/zero | tr '\0' a)\r\n\r\n"
check "a 20 KB header field -> 431" eq "$(status_of "$REPLY") $CLOSED" "431 yes"
post="POST /api/v1/deployments HTTP/1.1\r\nHost: h\r\n$AUTH\r\n"
raw "${post}Content-Length: 3\r\nContent-Length: 40\r\n\r\n{}\r\n"
check "two different Content-Lengths -> 400, closed" eq "$(status_of "$REPLY") $CLOSED" "400 yes"
check "  with an error text" contains "$REPLY" '"error":"conflicting Content-Length headers"'
raw "${post}Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"
check "Content-Length with chunked -> 400, closed" eq "$(status_of "$REPLY") $CLOSED" "400 yes"
check "  with an error text" contains "$REPLY" 'both Content-Length and Transfer-Encoding'
# A smuggled second request after the refused one must not be answered.
raw "${post}Content-Length: 0\r\nContent-Length: 44\r\n\r\nGET /api/v1/whoami HTTP/1.1\r\n$AUTH\r\n\r\n"
check "nothing after a refused head is read as a request" eq "$(printf '%s' "$REPLY" | grep -c '^HTTP/1.1')" 1

note "framing doubts: refused at once, the connection closed, the pipelined request never answered"
next="GET /api/v1/whoami HTTP/1.1\r\nHost: h\r\n$AUTH\r\n\r\n"
chunked="${post}Transfer-Encoding: chunked\r\n\r\n"
framing_case() {  # NAME STATUS ERROR REQUEST
    raw "$4$next"
    check "$1 -> $2, closed" eq "$(status_of "$REPLY") $CLOSED" "$2 yes"
    check "  with an error text" contains "$REPLY" "\"error\":\"$3"
    check "  and nothing after it answered" eq "$(printf '%s' "$REPLY" | grep -c '^HTTP/1.1')" 1
}
framing_case "an empty Content-Length after a valid one" 400 "invalid Content-Length" \
    "${post}Content-Length: 3\r\nContent-Length: \r\n\r\n{} "
framing_case "a bare CR in a chunk-size line" 400 "malformed chunked body: a bare CR" \
    "${chunked}2;a\rb\r\n{}\r\n0\r\n\r\n"
framing_case "a bare CR in a trailer" 400 "malformed chunked body: a bare CR" \
    "${chunked}2\r\n{}\r\n0\r\nX-T: 1\rGET /smug HTTP/1.1\r\n\r\n"
framing_case "a malformed trailer field" 400 "malformed chunked body trailer: malformed header field" \
    "${chunked}2\r\n{}\r\n0\r\nno field here\r\n\r\n"
RAW_ONE_WRITE=1 framing_case "a 9000-byte request line in one write" 414 "request line longer than 8192 bytes" \
    "GET /healthz?q=$(head -c 9000 /dev/zero | tr '\0' a) HTTP/1.1\r\nHost: h\r\n\r\n"
framing_case "an HTTP/1.1 request without Host" 400 "missing Host header" "GET /api/v1/whoami HTTP/1.1\r\n$AUTH\r\n\r\n"
framing_case "two Host fields" 400 "more than one Host header" "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"
framing_case "Host: a b" 400 "invalid Host header" "GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n"

# Bytes after a chunk's data that never end its line: refused at the first
# one, not held until the body's deadline.
exec {fd}<>"/dev/tcp/127.0.0.1/$SANDBOX_PORT"
# shellcheck disable=SC2059 # the bytes are given with printf escapes
printf "${chunked}1\r\na" 1>&"$fd"
head -c 1000000 /dev/zero | tr '\0' A 1>&"$fd" 2>/dev/null
IFS= read -r -t 5 line <&"$fd"
exec {fd}<&-
check "an unended chunk is refused at once" contains "$line" "400 Bad Request"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$U/healthz")
check "  and a probe is answered" eq "$code" 200
hwm=$(awk '/VmRSS/ { print $2 }' "/proc/$SANDBOX_PID/status")
check "  with the sandbox's memory small (${hwm} kB)" test "$hwm" -lt 100000

note "body limits apply after decoding"
head -c 2000000 /dev/zero | tr '\0' ' ' >"$QM_TMP/big"
code=$(curl -s -o "$QM_TMP/body" -w '%{http_code}' --max-time 30 -H "$AUTH" -H 'Content-Type: application/json' \
    -H 'Transfer-Encoding: chunked' --data-binary @"$QM_TMP/big" "$U/api/v1/deployments")
check "a 2 MB chunked body -> 413" eq "$code $(grep -c 'request body too large' "$QM_TMP/body")" "413 1"
head -c 300000000 /dev/zero | gzip -c >"$QM_TMP/bomb.gz"
code=$(curl -s -o "$QM_TMP/body" -w '%{http_code}' --max-time 60 -H "$AUTH" -H 'Content-Type: application/json' \
    -H 'Content-Encoding: gzip' --data-binary @"$QM_TMP/bomb.gz" "$U/api/v1/deployments")
check "$(stat -c %s "$QM_TMP/bomb.gz") bytes of gzip inflating to 300 MB -> 413" \
    eq "$code $(grep -c 'too large once decompressed' "$QM_TMP/body")" "413 1"
hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$SANDBOX_PID/status")
check "  and the sandbox's memory stayed small (peak ${hwm} kB)" test "$hwm" -lt 200000
printf '{"environment_id":"1","release_id":"4"}' | gzip -c >"$QM_TMP/small.gz"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 -H "$AUTH" -H 'Content-Encoding: gzip' \
    --data-binary @"$QM_TMP/small.gz" "$U/api/v1/deployments")
check "a gzip body within the limit is accepted" eq "$code" 201

note "a POST without a body is answered at once"
code=$(curl -s -o "$QM_TMP/body" -w '%{http_code}' --max-time 3 -X POST -H "$AUTH" "$U/api/v1/deployments/1/cancel")
check "cancel without a body or a length (within 3 s)" eq "$code" 409

note "idle and trickling clients do not lock out a new one"
fds=()
for i in $(seq 150); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$SANDBOX_PORT" || break
    fds+=("$fd")
    # Half of them start a request and never finish it.
    [ $((i % 2)) -eq 0 ] && printf 'GET /api/v1/whoami HTTP/1.1\r\nX-Slow: ' >&"$fd"
done
check "150 connections held open" eq "${#fds[@]}" 150
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H "$AUTH" "$U/api/v1/whoami")
check "a probe is answered meanwhile (within 5 s)" eq "$code" 200
for fd in "${fds[@]}"; do printf 'a' 1>&"$fd" 2>/dev/null; done
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H "$AUTH" "$U/api/v1/projects")
check "and again after they trickled a byte" eq "$code" 200
# A header that takes longer than 10 s gets 408 and the connection closes.
exec {slow}<>"/dev/tcp/127.0.0.1/$SANDBOX_PORT"
printf 'GET /api/v1/whoami HTTP/1.1\r\n' >&"$slow"
reply=""
for i in $(seq 25); do
    printf 'X-Slow-%d: y\r\n' "$i" 1>&"$slow" 2>/dev/null || break
    if IFS= read -r -t 1 line <&"$slow"; then reply=$line; break; fi
done
check "a header trickled for more than 10 s -> 408" contains "$reply" "408 Request Timeout"
exec {slow}<&-
for fd in "${fds[@]}"; do exec {fd}<&-; done
if [ -n "$LOAD" ]; then
    # Clients that pipeline hundreds of requests and never read get one
    # request a turn, and none while their replies wait: others are served.
    out=$("$LOAD" deaf "$SANDBOX_PORT" "$ADMIN_KEY" 50 3)
    note "$out"
    probes=$(printf '%s' "$out" | sed -n 's/.* probes=\([0-9]*\).*/\1/p')
    check "50 clients that never read: every probe answered" contains "$out" "probe_ok=$probes "
    max=$(printf '%s' "$out" | sed -n 's/.*probe_max_ms=\([0-9]*\).*/\1/p')
    check "  the slowest within 3 s" test "${max:-99999}" -lt 3000
fi
note "an absolute-form target is served"
raw "GET http://127.0.0.1:$SANDBOX_PORT/api/v1/whoami HTTP/1.1\r\nHost: h\r\n$AUTH\r\nConnection: close\r\n\r\n"
check "its path is the request's" eq "$(status_of "$REPLY")" 200
check "the sandbox is still running" kill -0 "$SANDBOX_PID"
check "it answered no request with a 5xx" eq "$(grep -c ' -> 5[0-9][0-9] ' "$SANDBOX_LOG")" 0
stop "$SANDBOX_PID"

note "at the connection cap: a 503, not a reset"
# With 100 descriptors the cap is 36 connections (64 are kept for files).
printf '#!/bin/sh\nulimit -n 100 && exec "%s" "$@"\n' "$SANDBOX" >"$QM_TMP/few-fds"
chmod +x "$QM_TMP/few-fds"
start_sandbox "$QM_TMP/few-fds" --step-ms 100
fds=()
for i in $(seq 36); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$SANDBOX_PORT" || break
    fds+=("$fd")
done
sleep 0.3
# Clients past the cap that send their request in two writes: the second
# arrives after the 503 and must not meet a reset (many clients give up
# on a failed write without reading the reply).
got=0
for i in $(seq 20); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$SANDBOX_PORT" || continue
    printf 'GET /api/v1/whoami HTTP/1.1\r\n' >&"$fd"
    sleep 0.05
    # In a subshell: a write to a reset connection ends its writer.
    if (printf 'Host: h\r\n%s\r\n\r\n' "$AUTH" >&"$fd") 2>/dev/null &&
        IFS= read -r -t 5 line <&"$fd" 2>/dev/null && [ "${line%$'\r'}" = "HTTP/1.1 503 Service Unavailable" ]; then
        got=$((got + 1))
    fi
    exec {fd}<&-
done
check "20 clients past the cap each get 503, without a reset" eq "$got" 20
code=$(curl -s -o "$QM_TMP/body" -w '%{http_code}' --max-time 5 -H "$AUTH" "$SANDBOX_URL/api/v1/whoami")
check "  with an error text" eq "$code $(cat "$QM_TMP/body")" \
    '503 {"error":"too many connections; try again in a moment"}'
for fd in "${fds[@]}"; do exec {fd}<&-; done
sleep 0.3
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H "$AUTH" "$SANDBOX_URL/api/v1/whoami")
check "below the cap again, a client is served" eq "$code" 200
stop "$SANDBOX_PID"

note "replies that clients do not read: held within a budget"
start_sandbox "$SANDBOX" --step-ms 100
# A project whose reply is about 4 MB: 400 releases with 10 KB subjects.
printf '{"channel":"big","commit_message":"%s"}' "$(head -c 10000 /dev/zero | tr '\0' a)" >"$QM_TMP/release"
urls=()
for i in $(seq 400); do urls+=("$SANDBOX_URL/api/v1/projects/3/releases"); done
curl -s -H "$AUTH" --data-binary @"$QM_TMP/release" "${urls[@]}" >/dev/null
size=$(curl -s -H "$AUTH" "$SANDBOX_URL/api/v1/projects/3" | wc -c)
check "the project's reply is over 4 MB" test "$size" -gt 4000000
deaf=()
for i in $(seq 60); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$SANDBOX_PORT" || break
    printf 'GET /api/v1/projects/3 HTTP/1.1\r\nHost: h\r\n%s\r\n\r\n' "$AUTH" >&"$fd"
    deaf+=("$fd")
done
for i in $(seq 100); do
    [ "$(grep -c 'GET /api/v1/projects/3 -> ' "$SANDBOX_LOG")" -ge 61 ] && break
    sleep 0.1
done
hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$SANDBOX_PID/status")
refused=$(grep -c 'GET /api/v1/projects/3 -> 503 ' "$SANDBOX_LOG")
note "60 clients asked for it and read nothing: $refused refused, peak memory $hwm kB"
check "  past the budget the rest got 503" test "$refused" -gt 20
# Under AddressSanitizer freed memory waits in its quarantine (256 MiB), so
# the peak there says nothing of what the sandbox holds.
if ldd "$SANDBOX" 2>/dev/null | grep -q libasan; then
    pass "  (the memory bound is checked in the build without AddressSanitizer)"
else
    check "  and the sandbox's memory stayed near the 64 MiB budget" test "$hwm" -lt 160000
fi
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H "$AUTH" "$SANDBOX_URL/api/v1/whoami")
check "  while small replies are still served" eq "$code" 200
for fd in "${deaf[@]}"; do exec {fd}<&-; done
stop "$SANDBOX_PID"

note "a full disk"
if ! unshare -m --propagation private true 2>/dev/null || ! command -v mount >/dev/null; then
    pass "(skipped: no private mount namespace here)"
    finish
fi
mnt=$QM_TMP/full
mkdir -p "$mnt"
out=$QM_TMP/full-start.out
QM_SANDBOX_ADMIN_KEY=$ADMIN_KEY QM_SANDBOX_CI_KEY=$CI_KEY timeout 20 unshare -m --propagation private \
    bash -c 'mount -t tmpfs -o size=48k tmpfs "$1" && "$2" --listen 127.0.0.1:0 --data "$1/state.db"; echo "rc=$?"; ls -A "$1"' \
    _ "$mnt" "$SANDBOX" >"$out" 2>&1
check "a start on a full disk fails with a clear message" contains "$(cat "$out")" \
    "cannot use data file $mnt/state.db: the disk is full"
check "  with exit code 2 and no file left behind" eq "$(sed -n 's/^rc=//p' "$out") $(sed '1,/^rc=/d' "$out" | wc -l)" "2 0"

# A restart with the keys in the environment, on a disk that is full by
# then: the keys are already stored, so nothing needs writing.
out=$QM_TMP/full-restart.out
QM_SANDBOX_ADMIN_KEY=$ADMIN_KEY QM_SANDBOX_CI_KEY=$CI_KEY timeout 60 unshare -m --propagation private bash -c '
    mount -t tmpfs -o size=2m tmpfs "$1" || exit 1
    for round in first second; do
        [ $round = second ] && dd if=/dev/zero of="$1/filler" bs=4k 2>/dev/null
        "$2" --listen 127.0.0.1:0 --data "$1/state.db" >"$3.$round" 2>&1 &
        pid=$!
        for i in $(seq 100); do
            grep -q "listening on" "$3.$round" && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill "$pid" 2>/dev/null
        wait "$pid"
    done' _ "$mnt" "$SANDBOX" "$out" >/dev/null 2>&1
check "a restart on a full disk with the same keys starts" contains "$(cat "$out.second")" "listening on"
check "  keys from the environment" contains "$(cat "$out.second")" "personal key: from QM_SANDBOX_ADMIN_KEY"

# A sandbox whose disk fills while it runs: writes get 507 and one log
# line; once there is room again, writes work and that is logged too.
out=$QM_TMP/full-run.out
(QM_SANDBOX_ADMIN_KEY=$ADMIN_KEY QM_SANDBOX_CI_KEY=$CI_KEY exec timeout 120 unshare -m --propagation private bash -c '
    mount -t tmpfs -o size=2m tmpfs "$1" || exit 1
    "$2" --listen 127.0.0.1:0 --data "$1/state.db" --step-ms 20 >"$3" 2>"$3.err" &
    pid=$!
    for i in $(seq 100); do grep -q "listening on" "$3" && break; sleep 0.1; done
    dd if=/dev/zero of="$1/spare" bs=4k count=16 2>/dev/null
    dd if=/dev/zero of="$1/filler" bs=4k 2>/dev/null
    touch "$3.filled"
    for i in $(seq 600); do [ -e "$3.nibble" ] && break; sleep 0.1; done
    rm -f "$1/spare"
    touch "$3.nibbled"
    for i in $(seq 600); do [ -e "$3.free" ] && break; sleep 0.1; done
    rm -f "$1/filler"
    touch "$3.freed"
    for i in $(seq 600); do [ -e "$3.stop" ] && break; sleep 0.1; done
    kill "$pid"; wait "$pid"' _ "$mnt" "$SANDBOX" "$out") &
FULL_PID=$!
QM_PIDS+=("$FULL_PID")
for i in $(seq 200); do [ -e "$out.filled" ] && break; sleep 0.1; done
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -1)
codes=""
for i in $(seq 300); do
    code=$(curl -s -o "$QM_TMP/body" -w '%{http_code}' --max-time 10 -H "$AUTH" \
        --data-binary '{"environment_id":"1","release_id":"4"}' "http://127.0.0.1:$port/api/v1/deployments")
    codes+="$code "
    [ "$code" = 507 ] && break
done
check "writes on the full disk get 507" eq "$code" 507
check "  with a clear error" contains "$(cat "$QM_TMP/body")" '"error":"the sandbox cannot save this: the disk of its data file is full'
check "  and never a bare 500" lacks "$codes" 500
# A few pages come free while it is full, as other programs write and
# delete: some writes work, until the disk is full again; the ticker meets
# the full disk too, many times. One episode all the same.
touch "$out.nibble"
for i in $(seq 100); do [ -e "$out.nibbled" ] && break; sleep 0.1; done
for i in $(seq 30); do
    curl -s -o /dev/null --max-time 10 -H "$AUTH" --data-binary '{"environment_id":"1","release_id":"4"}' \
        "http://127.0.0.1:$port/api/v1/deployments"
    sleep 0.05
done
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H "$AUTH" "http://127.0.0.1:$port/api/v1/projects/1")
check "reads still work" eq "$code" 200
touch "$out.free"
for i in $(seq 100); do [ -e "$out.freed" ] && break; sleep 0.1; done
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H "$AUTH" \
    --data-binary '{"environment_id":"1","release_id":"4"}' "http://127.0.0.1:$port/api/v1/deployments")
check "with room again, writes work" eq "$code" 201
check "the full disk was logged once" eq "$(grep -c 'disk of the data file is full' "$out.err")" 1
check "and its end once" eq "$(grep -c 'storage works again' "$out.err")" 1
touch "$out.stop"
wait "$FULL_PID"

finish
