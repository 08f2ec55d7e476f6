#!/usr/bin/env bash
# The sandbox server on its own, driven with curl: every malformed or
# refused request gets a 4xx with an "error" text and the server stays up;
# deployments move through their states with growing log sequence numbers;
# concurrent clients; state and keys kept across a restart with --data.
# usage: sandbox_api.sh QUILLMAST_SANDBOX_BINARY
. "$(dirname "$0")/lib.sh"
SANDBOX=$(realpath "$1")
need curl

STEP_MS=100
start_sandbox "$SANDBOX" --step-ms "$STEP_MS"
U=$SANDBOX_URL

# api METHOD PATH KEY [BODY]: KEY is admin, ci, none or a literal key.
# Leaves STATUS and BODY.
api() {
    local method=$1 path=$2 key=$3
    local args=(-s -o "$QM_TMP/body" -w '%{http_code}' -X "$method" --max-time 20)
    case "$key" in
    admin) args+=(-H "Authorization: Bearer $ADMIN_KEY") ;;
    ci) args+=(-H "Authorization: Bearer $CI_KEY") ;;
    none) ;;
    *) args+=(-H "Authorization: $key") ;;
    esac
    if [ $# -ge 4 ]; then
        args+=(-H 'Content-Type: application/json' --data-binary "$4")
    fi
    STATUS=$(curl "${args[@]}" "$U$path")
    BODY=$(cat "$QM_TMP/body")
}

# field NAME: the first "NAME":value in BODY (a text without its quotes).
field() {
    printf '%s' "$BODY" | grep -o "\"$1\":\(\"[^\"]*\"\|[^,}]*\)" | head -1 |
        sed "s/^\"$1\"://; s/^\"//; s/\"\$//"
}

note "refused requests: status and error text (table)"
# method | path | key | body ('-' for none) | status | part of the error text
while IFS='|' read -r method path key body status text; do
    [ -z "$method" ] && continue
    if [ "$body" = "-" ]; then api "$method" "$path" "$key"; else api "$method" "$path" "$key" "$body"; fi
    check "$method $path ($key) -> $status $text" eq "$STATUS $(contains "$BODY" "\"error\":\"" >/dev/null && echo json)" "$status json"
    contains "$BODY" "$text" >/dev/null || fail "  error text of $method $path: $BODY"
done <<'EOF'
GET|/api/v1/whoami|none|-|401|missing API key
GET|/api/v1/whoami|Bearer not-a-real-key-at-all|-|401|invalid API key
GET|/api/v1/whoami|Basic dXNlcjpwYXNz|-|401|invalid API key
GET|/api/v1/whoami|Bearer|-|401|invalid API key
GET|/api/v2/whoami|admin|-|404|no such endpoint
GET|/api/v1/projects/|admin|-|404|no such endpoint
GET|/api/v1/projects/99|admin|-|404|no project
GET|/api/v1/projects/abc|admin|-|404|no project
GET|/api/v1/projects/01|admin|-|404|no project
GET|/api/v1/projects/123456789012345678901234567890|admin|-|404|no project
GET|/api/v1/deployments/0|admin|-|404|no deployment
GET|/api/v1/deployments/999/logs?after=0|admin|-|404|no deployment
GET|/api/v1/deployments/1/logs?after=x|admin|-|400|after must be
GET|/api/v1/deployments/1/logs?after=-1|admin|-|400|after must be
GET|/api/v1/runbooks|admin|-|400|project_id is required
GET|/api/v1/runbooks?project_id=42|admin|-|404|no project
DELETE|/api/v1/projects/1|admin|-|405|method not allowed
PUT|/api/v1/deployments|admin|{}|405|method not allowed
POST|/api/v1/whats-deployed|admin|{}|405|method not allowed
POST|/api/v1/deployments|admin|not json|400|not valid JSON
POST|/api/v1/deployments|admin||400|body is empty
POST|/api/v1/deployments|admin|[1,2]|400|must be a JSON object
POST|/api/v1/deployments|admin|"text"|400|must be a JSON object
POST|/api/v1/deployments|admin|{"environment_id":"1","release_id":"1"} {}|400|not valid JSON
POST|/api/v1/deployments|admin|{"environment_id":"1"}|400|missing member \"release_id\"
POST|/api/v1/deployments|admin|{"environment_id":true,"release_id":"1"}|400|must be an id
POST|/api/v1/deployments|admin|{"environment_id":{},"release_id":"1"}|400|must be an id
POST|/api/v1/deployments|admin|{"environment_id":"abc","release_id":"1"}|404|no environment
POST|/api/v1/deployments|admin|{"environment_id":1.5,"release_id":"1"}|404|no environment
POST|/api/v1/deployments|admin|{"environment_id":"1","release_id":"999"}|404|no release
POST|/api/v1/deployments|admin|{"environment_id":"1","release_id":"5"}|422|does not belong
POST|/api/v1/deployments|ci|{"environment_id":"2","release_id":"1"}|403|non-production
POST|/api/v1/projects/1/releases|admin|{}|400|missing member \"channel\"
POST|/api/v1/projects/1/releases|admin|{"channel":7}|400|must be a JSON text
POST|/api/v1/projects/1/releases|admin|{"channel":"  "}|422|not a channel name
POST|/api/v1/projects/1/releases|admin|{"channel":"x","commit_sha":false}|400|must be a JSON text
POST|/api/v1/projects/9/releases|admin|{"channel":"x"}|404|no project
POST|/api/v1/rollback|admin|{"environment_id":"6","project_id":"3"}|409|nothing has been deployed
POST|/api/v1/rollback|admin|{"environment_id":"5","project_id":"2"}|409|no earlier release
POST|/api/v1/rollback|admin|{"environment_id":"5","project_id":"1"}|422|does not belong
POST|/api/v1/rollback|ci|{"environment_id":"2","project_id":"1"}|403|non-production
POST|/api/v1/runbooks/3/run|admin|{"environment_id":"1"}|400|missing member \"params\"
POST|/api/v1/runbooks/3/run|admin|{"environment_id":"1","params":[]}|400|must be a JSON object
POST|/api/v1/runbooks/3/run|admin|{"environment_id":"1","params":{"service":1}}|400|must be a JSON text
POST|/api/v1/runbooks/3/run|admin|{"environment_id":"1","params":{}}|422|needs the parameter service
POST|/api/v1/runbooks/3/run|admin|{"environment_id":"1","params":{"service":"a","x":"1"}}|422|has no parameter
POST|/api/v1/runbooks/3/run|admin|{"environment_id":"3","params":{"service":"a"}}|422|another project
POST|/api/v1/runbooks/3/run|ci|{"environment_id":"2","params":{"service":"a"}}|403|non-production
POST|/api/v1/runbooks/99/run|admin|{"environment_id":"1","params":{}}|404|no runbook
POST|/api/v1/deployments/1/cancel|admin||409|already ended
POST|/api/v1/deployments/1/cancel|admin|-|409|already ended
EOF

note "bodies and requests the HTTP layer refuses"
head -c 2000000 /dev/zero | tr '\0' 'a' >"$QM_TMP/huge"
STATUS=$(curl -s -o "$QM_TMP/body" -w '%{http_code}' -H "Authorization: Bearer $ADMIN_KEY" \
    -H 'Content-Type: application/json' --data-binary @"$QM_TMP/huge" "$U/api/v1/deployments")
check "2 MB body -> 413 with an error text" eq "$STATUS $(grep -c '"error":"request body too large' "$QM_TMP/body")" "413 1"
printf '%.0s[' $(seq 20000) >"$QM_TMP/deep"
api POST /api/v1/deployments admin "$(cat "$QM_TMP/deep")"
check "20000 nested arrays -> 400, no crash" eq "$STATUS" 400
api GET "/api/v1/projects/$(head -c 3000 /dev/zero | tr '\0' '1')" admin
check "3000-byte path -> 414 with an error text" eq "$STATUS $(contains "$BODY" '"error":' >/dev/null && echo json)" "414 json"
api GET "/api/v1/projects/%ff%00%0a" admin
check "invalid UTF-8 and NUL in a path -> 404" eq "$STATUS" 404
for raw in 'GARBAGE\r\n\r\n' 'GET /api/v1/whoami HTTP/x.1\r\n\r\n' 'GET /api/v1/whoami HTTP/1.1\r\nHost x\r\n\r\n' \
    'POST /api/v1/deployments HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n' \
    'POST /api/v1/deployments HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n'; do
    # The server may keep the connection open after its reply, so read up
    # to the body's line rather than to the end.
    reply=""
    if exec 3<>"/dev/tcp/127.0.0.1/$SANDBOX_PORT"; then
        # shellcheck disable=SC2059 # the request is written with printf escapes
        printf "$raw" >&3
        while IFS= read -r -t 5 line <&3; do
            reply+="$line"$'\n'
            case "$line" in *'"error":'*) break ;; esac
        done
        exec 3<&-
    fi
    status=$(printf '%s' "$reply" | head -1 | cut -d' ' -f2)
    check "raw request $(printf '%q' "$raw" | head -c 50) -> 4xx with an error text" \
        eq "${status:0:1} $(contains "$reply" '"error":' >/dev/null && echo json)" "4 json"
done
check "the sandbox is still running" kill -0 "$SANDBOX_PID"

note "a deployment's life: queued, running with growing log, succeeded"
api POST /api/v1/projects/1/releases ci '{"channel":"default","commit_sha":"0123456789abcdef0123456789abcdef01234567","commit_message":"Integration"}'
check "a release is cut by the ci key (201) with a server-chosen version" eq "$STATUS $(field version)" "201 1.3.0"
release=$(field id)
api POST /api/v1/deployments ci "{\"environment_id\":\"1\",\"release_id\":\"$release\"}"
check "deployment accepted (201) and queued" eq "$STATUS $(field state)" "201 queued"
dep=$(field id)
states=""
last=""
for i in $(seq 100); do
    api GET "/api/v1/deployments/$dep" admin
    s=$(field state)
    [ "$s" != "$last" ] && states+="$s " && last=$s
    [ "$s" = succeeded ] && break
    sleep 0.03
done
# The queue phase is short; a slow poll may miss it.
check "states seen in order: [queued] running succeeded" \
    eq "$(printf '%s' "$states" | sed 's/^queued //')" "running succeeded "
api GET "/api/v1/deployments/$dep/logs?after=0" admin
seqs=$(printf '%s' "$BODY" | grep -o '"seq":[0-9]*' | cut -d: -f2 | tr '\n' ' ')
check "log seq numbers run 1..n" eq "$seqs" "$(seq -s ' ' 1 "$(printf '%s' "$seqs" | wc -w)") "
if contains "$BODY" "deployment #$dep succeeded" >/dev/null; then pass "the log ends with the outcome"; else fail "log end: $BODY"; fi
api GET "/api/v1/deployments/$dep/logs?after=3" admin
check "after=3 starts at seq 4" eq "$(printf '%s' "$BODY" | grep -o '"seq":[0-9]*' | head -1)" '"seq":4'
api GET "/api/v1/deployments/$dep/logs?after=1000" admin
check "after past the end: empty list" eq "$STATUS $BODY" '200 {"data":[]}'
api GET /api/v1/whats-deployed admin
if contains "$BODY" "\"deployment_id\":$dep," >/dev/null; then
    pass "whats-deployed shows the new deployment"
else
    fail "whats-deployed: $BODY"
fi
api POST /api/v1/deployments admin "{\"environment_id\":1,\"release_id\":$release}"
check "ids as JSON numbers are accepted too" eq "$STATUS" 201

note "failures and cancellation"
api POST /api/v1/projects/1/releases admin '{"channel":"doomed"}'
doomed=$(field id)
api POST /api/v1/deployments admin "{\"environment_id\":\"1\",\"release_id\":\"$doomed\"}"
d1=$(field id)
api POST /api/v1/runbooks/3/run ci '{"environment_id":"1","params":{"service":"api","fail":"1"}}'
check "a runbook run is a deployment" eq "$STATUS $(field kind)" "201 runbook"
d2=$(field id)
api POST /api/v1/runbooks/2/run admin '{"environment_id":"2","params":{}}'
d3=$(field id)
api POST "/api/v1/deployments/$d3/cancel" admin ''
check "cancelling a run" eq "$STATUS $(field state)" "200 cancelled"
for i in $(seq 200); do
    api GET "/api/v1/deployments/$d2" admin
    [ "$(field state)" = failed ] && break
    sleep 0.05
done
api GET "/api/v1/deployments/$d1" admin
check "a release on the doomed channel fails" eq "$(field state)" failed
api GET "/api/v1/deployments/$d2" admin
check "a runbook run with fail=1 fails" eq "$(field state)" failed
api POST /api/v1/rollback admin '{"environment_id":"1","project_id":"1"}'
check "rollback redeploys the previous release (1.2.0)" eq "$STATUS $(field kind) $(field version)" "201 rollback 1.2.0"

note "concurrent clients"
pids=()
for i in $(seq 30); do
    env=$((i % 3 + 1 == 2 ? 4 : i % 3 + 1))
    rel=$((env == 1 ? release : 5))
    curl -s -o "$QM_TMP/par-c$i" -w '%{http_code}' -H "Authorization: Bearer $ADMIN_KEY" \
        -H 'Content-Type: application/json' -d "{\"environment_id\":\"$env\",\"release_id\":\"$rel\"}" \
        "$U/api/v1/deployments" >"$QM_TMP/par-s$i" &
    pids+=($!)
    curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $CI_KEY" "$U/api/v1/whats-deployed" >"$QM_TMP/par-g$i" &
    pids+=($!)
done
wait "${pids[@]}"
check "30 parallel deployments accepted" eq "$(cat "$QM_TMP"/par-s* | tr -d '\n')" "$(printf '201%.0s' $(seq 30))"
check "30 parallel reads answered" eq "$(cat "$QM_TMP"/par-g* | tr -d '\n')" "$(printf '200%.0s' $(seq 30))"
ids=$(cat "$QM_TMP"/par-c* | grep -o '"id":[0-9]*' | cut -d: -f2 | sort -n | uniq | wc -l)
check "each got its own id" eq "$ids" 30
# Deployments run one after another per environment: about 13 on the
# busiest one, 10 steps of 100 ms each, well under the 60 s allowed.
for i in $(seq 600); do
    api GET /api/v1/deployments admin
    printf '%s' "$BODY" | grep -q '"state":"\(queued\|running\)"' || break
    sleep 0.1
done
check "all of them ended" eq "$(printf '%s' "$BODY" | grep -c '"state":"\(queued\|running\)"')" 0
check "the sandbox is still running" kill -0 "$SANDBOX_PID"
check "it logged no internal error" eq "$(grep -c 'internal error\|progress step failed\|runtime error' "$SANDBOX_LOG")" 0
check "and answered no request with a 5xx" eq "$(grep -c ' -> 5[0-9][0-9] ' "$SANDBOX_LOG")" 0
stop "$SANDBOX_PID"

note "--data: keys generated once, state and running deployments survive a restart"
data=$QM_TMP/state.db
out=$QM_TMP/first.out
(exec "$SANDBOX" --listen 127.0.0.1:0 --data "$data" --step-ms 300 --quiet >"$out" 2>&1) &
P=$!
QM_PIDS+=("$P")
wait_for "$out" "listening on" || fail "sandbox with --data did not start"
port=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -1)
key=$(sed -n 's/.*personal key: \(qmk_personal_[0-9a-f]*\).*/\1/p' "$out")
cikey=$(sed -n 's/.*ci key: \(qmk_ci_[0-9a-f]*\).*/\1/p' "$out")
check "two keys were generated and shown" eq "${#key} ${#cikey}" "61 55"
check "the data file holds no key in the clear" eq "$(cat "$data"* | grep -c -a -e "$key" -e "$cikey")" 0
check "the data file is private" eq "$(stat -c %a "$data")" 600
U=http://127.0.0.1:$port
ADMIN_KEY=$key
CI_KEY=$cikey
api GET /api/v1/whoami ci
check "the generated ci key works" eq "$STATUS $(field role)" "200 deployer"
timeout 10 "$SANDBOX" --listen 127.0.0.1:0 --data "$data" >"$QM_TMP/second.out" 2>&1
check "a second sandbox on the same file is refused" eq "$? $(grep -c 'in use by another' "$QM_TMP/second.out")" "2 1"
api POST /api/v1/deployments admin '{"environment_id":"3","release_id":"5"}'
dep=$(field id)
sleep 0.8
stop "$P"
out=$QM_TMP/restart.out
(exec "$SANDBOX" --listen "127.0.0.1:$port" --data "$data" --step-ms 50 --quiet >"$out" 2>&1) &
P=$!
QM_PIDS+=("$P")
wait_for "$out" "listening on" || fail "restart did not start: $(cat "$out")"
check "no key is shown again after a restart" eq "$(grep -c 'qmk_' "$out")" 0
for i in $(seq 100); do
    api GET "/api/v1/deployments/$dep" admin
    [ "$(field state)" = succeeded ] && break
    sleep 0.1
done
check "the deployment accepted before the restart finished after it" eq "$STATUS $(field state)" "200 succeeded"
api GET "/api/v1/deployments/$dep/logs" admin
n=$(printf '%s' "$BODY" | grep -o '"seq":[0-9]*' | wc -l)
check "its log is whole (queued line, 7 steps, outcome)" eq "$n $(printf '%s' "$BODY" | grep -o '"seq":[0-9]*' | tail -1)" "9 \"seq\":9"
api GET /api/v1/whoami "Bearer it-admin-key-from-before"
check "an unknown key is still refused" eq "$STATUS" 401

note "SIGTERM: no new connections, the requests received answered, then exit"
# A deployment whose body is half sent when the signal comes, and a
# kept-alive connection with nothing under way.
body='{"environment_id":"3","release_id":"5"}'
exec {busy}<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /api/v1/deployments HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer %s\r\nContent-Length: %d\r\n\r\n%s' \
    "$ADMIN_KEY" "${#body}" "${body:0:10}" >&"$busy"
exec {idle}<>"/dev/tcp/127.0.0.1/$port"
sleep 0.3
t0=$(date +%s%N)
kill -TERM "$P"
sleep 0.5
check "no new connection is taken" bash -c "! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null"
IFS= read -r -t 5 line <&"$idle"
check "the idle connection is closed" eq "$?:$line" "1:"
printf '%s' "${body:10}" >&"$busy"
reply=""
while IFS= read -r -t 10 line <&"$busy"; do reply+="$line"$'\n'; done
reply+=$line
exec {busy}<&- {idle}<&-
check "the request under way is answered" matches "$reply" $'^HTTP/1.1 201 Created\r$'
check "  and its connection closed" matches "$reply" $'^Connection: close\r$'
dep=$(printf '%s' "$reply" | grep -o '"id":[0-9]*' | head -1 | cut -d: -f2)
wait "$P"
rc=$?
check "the sandbox then exits with 0 (within 10 s)" eq "$rc $((($(date +%s%N) - t0) / 1000000000 < 10))" "0 1"
check "  saying it stopped" contains "$(cat "$out")" "quillmast-sandbox stopped"
(exec "$SANDBOX" --listen 127.0.0.1:0 --data "$data" --step-ms 50 --quiet >"$out" 2>&1) &
P=$!
QM_PIDS+=("$P")
wait_for "$out" "listening on" || fail "restart did not start: $(cat "$out")"
U=http://$(sed -n 's/.*listening on http:\/\/\([0-9.:]*\).*/\1/p' "$out" | head -1)
api GET "/api/v1/deployments/${dep:-0}" admin
check "the deployment answered is there after a restart" eq "$STATUS $(field id)" "200 ${dep:-none}"
# A request that never ends keeps the sandbox no longer than a few seconds.
exec {slow}<>"/dev/tcp/127.0.0.1/${U##*:}"
printf 'GET /api/v1/whoami HTTP/1.1\r\nX-Slow: ' >&"$slow"
sleep 0.3
t0=$(date +%s%N)
kill -TERM "$P"
wait "$P"
rc=$?
secs=$((($(date +%s%N) - t0) / 1000000000))
exec {slow}<&-
check "a request that never ends holds the stop for at most a few seconds ($secs s)" \
    eq "$rc $((secs >= 3 && secs < 15))" "0 1"

finish
