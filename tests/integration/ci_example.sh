#!/usr/bin/env bash
# The CI example of the README, run as written: the shell lines of its
# GitHub Actions step (the same as its GitLab CI job's and the man page's)
# run by bash against the sandbox, with the secret in the environment as a
# runner would put it there.
# usage: ci_example.sh QUILLMAST_BINARY QUILLMAST_SANDBOX_BINARY SOURCE_DIR
. "$(dirname "$0")/lib.sh"
QM=$(realpath "$1")
SANDBOX=$(realpath "$2")
SRC=$(realpath "$3")
need git awk

# block FILE MARKER: the lines of the fenced block after the marker line.
block() { awk -v m="$2" '$0 == m { on = 1; next } on && /^```/ { if (in_) exit; in_ = 1; next } on && in_' "$1"; }

github=$(block "$SRC/README.md" "<!-- ci-example: github -->" | sed -n '/^  run: |$/,$p' | sed -n 's/^    //p')
gitlab=$(block "$SRC/README.md" "<!-- ci-example: gitlab -->" | sed -n '/^  script:$/,$p' | sed -n 's/^    - //p')
manual=$(sed -n '/^  run: |$/,/^```$/p' "$SRC/doc/quillmast.1.scd" | sed -n 's/^    //p')

note "the examples agree"
check "the GitHub step has shell lines" test -n "$github"
check "the GitLab job runs the same lines" eq "$gitlab" "$github"
check "the man page shows the same lines" eq "$manual" "$github"
check "the key reaches login on standard input" contains "$github" '"$DEPLOY_KEY" | quillmast login --with-key'

note "the lines run against the sandbox"
start_sandbox "$SANDBOX" --step-ms 100
bin="$QM_TMP/bin"
mkdir -p "$bin" "$QM_TMP/ci-home"
ln -s "$QM" "$bin/quillmast"
repo=$QM_TMP/repo
git init -q "$repo" && git -C "$repo" -c user.email=it@example.test -c user.name=it \
    commit -q --allow-empty -m "CI commit"
printf '%s\n' "$github" >"$QM_TMP/step.sh"
# As a GitHub runner sets them: the step's output and summary files.
runner=(GITHUB_ACTIONS=true GITHUB_OUTPUT="$QM_TMP/gh-output" GITHUB_STEP_SUMMARY="$QM_TMP/gh-summary")
(cd "$repo" && env -i PATH="$bin:/usr/bin:/bin" HOME="$QM_TMP/ci-home" "${runner[@]}" \
    QUILLMAST_SERVER="$SANDBOX_URL" DEPLOY_KEY="$ADMIN_KEY" \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
    bash -e "$QM_TMP/step.sh" >"$QM_TMP/step.out" 2>"$QM_TMP/step.err")
rc=$?
out=$(cat "$QM_TMP/step.out")
err=$(cat "$QM_TMP/step.err")
check "the step succeeds" eq "$rc" 0
check "it prints the bare deployment id" matches "$out" '^deployed #[0-9]+$'
check "nothing on standard error" eq "$err" ""
check "the key was never printed" lacks "$out$err" "$ADMIN_KEY"
id=$(printf '%s\n' "$out" | sed -n 's/^deployed #\([0-9]*\)$/\1/p')

note "the results reach the runner"
# name=value for each entry of the multi-line form, checked to be whole.
outputs=$(awk '/^[a-z-]+<<ghadelimiter_[0-9a-f]+$/ {
    split($0, p, "<<"); getline value; getline end
    if (end == p[2]) print p[1] "=" value; else print "BROKEN" }' "$QM_TMP/gh-output")
sha=$(git -C "$repo" rev-parse HEAD)
check "GITHUB_OUTPUT holds the release's values" contains "$outputs" "channel=default
commit=$sha"
check "GITHUB_OUTPUT holds the deployment's values" contains "$outputs" "deployment-id=$id
state=succeeded
project=api
environment=staging"
check "every entry of GITHUB_OUTPUT is whole" lacks "$outputs" BROKEN
check "the summary has the deployment's row" matches "$(cat "$QM_TMP/gh-summary")" \
    "^\| api \| staging \| [^|]+ \| #$id \| succeeded \| [0-9]+s \|$"
check "the summary has the release's row" matches "$(cat "$QM_TMP/gh-summary")" \
    "^\| api \| default \| [^|]+ \| ${sha:0:7} \|$"
check "deploy.env is a dotenv report" contains "$(cat "$repo/deploy.env")" "QUILLMAST_DEPLOYMENT_ID=$id
QUILLMAST_STATE=succeeded"
check "release.env names the commit" contains "$(cat "$repo/release.env")" "QUILLMAST_COMMIT=$sha"

# The stored key is the one the step logged in with.
QM_ENV=(QUILLMAST_SERVER="$SANDBOX_URL" QUILLMAST_API_KEY="$ADMIN_KEY")
qm status "$id" --jq .state
check "the deployment it names succeeded" eq "$RC $OUT" "0 succeeded"
check "login stored the key from standard input" \
    contains "$(cat "$QM_TMP/ci-home/.config/quillmast/config.json")" "\"api_key\": \"$ADMIN_KEY\""

note "a re-run of the step does no harm"
qm project api --jq '.releases | length'
releases=$OUT
(cd "$repo" && env -i PATH="$bin:/usr/bin:/bin" HOME="$QM_TMP/ci-home" "${runner[@]}" \
    QUILLMAST_SERVER="$SANDBOX_URL" DEPLOY_KEY="$ADMIN_KEY" \
    bash -e "$QM_TMP/step.sh" >"$QM_TMP/rerun.out" 2>"$QM_TMP/rerun.err")
rc=$?
check "the re-run succeeds" eq "$rc" 0
check "it names the deployment that runs the release" contains "$(cat "$QM_TMP/rerun.out")" "deployed #$id"
check "it says the release was there already" matches "$(cat "$QM_TMP/rerun.out")" \
    '^release [^ ]+ already records [0-9a-f]{7} on default; nothing was sent$'
check "nothing on standard error" eq "$(cat "$QM_TMP/rerun.err")" ""
qm project api --jq '.releases | length'
check "no second release was cut" eq "$OUT" "$releases"
qm whats-deployed --jq '[.[] | .deployment_id] | max'
check "no second deployment was made" eq "$OUT" "$id"

finish
