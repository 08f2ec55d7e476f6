# shellcheck shell=bash disable=SC2034 # sets variables for the scripts that source it
# Starting the servers the shell tests talk to, each with files of its own
# under $QM_TMP and its pid added to QM_PIDS (so the sourcing script stops it
# on exit): the sandbox, nginx (for any configuration), tinyproxy; and the
# free ports, certificates and host names they need.
# Sourced by tests/integration/lib.sh, which sets QM_TMP and QM_PIDS.
# Never installs anything.

# wait_for FILE PATTERN [TENTHS]: waits until FILE holds a line matching PATTERN.
wait_for() {
    local file=$1 pattern=$2 tries=${3:-100}
    while [ "$tries" -gt 0 ]; do
        grep -q -- "$pattern" "$file" 2>/dev/null && return 0
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port nothing listens on now. Another process may take it before us, so
# callers that bind it retry with a fresh one when the bind fails.
free_port() {
    local p i
    for i in $(seq 100); do
        p=$(((RANDOM * 32768 + RANDOM) % 30000 + 20000))
        port_in_use "$p" || { echo "$p"; return 0; }
    done
    return 1
}

# wait_port PORT PID: waits until PORT accepts connections while PID lives.
wait_port() {
    local port=$1 pid=$2 tries=100
    while [ "$tries" -gt 0 ]; do
        port_in_use "$port" && return 0
        kill -0 "$pid" 2>/dev/null || return 1
        sleep 0.1
        tries=$((tries - 1))
    done
    return 1
}

# The keys every script's sandbox uses; given through the environment so
# they never show in the process list.
ADMIN_KEY=it-admin-key-$RANDOM$RANDOM
CI_KEY=it-ci-key-$RANDOM$RANDOM

# start_sandbox BINARY [OPTIONS...]: starts the sandbox on a port of its own
# choosing; sets SANDBOX_PID, SANDBOX_PORT and SANDBOX_URL.
start_sandbox() {
    local bin=$1
    shift
    local out="$QM_TMP/sandbox.$RANDOM.out"
    # exec in a subshell: the pid in $! is then the server itself, whatever
    # bash decides about forking, so stopping it by pid stops the server.
    (QM_SANDBOX_ADMIN_KEY=$ADMIN_KEY QM_SANDBOX_CI_KEY=$CI_KEY \
        exec "$bin" --listen 127.0.0.1:0 "$@" >"$out" 2>"$out.err") &
    SANDBOX_PID=$!
    QM_PIDS+=("$SANDBOX_PID")
    if ! wait_for "$out" "listening on"; then
        echo "FAIL  the sandbox did not start:"
        cat "$out" "$out.err"
        exit 1
    fi
    SANDBOX_PORT=$(sed -n 's/.*listening on http:\/\/127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -1)
    SANDBOX_URL=http://127.0.0.1:$SANDBOX_PORT
    SANDBOX_LOG=$out.err
}

# stop PID: stops one process this script started and waits for it.
stop() {
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    return 0
}

# make_certs DIR NAME...: a throwaway CA (DIR/ca.crt) and a server
# certificate for the names (DIR/server.crt, DIR/server.key), plus one for
# a host name nobody asks for (DIR/other.crt, DIR/other.key).
make_certs() {
    local dir=$1
    shift
    local san="" n
    for n in "$@"; do
        case "$n" in
        [0-9]*.[0-9]*) san+="${san:+,}IP:$n" ;;
        *) san+="${san:+,}DNS:$n" ;;
        esac
    done
    mkdir -p "$dir"
    (
        cd "$dir" || exit 1
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
            -keyout ca.key -out ca.crt -days 2 -subj "/CN=quillmast integration test CA" \
            -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null || exit 1
        local leaf
        for leaf in server other; do
            local names=$san
            [ "$leaf" = other ] && names="DNS:other.invalid"
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
                -keyout "$leaf.key" -out "$leaf.csr" -subj "/CN=${names#*:}" 2>/dev/null || exit 1
            printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
                "$names" >"$leaf.ext"
            openssl x509 -req -in "$leaf.csr" -CA ca.crt -CAkey ca.key -CAcreateserial \
                -out "$leaf.crt" -days 2 -extfile "$leaf.ext" 2>/dev/null || exit 1
        done
    ) || { echo "FAIL  openssl could not make the test certificates"; exit 1; }
}

# listen_lines PORT FLAGS: nginx listen directives for 127.0.0.1 and, when
# set, NGINX_EXTRA_ADDR (another loopback address).
listen_lines() {
    local a
    for a in 127.0.0.1 ${NGINX_EXTRA_ADDR:-}; do
        printf '        listen %s:%s %s;\n' "$a" "$1" "$2"
    done
}

# run_nginx DIR COUNT CONFIG: nginx with its own prefix, config, pid, logs
# and temp files under DIR, in the foreground as a child of this script, on
# COUNT distinct free ports. CONFIG is a function called with DIR and the
# ports; what it prints goes inside the http block. When a port is taken
# before nginx binds it, it tries again with fresh ones. Sets NGINX_PID and
# NGINX_PORTS (an array); stops the script when nginx does not start.
run_nginx() {
    local dir=$1 count=$2 config=$3
    mkdir -p "$dir/logs" "$dir/temp"
    local user_line=""
    # Started as root, nginx would run its workers as nobody; keep them as
    # the current user so they can use the private temp dir.
    [ "$(id -u)" -eq 0 ] && user_line="user root;"
    local attempt i p ok
    for attempt in 1 2 3 4 5; do
        NGINX_PORTS=()
        for ((i = 0; i < count; i++)); do
            p=$(free_port) || break 2
            case " ${NGINX_PORTS[*]} " in *" $p "*) continue 2 ;; esac
            NGINX_PORTS+=("$p")
        done
        cat >"$dir/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log info;
events { worker_connections 256; }
http {
    client_body_temp_path $dir/temp/body;
    proxy_temp_path $dir/temp/proxy;
    fastcgi_temp_path $dir/temp/fastcgi;
    uwsgi_temp_path $dir/temp/uwsgi;
    scgi_temp_path $dir/temp/scgi;
$("$config" "$dir" "${NGINX_PORTS[@]}")
}
EOF
        (exec nginx -p "$dir" -e "$dir/logs/error.log" -c "$dir/nginx.conf" -g 'daemon off;' \
            >"$dir/logs/stdout" 2>&1) &
        NGINX_PID=$!
        QM_PIDS+=("$NGINX_PID")
        ok=1
        for p in "${NGINX_PORTS[@]}"; do
            wait_port "$p" "$NGINX_PID" || { ok=; break; }
        done
        [ -n "$ok" ] && return 0
        stop "$NGINX_PID"
    done
    echo "FAIL  nginx did not start:"
    cat "$dir/logs/error.log" "$dir/logs/stdout" 2>/dev/null | tail -20
    exit 1
}

# start_nginx UPSTREAM_PORT CERT_DIR: nginx under $QM_TMP/nginx terminating
# TLS with HTTP/2 and gzip in front of the sandbox. NGINX_PORT serves
# CERT_DIR/server.crt (the API at / and under /deploy-api/),
# NGINX_OTHER_PORT CERT_DIR/other.crt, NGINX_HTTP_PORT plain HTTP. The access
# log (NGINX_ACCESS) records the protocol and the connection serial number
# and request count of every request.
start_nginx() {
    NGINX_UPSTREAM=$1
    NGINX_CERTS=$2
    local dir="$QM_TMP/nginx"
    mkdir -p "$dir/logs"
    : >"$dir/logs/access.log"
    run_nginx "$dir" 3 api_nginx_config
    NGINX_PORT=${NGINX_PORTS[0]}
    NGINX_OTHER_PORT=${NGINX_PORTS[1]}
    NGINX_HTTP_PORT=${NGINX_PORTS[2]}
    NGINX_ACCESS=$dir/logs/access.log
}

# The http block of start_nginx, given DIR and the three ports.
api_nginx_config() {
    local dir=$1 upstream=$NGINX_UPSTREAM certs=$NGINX_CERTS
    cat <<EOF
    log_format qm '\$server_protocol conn=\$connection req=\$connection_requests '
                  '"\$request" \$status gzip=\$gzip_ratio';
    access_log $dir/logs/access.log qm;
    gzip on;
    gzip_types application/json;
    gzip_min_length 1;
    ssl_protocols TLSv1.2 TLSv1.3;
    server {
$(listen_lines "$2" "ssl http2")
        ssl_certificate $certs/server.crt;
        ssl_certificate_key $certs/server.key;
        location / {
            proxy_pass http://127.0.0.1:$upstream;
            # nginx compresses; the sandbox answers it plainly.
            proxy_set_header Accept-Encoding "";
        }
        # The same API under a path prefix, as some installations serve it.
        location /deploy-api/ {
            proxy_pass http://127.0.0.1:$upstream/;
            proxy_set_header Accept-Encoding "";
        }
    }
    server {
$(listen_lines "$3" "ssl http2")
        ssl_certificate $certs/other.crt;
        ssl_certificate_key $certs/other.key;
        location / { proxy_pass http://127.0.0.1:$upstream; }
    }
    server {
$(listen_lines "$4" "")
        location / { proxy_pass http://127.0.0.1:$upstream; }
    }
EOF
}

# start_tinyproxy: a forward proxy with its own config and log under
# $QM_TMP/tinyproxy, in the foreground as the current user; sets PROXY_PORT
# and PROXY_LOG.
start_tinyproxy() {
    local dir="$QM_TMP/tinyproxy"
    mkdir -p "$dir"
    local bin
    bin=$(command -v tinyproxy || echo /usr/bin/tinyproxy)
    local attempt
    for attempt in 1 2 3 4 5; do
        PROXY_PORT=$(free_port) || break
        PROXY_LOG=$dir/tinyproxy.log
        : >"$PROXY_LOG"
        # No Allow/Deny and no ConnectPort lines: every local client may use
        # it, and CONNECT may reach any port (nginx's is not 443).
        cat >"$dir/tinyproxy.conf" <<EOF
User $(id -un)
Group $(id -gn)
Port $PROXY_PORT
Listen 127.0.0.1
Timeout 60
LogFile "$PROXY_LOG"
LogLevel Info
PidFile "$dir/tinyproxy.pid"
MaxClients 20
DisableViaHeader Yes
EOF
        (exec "$bin" -d -c "$dir/tinyproxy.conf" >"$dir/stdout" 2>&1) &
        PROXY_PID=$!
        QM_PIDS+=("$PROXY_PID")
        if wait_port "$PROXY_PORT" "$PROXY_PID"; then
            return 0
        fi
        stop "$PROXY_PID"
    done
    echo "FAIL  tinyproxy did not start:"
    cat "$dir/stdout" "$dir/tinyproxy.log" 2>/dev/null | tail -20
    exit 1
}

# find_proxied_name: a host name that the client does not count as
# loopback (it is not "localhost" and not an address), yet leads back to
# this machine where the proxy resolves it: the machine's own name when
# /etc/hosts maps it to a 127.x address (Debian maps it to 127.0.1.1,
# container runtimes often to 127.0.0.1), else any other name /etc/hosts
# gives such an address. Sets PROXIED_NAME and PROXIED_ADDR; fails when
# there is none.
find_proxied_name() {
    local n addr
    for n in $(hostname 2>/dev/null) $(hostname -f 2>/dev/null) \
        $(awk '$1 ~ /^127\./ { for (i = 2; i <= NF; i++) print $i }' /etc/hosts 2>/dev/null); do
        case "$n" in localhost | localhost.* | *.localhost | "") continue ;; esac
        addr=$(getent ahostsv4 "$n" 2>/dev/null | awk 'NR == 1 { print $1 }')
        case "$addr" in
        127.*)
            PROXIED_NAME=$n
            PROXIED_ADDR=$addr
            return 0
            ;;
        esac
    done
    return 1
}
