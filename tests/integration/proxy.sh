#!/usr/bin/env bash
# quillmast through a real forward proxy (tinyproxy): https through
# HTTPS_PROXY (a CONNECT tunnel to nginx, still HTTP/2 inside), plain http
# through HTTP_PROXY, lower-case variables, NO_PROXY, a proxy that is down,
# and loopback servers reached directly, never through the proxy.
#
# To be proxied the server needs a host name that is not "localhost" and
# not an address, yet leads back to this machine. A fresh machine's
# /etc/hosts may have none, so the script makes its own: it runs itself again
# in a private mount namespace (unshare -m, as root) where a copy of
# /etc/hosts with one more name for 127.0.0.1 is bind-mounted over the real
# file. A root with no /etc/hosts at all (a minimal container) gets, in that
# namespace only, a writable layer over /etc (overlayfs on a tmpfs) in which
# the file is made. Only this script and what it starts see that name; the
# proxy resolves it, and nothing but loopback is ever used. Without a
# namespace the machine's own names are tried (find_proxied_name), and where
# none leads to a 127.x address the script skips (exit 77) and says why.
# usage: proxy.sh QUILLMAST_BINARY QUILLMAST_SANDBOX_BINARY
OWN_NAME=quillmast-proxied.test
if [ -z "${QM_PROXY_HOSTS:-}" ] && [ "$(id -u)" = 0 ] && command -v mount >/dev/null &&
    unshare -m --propagation private true 2>/dev/null; then
    hosts=$(mktemp "${TMPDIR:-/tmp}/qm-hosts.XXXXXX")
    { cat /etc/hosts 2>/dev/null || printf '127.0.0.1 localhost\n::1 localhost\n'
      echo "127.0.0.1 $OWN_NAME"; } >"$hosts"
    chmod 644 "$hosts"
    # The copy is unlinked once in place; the mount keeps it alive.
    # shellcheck disable=SC2016 # expanded by the inner shell
    QM_PROXY_HOSTS=$hosts exec unshare -m --propagation private bash -c '
        if [ -e /etc/hosts ]; then
            mount --bind "$QM_PROXY_HOSTS" /etc/hosts
        else
            layer=$(mktemp -d "${TMPDIR:-/tmp}/qm-etc.XXXXXX") &&
                mount -t tmpfs qm-etc "$layer" && mkdir "$layer/upper" "$layer/work" &&
                mount -t overlay qm-etc -o "lowerdir=/etc,upperdir=$layer/upper,workdir=$layer/work" /etc &&
                cp "$QM_PROXY_HOSTS" /etc/hosts && umount -l "$layer" && rmdir "$layer"
        fi
        rc=$?; rm -f "$QM_PROXY_HOSTS"
        if [ $rc -ne 0 ]; then
            echo "SKIPPED: could not give this test a host name of its own in /etc/hosts"
            exit 77
        fi
        exec bash "$0" "$@"' "$0" "$@"
fi

. "$(dirname "$0")/lib.sh"
QM=$(realpath "$1")
SANDBOX=$(realpath "$2")
need nginx openssl tinyproxy

if [ -n "${QM_PROXY_HOSTS:-}" ] && [ "$(getent ahostsv4 "$OWN_NAME" | awk 'NR == 1 { print $1 }')" = 127.0.0.1 ]; then
    PROXIED_NAME=$OWN_NAME
    PROXIED_ADDR=127.0.0.1
elif ! find_proxied_name; then
    echo "SKIPPED: no host name besides localhost maps to a 127.x address in /etc/hosts," \
        "and this test cannot add one (that needs root and a private mount namespace)"
    exit 77
fi
echo "proxied host name: $PROXIED_NAME ($PROXIED_ADDR, resolved by the proxy)"
[ "$PROXIED_ADDR" != 127.0.0.1 ] && NGINX_EXTRA_ADDR=$PROXIED_ADDR

start_sandbox "$SANDBOX" --step-ms 200 --quiet
CERTS=$QM_TMP/certs
make_certs "$CERTS" localhost "$PROXIED_NAME" 127.0.0.1
start_nginx "$SANDBOX_PORT" "$CERTS"
start_tinyproxy
PROXY=http://127.0.0.1:$PROXY_PORT
echo "tinyproxy on $PROXY, nginx on :$NGINX_PORT (https) and :$NGINX_HTTP_PORT (http)"

proxy_lines() { wc -l <"$PROXY_LOG"; }
proxy_since() { tail -n +"$(($1 + 1))" "$PROXY_LOG"; }
access_lines() { wc -l <"$NGINX_ACCESS"; }
access_since() { tail -n +"$(($1 + 1))" "$NGINX_ACCESS"; }
BASE=(QUILLMAST_API_KEY="$ADMIN_KEY" SSL_CERT_FILE="$CERTS/ca.crt")

note "https through HTTPS_PROXY: a CONNECT tunnel, HTTP/2 inside"
HTTPS_URL=https://$PROXIED_NAME:$NGINX_PORT
QM_ENV=("${BASE[@]}" QUILLMAST_SERVER="$HTTPS_URL" HTTPS_PROXY="$PROXY")
pmark=$(proxy_lines)
amark=$(access_lines)
qm deploy api staging --wait
check "deploy --wait through the proxy succeeds" eq "$RC" 0
printf '%s\n' "$OUT" | sed 's/^/      | /'
proxy_since "$pmark" | grep -i 'connect' | sed 's/^/      tinyproxy.log: /'
check "the proxy opened a CONNECT tunnel to $PROXIED_NAME:$NGINX_PORT" \
    contains "$(proxy_since "$pmark")" "CONNECT $PROXIED_NAME:$NGINX_PORT"
# A POST is sent at most once, so it never rides a reused connection.
check "one tunnel for the run's reads, one for its POST" \
    eq "$(proxy_since "$pmark" | grep -c "Request .*CONNECT $PROXIED_NAME:$NGINX_PORT")" 2
check "nginx saw HTTP/2 with the reads on one connection through the tunnel" \
    eq "$(access_since "$amark" | grep -v '"POST ' | awk '{ print $1, $2 }' | sort -u)" \
    "HTTP/2.0 $(access_since "$amark" | head -1 | awk '{ print $2 }')"

QM_ENV=("${BASE[@]}" QUILLMAST_SERVER="$HTTPS_URL" https_proxy="$PROXY")
pmark=$(proxy_lines)
qm whoami
check "lower-case https_proxy is used as well" \
    eq "$RC $(proxy_since "$pmark" | grep -c "CONNECT $PROXIED_NAME:$NGINX_PORT")" "0 1"

note "plain http through HTTP_PROXY"
HTTP_URL=http://$PROXIED_NAME:$NGINX_HTTP_PORT
for var in HTTP_PROXY http_proxy; do
    QM_ENV=("${BASE[@]}" QUILLMAST_SERVER="$HTTP_URL" "$var=$PROXY")
    pmark=$(proxy_lines)
    qm whoami
    proxy_since "$pmark" | grep 'Request' | sed 's/^/      tinyproxy.log: /'
    check "whoami through $var" eq "$RC $OUT" "0 account 1 · personal key · role admin · envs all"
    check "the proxy forwarded GET $HTTP_URL/api/v1/whoami" \
        contains "$(proxy_since "$pmark")" "GET $HTTP_URL/api/v1/whoami"
done
QM_ENV=("${BASE[@]}" QUILLMAST_SERVER="$HTTP_URL" HTTP_PROXY="$PROXY")
pmark=$(proxy_lines)
qm --json release api --channel edge
check "a POST through the proxy (release) works" eq "$RC $(printf '%s' "$OUT" | grep -c '"channel": "edge"')" "0 1"
check "the proxy forwarded it" contains "$(proxy_since "$pmark")" "POST $HTTP_URL/api/v1/projects/1/releases"

note "loopback servers bypass the proxy"
for url in "http://localhost:$SANDBOX_PORT" "http://127.0.0.1:$SANDBOX_PORT" "https://localhost:$NGINX_PORT" \
    "https://127.0.0.1:$NGINX_PORT"; do
    QM_ENV=("${BASE[@]}" QUILLMAST_SERVER="$url" HTTP_PROXY="$PROXY" HTTPS_PROXY="$PROXY" \
        http_proxy="$PROXY" https_proxy="$PROXY")
    pmark=$(proxy_lines)
    qm whoami
    check "$url answers with every proxy variable set" eq "$RC" 0
    check "  and the proxy log has no entry for it" eq "$(proxy_since "$pmark" | wc -l)" 0
done

note "NO_PROXY names hosts reached directly"
for var in NO_PROXY no_proxy; do
    QM_ENV=("${BASE[@]}" QUILLMAST_SERVER="$HTTP_URL" HTTP_PROXY="$PROXY" "$var=$PROXIED_NAME")
    pmark=$(proxy_lines)
    qm whoami
    check "$var=$PROXIED_NAME: whoami works" eq "$RC" 0
    check "  without the proxy" eq "$(proxy_since "$pmark" | wc -l)" 0
done

note "QUILLMAST_DEBUG: the proxy choice and the tunnel in the trace"
NAME_RE=$(printf '%s' "$PROXIED_NAME" | sed 's/\./\\./g')
QM_ENV=("${BASE[@]}" QUILLMAST_SERVER="$HTTPS_URL" HTTPS_PROXY="$PROXY")
debug_pair whoami
printf '%s\n' "$DBG" | sed 's/^/      | /' | head -30
for re in "^debug: proxy: http://127\.0\.0\.1:$PROXY_PORT \(HTTPS_PROXY\)\$" \
    "^debug: > CONNECT $NAME_RE:$NGINX_PORT HTTP/1\.1\$" \
    '^debug: < HTTP/1\.[01] 200 ' \
    "^debug: connection: new, peer 127\.0\.0\.1 port $PROXY_PORT \(the proxy\)\$" \
    '^debug: TLS: TLSv1\.[23], application protocol h2$' \
    '^debug: > GET /api/v1/whoami HTTP/2$'; do
    check "  a line matches $re" matches "$DBG" "$re"
done
QM_ENV=("${BASE[@]}" QUILLMAST_SERVER="$HTTP_URL" http_proxy="$PROXY")
debug_pair whoami
for re in "^debug: proxy: http://127\.0\.0\.1:$PROXY_PORT \(http_proxy\)\$" \
    "^debug: > GET http://$NAME_RE:$NGINX_HTTP_PORT/api/v1/whoami HTTP/1\.1\$"; do
    check "  a line matches $re" matches "$DBG" "$re"
done
QM_ENV=("${BASE[@]}" QUILLMAST_SERVER="$HTTP_URL" HTTP_PROXY="$PROXY" NO_PROXY="$PROXIED_NAME")
debug_pair whoami
check "  NO_PROXY is named as the reason to go direct" \
    matches "$DBG" "^debug: proxy: none, direct \(NO_PROXY entry \"$NAME_RE\"\)\$"

note "a proxy that is down"
dead=$(free_port)
QM_ENV=("${BASE[@]}" QUILLMAST_SERVER="$HTTP_URL" HTTP_PROXY="http://127.0.0.1:$dead")
qm whoami
echo "      stderr: $ERR"
check "exit 2 with the transport's message" contains "$RC $ERR" "2 error: Get \"$HTTP_URL/api/v1/whoami\": "
check "  naming the proxy it could not reach" contains "$ERR" "port $dead"

finish
