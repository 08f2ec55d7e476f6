#!/usr/bin/env bash
# A real session: the built quillmast against the sandbox server over plain
# HTTP on loopback, every command once, with the exit codes a script relies
# on (0 ok, 1 deployment failed, 2 error).
# usage: session.sh QUILLMAST_BINARY QUILLMAST_SANDBOX_BINARY
. "$(dirname "$0")/lib.sh"
QM=$(realpath "$1")
SANDBOX=$(realpath "$2")
need git

start_sandbox "$SANDBOX" --step-ms 100
QM_ENV=()

note "login, whoami, listings"
QM_ENV=(QUILLMAST_API_KEY="$ADMIN_KEY")
qm --server "$SANDBOX_URL" login
check "login succeeds" eq "$RC" 0
QM_ENV=()
qm whoami
check "whoami uses the stored server and key" eq "$RC $OUT" "0 account 1 · personal key · role admin · envs all"
qm --api-key "$CI_KEY" whoami
check "whoami with the ci key" eq "$OUT" "account 1 · ci key · role deployer · envs non-production"
qm projects
check "projects lists the demo projects" contains "$OUT" "web                      #2     Storefront"
qm project api
check "project shows environments and releases" contains "$OUT" "$(printf 'environments:\n  staging\n  production (prod)\nreleases (newest first):\n  1.2.0  [default]')"
qm runbooks api
check "runbooks shows parameter counts" contains "$OUT" "restart                  Restart a service  (1 param)"
qm whats-deployed
check "whats-deployed shows versions and lag" contains "$OUT" "project #1     env #2     1.1.1  (1 behind)"

note "release from a git working tree, deploy, logs"
repo=$QM_TMP/repo
git init -q "$repo" && git -C "$repo" -c user.email=it@example.test -c user.name=it \
    commit -q --allow-empty -m "Integration commit"
sha=$(git -C "$repo" rev-parse HEAD)
pushd "$repo" >/dev/null || exit 1
qm release api
popd >/dev/null || exit 1
check "release is cut with the next version" eq "$RC $OUT" "0 cut release 1.3.0 (#7)"
qm --json project api
check "the server recorded the commit" contains "$OUT" "\"commit_sha\": \"$sha\""
mark=$(wc -l <"$SANDBOX_LOG")
qm deploy api staging --wait
dep=$(printf '%s\n' "$OUT" | sed -n 's/^deployment #\([0-9]*\) queued.*/\1/p')
check "deploy --wait succeeds" eq "$RC" 0
run=$(tail -n +"$((mark + 1))" "$SANDBOX_LOG")
printf '%s\n' "$run" | sed 's/^/      sandbox log: /'
polls=$(printf '%s\n' "$run" | grep -c "GET /api/v1/deployments/$dep ")
check "it polled ($polls times)" test "$polls" -ge 2
# A POST is sent at most once, so it never rides a reused connection.
check "its reads came over one kept-alive HTTP/1.1 connection, its POST over one of its own" \
    eq "$(printf '%s\n' "$run" | grep -v '^POST ' | sed 's/.* from //' | sort -u | wc -l) \
$(printf '%s\n' "$run" | sed 's/.* from //' | sort -u | wc -l)" "1 2"
check "deploy prints the queued and final lines" contains "$OUT" "deployment #$dep queued: api 1.3.0 → staging"
check "deploy ends with succeeded" eq "$(printf '%s\n' "$OUT" | tail -1)" "deployment #$dep: succeeded"
qm status "$dep"
check "status of the finished deployment" eq "$RC $OUT" "0 deployment #$dep: succeeded"
qm logs "$dep"
check "logs prints the whole log" \
    eq "$(printf '%s\n' "$OUT" | wc -l) $(printf '%s\n' "$OUT" | tail -1 | sed 's/in [0-9.]*s$/in Ns/')" "9 deployment #$dep succeeded in Ns"
qm deploy api staging --release 1.2.0
dep2=$(printf '%s\n' "$OUT" | sed -n 's/^deployment #\([0-9]*\) queued.*/\1/p')
check "deploy without --wait returns at once" eq "$RC $(printf '%s\n' "$OUT" | tail -1)" "0 deployment #$dep2: queued"
qm logs "$dep2" --follow
check "logs --follow prints every line once, to the end" \
    eq "$RC $(printf '%s\n' "$OUT" | wc -l) $(printf '%s\n' "$OUT" | sort | uniq -d | wc -l)" "0 9 0"

note "rollback and runbooks"
qm rollback api staging --wait
check "rollback --wait succeeds" eq "$RC" 0
check "rollback announces itself" contains "$OUT" "queued for api → staging"
qm whats-deployed
check "staging runs 1.3.0 again" contains "$OUT" "project #1     env #1     1.3.0"
qm runbook api restart staging -p service=api --wait
check "runbook run with a parameter succeeds" eq "$RC $(printf '%s\n' "$OUT" | head -1 | sed 's/#[0-9]*/#N/')" "0 runbook run #N: restart → staging"

note "failures: exit 1 for a failed deployment, 2 for errors"
qm release api --channel doomed
check "a release on the doomed channel" eq "$RC" 0
doomed=$(printf '%s\n' "$OUT" | sed -n 's/^cut release \([^ ]*\) .*/\1/p')
qm deploy api staging --release "$doomed" --wait
check "a failing deployment exits 1" eq "$RC" 1
check "and says so on stderr" contains "$ERR" "✗ deployment #"
qm runbook api restart staging -p service=api -p fail=1 --wait
check "a failing runbook run exits 1" eq "$RC $(printf '%s' "$ERR" | sed 's/#[0-9]*/#N/')" "1 ✗ deployment #N failed"
qm --api-key "$CI_KEY" deploy api production
check "the ci key may not deploy to production (exit 2, server's text)" \
    eq "$RC $ERR" "2 error: POST /api/v1/deployments → 403: the ci key may deploy only to non-production environments, and api/production is production"
qm --api-key wrong-key-wrong-key whoami
check "a wrong key exits 2 with the 401 text" eq "$RC $ERR" "2 error: GET /api/v1/whoami → 401: invalid API key"
qm status 99999
check "an unknown deployment exits 2 with the 404 text" eq "$RC $ERR" "2 error: GET /api/v1/deployments/99999 → 404: no deployment \"99999\""
qm rollback worker staging
check "a rollback with nothing to go back to exits 2" contains "$RC $ERR" "2 error: POST /api/v1/rollback → 409: nothing has been deployed"

note "JSON mode"
qm --json deploy web preview --wait
check "deploy --json prints one document, the final deployment" \
    eq "$RC $(printf '%s\n' "$OUT" | head -1)$(printf '%s\n' "$OUT" | tail -1) $(printf '%s' "$OUT" | grep -c '"state": "succeeded"')" "0 {} 1"

finish
