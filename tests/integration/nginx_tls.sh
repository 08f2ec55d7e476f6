#!/usr/bin/env bash
# quillmast over HTTPS through a real nginx in front of the sandbox: TLS
# with a throwaway CA trusted through SSL_CERT_FILE (and SSL_CERT_DIR),
# HTTP/2, gzip, and one connection for all the polls of a run, as nginx's
# access log records them. Without the CA, or for a certificate of another
# host name, the run fails with exit 2 and a certificate message.
# usage: nginx_tls.sh QUILLMAST_BINARY QUILLMAST_SANDBOX_BINARY
. "$(dirname "$0")/lib.sh"
QM=$(realpath "$1")
SANDBOX=$(realpath "$2")
need nginx openssl

# 600 ms steps: a deployment takes about 6 s, so deploy --wait polls it
# three or four times, 3 s apart.
start_sandbox "$SANDBOX" --step-ms 600 --quiet
CERTS=$QM_TMP/certs
make_certs "$CERTS" localhost 127.0.0.1
start_nginx "$SANDBOX_PORT" "$CERTS"
URL=https://localhost:$NGINX_PORT
echo "nginx on $URL (and :$NGINX_OTHER_PORT with a certificate for other.invalid)"

# log_since LINE: the access log lines after line number LINE.
log_since() { tail -n +"$(($1 + 1))" "$NGINX_ACCESS"; }
log_lines() { wc -l <"$NGINX_ACCESS"; }

note "HTTP/2 over TLS, trusted through SSL_CERT_FILE"
QM_ENV=(QUILLMAST_SERVER="$URL" QUILLMAST_API_KEY="$ADMIN_KEY" SSL_CERT_FILE="$CERTS/ca.crt")
mark=$(log_lines)
qm whoami
check "whoami over https" eq "$RC $OUT" "0 account 1 · personal key · role admin · envs all"
check "nginx saw HTTP/2" contains "$(log_since "$mark")" 'HTTP/2.0 conn='

note "deploy --wait: the reads of the run on one HTTP/2 connection, the POST on its own"
mark=$(log_lines)
qm deploy api staging --wait
check "deploy --wait succeeds" eq "$RC" 0
printf '%s\n' "$OUT" | sed 's/^/      | /'
run=$(log_since "$mark")
printf '%s\n' "$run" | sed 's/^/      access.log: /'
dep=$(printf '%s\n' "$OUT" | sed -n 's/^deployment #\([0-9]*\) queued.*/\1/p')
polls=$(printf '%s\n' "$run" | grep -c "\"GET /api/v1/deployments/$dep HTTP/2.0\"")
check "the deployment was polled at least twice ($polls polls)" test "$polls" -ge 2
check "every request of the run spoke HTTP/2" \
    eq "$(printf '%s\n' "$run" | grep -vc '^HTTP/2.0 ')" 0
# A POST is sent at most once, so it never rides a reused connection.
reads=$(printf '%s\n' "$run" | grep -v '"POST ')
check "the reads shared one connection, the POST had one of its own" \
    eq "$(printf '%s\n' "$reads" | sed 's/.* conn=\([0-9]*\) .*/\1/' | sort -u | wc -l) \
$(printf '%s\n' "$run" | sed 's/.* conn=\([0-9]*\) .*/\1/' | sort -u | wc -l)" "1 2"
check "the reads' connection's request count ran 1..n" \
    eq "$(printf '%s\n' "$reads" | sed 's/.* req=\([0-9]*\) .*/\1/' | tr '\n' ' ')" \
    "$(seq -s ' ' 1 "$(printf '%s\n' "$reads" | wc -l)") "
# nginx compresses 200 replies (not the 201 of the POST).
check "nginx gzipped every 200 reply (a ratio is logged)" \
    eq "$(printf '%s\n' "$run" | grep ' 200 gzip=' | grep -c 'gzip=-$')" 0

note "logs --follow over the same kind of connection"
mark=$(log_lines)
qm logs "$dep" --follow
check "logs --follow of the ended deployment prints its log" \
    eq "$RC $(printf '%s\n' "$OUT" | tail -1 | sed 's/in [0-9.]*s$/in Ns/')" "0 deployment #$dep succeeded in Ns"
# The state, a batch of lines, and two empty batches: after the end, the
# log is read until an empty batch that comes a pause after the end was seen.
check "its four requests shared one connection" \
    eq "$(log_since "$mark" | sed 's/.* conn=\([0-9]*\) .*/\1/' | sort -u | wc -l) $(log_since "$mark" | wc -l)" "1 4"

note "a server address with a path prefix"
QM_ENV=(QUILLMAST_SERVER="$URL/deploy-api" QUILLMAST_API_KEY="$ADMIN_KEY" SSL_CERT_FILE="$CERTS/ca.crt")
mark=$(log_lines)
qm project web
check "project through https://…/deploy-api" eq "$RC $(printf '%s\n' "$OUT" | head -1)" \
    "0 Storefront (#2)  repo: https://git.example.test/acme/storefront.git"
check "requests went to the prefixed paths" \
    contains "$(log_since "$mark")" '"GET /deploy-api/api/v1/projects/2 HTTP/2.0" 200'

note "QUILLMAST_DEBUG: the trace of HTTP/2 over TLS"
QM_ENV=(QUILLMAST_SERVER="$URL" QUILLMAST_API_KEY="$ADMIN_KEY" SSL_CERT_FILE="$CERTS/ca.crt")
debug_pair project web
printf '%s\n' "$DBG" | sed 's/^/      | /' | head -40
for re in "^debug: request GET https://localhost:$NGINX_PORT/api/v1/projects\$" \
    '^debug: proxy: none, direct \(loopback host\)$' \
    '^debug: connection: new, peer (127\.0\.0\.1|::1) port [0-9]+$' \
    '^debug: TLS: TLSv1\.[23], application protocol h2$' \
    '^debug: certificate: subject "CN ?= ?.*localhost.*", issuer "CN ?= ?quillmast integration test CA", expires .+ GMT$' \
    '^debug: > GET /api/v1/projects HTTP/2$' \
    '^debug: > [Aa]uthorization: Bearer <redacted>$' \
    '^debug: < HTTP/2 200 ?$' \
    '^debug: < content-encoding: gzip$' \
    '^debug: reply: status 200, body [0-9]+ bytes on the wire, [0-9]+ decoded$' \
    '^debug: time from the start: name lookup [0-9.]+ ms, connect [0-9.]+ ms, TLS [0-9.]+ ms, first byte [0-9.]+ ms, total [0-9.]+ ms$' \
    '^debug: request GET https://localhost:[0-9]+/api/v1/projects/2$' \
    '^debug: connection: reused, peer (127\.0\.0\.1|::1) port [0-9]+$'; do
    check "  a line matches $re" matches "$DBG" "$re"
done
check "  one TLS handshake for the run's two requests" eq "$(printf '%s\n' "$DBG" | grep -c '^debug: TLS: ')" 1

note "SSL_CERT_DIR works too"
mkdir -p "$QM_TMP/certdir"
cp "$CERTS/ca.crt" "$QM_TMP/certdir/"
openssl rehash "$QM_TMP/certdir" 2>/dev/null || c_rehash "$QM_TMP/certdir" >/dev/null 2>&1
QM_ENV=(QUILLMAST_SERVER="$URL" QUILLMAST_API_KEY="$ADMIN_KEY" SSL_CERT_DIR="$QM_TMP/certdir")
qm whoami
check "whoami with the CA found through SSL_CERT_DIR" eq "$RC" 0

note "without the CA: refused, exit 2, a certificate message, nothing sent"
QM_ENV=(QUILLMAST_SERVER="$URL" QUILLMAST_API_KEY="$ADMIN_KEY")
mark=$(log_lines)
qm whoami
echo "      stderr: $ERR"
check "exit 2" eq "$RC" 2
check "the message is the transport's, about the certificate" contains "$ERR" "error: Get \"$URL/api/v1/whoami\": "
check "and names the certificate problem" contains "$ERR" "certificate"
check "no request reached nginx's access log" eq "$(log_since "$mark" | wc -l)" 0

note "a certificate for another host name: refused even with the CA trusted"
QM_ENV=(QUILLMAST_SERVER="https://localhost:$NGINX_OTHER_PORT" QUILLMAST_API_KEY="$ADMIN_KEY" SSL_CERT_FILE="$CERTS/ca.crt")
mark=$(log_lines)
qm whoami
echo "      stderr: $ERR"
check "exit 2" eq "$RC" 2
check "the message names the host name mismatch" contains "$ERR" "localhost"
check "no request reached nginx's access log" eq "$(log_since "$mark" | wc -l)" 0
check "the same certificate chain is fine where the name matches" \
    openssl verify -CAfile "$CERTS/ca.crt" -verify_hostname other.invalid "$CERTS/other.crt"

finish
