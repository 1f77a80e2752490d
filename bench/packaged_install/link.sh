#!/usr/bin/env bash
# Packaged install over a real round trip. Two network namespaces, the client's and the
# server's, are joined through a vde hub and a wirefilter that delays each direction (DELAY,
# 17+0: about 35 ms round trip); nginx serves the release from the server's namespace, with and
# without http2. The launcher (quillhaven-invoke install_version into an empty store, then the
# second version that shares all but every CHANGED_EVERY-th file) runs against its peers,
# curl --parallel fetching the same objects and sha256sum -c checking them:
#   curl --http1.1 --parallel --parallel-max 50, curl --http2 --parallel --parallel-max 50,
#   curl --http2 --parallel --parallel-max 128.
# The same runs on loopback (nginx in the client's namespace) give the floor. Two data sets:
# FILES files of KIB KiB and BIG_FILES files of BIG_KIB KiB. Medians of ROUNDS rounds, the
# clients alternating within a round; the launcher's peak RSS; nginx's object requests per
# protocol ($server_protocol); on the link, the round trip measured while each client runs
# (TCP connects to nginx every half second, and the kernel's srtt, cwnd and retransmits of
# nginx's side of the connections, from ss). Needs root (ip netns), vde2, nginx and curl.
#   bench/packaged_install/link.sh          (FILES=100000 KIB=4, BIG_FILES=2000 BIG_KIB=1024, ROUNDS=3)
#   bench/packaged_install/link.sh --quick  (10000 files of 4 KiB, 200 of 1 MiB, one round)
# Narrow a run with SETS="small big", LINKS="loopback link", NGINX_MODES="http2 http1.1" (also
# http2-stock: nginx's own keepalive_requests, 1000, as release hosts run it; http2-goaway50:
# GOAWAY after every 50 streams of a connection; both over HTTP/2), LOSS=0.5 (per cent of the
# link's frames lost, each direction),
# CLIENTS="launcher curl-h1-50 curl-h2-50 curl-h2-128";
# CPUS=0-3 pins the clients (launcher, curl, sha256sum) with taskset.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
if [ "${1:-}" = "--quick" ]; then
    FILES=${FILES:-10000}
    BIG_FILES=${BIG_FILES:-200}
    ROUNDS=${ROUNDS:-1}
fi
FILES=${FILES:-100000}
KIB=${KIB:-4}
BIG_FILES=${BIG_FILES:-2000}
BIG_KIB=${BIG_KIB:-1024}
CHANGED_EVERY=${CHANGED_EVERY:-10}
ROUNDS=${ROUNDS:-3}
DELAY=${DELAY:-17+0}
LOSS=${LOSS:-0}
SETS=${SETS:-small big}
LINKS=${LINKS:-loopback link}
NGINX_MODES=${NGINX_MODES:-http2 http1.1}
CLIENTS=${CLIENTS:-}
CPUS=${CPUS:-}
NGINX_WORKERS=${NGINX_WORKERS:-2}
PORT=8443       # the release, over TLS
PROBE_PORT=8080 # plain TCP, answered with 204: the round-trip probe
SRV_ADDR=10.38.0.1
CLI_ADDR=10.38.0.2

fail() { echo "link.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root for ip netns; no figures"
for tool in ip vde_switch wirefilter nginx curl sha256sum jq openssl ss setsid /usr/bin/time; do
    command -v "$tool" >/dev/null || fail "needs $tool (scripts/deps.sh installs vde2 and nginx-light); no figures"
done
[ -x "$BIN/quillhaven-invoke" ] || fail "no $BIN/quillhaven-invoke: build first"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qh-bench-link.XXXXXX")
SRV=qhb-srv-$$
CLI=qhb-cli-$$
TAP_SRV=qhbs$$
TAP_CLI=qhbc$$
NGINX_PID=""
BG_PIDS=()
NETNS_MADE=()

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    set +e
    for p in "${BG_PIDS[@]}"; do kill "$p" 2>/dev/null; done
    if [ -n "$NGINX_PID" ]; then kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null; fi
    [ -s "$WORK/nginx/nginx.pid" ] && kill "$(cat "$WORK/nginx/nginx.pid")" 2>/dev/null
    # wirefilter's shell leads its own session: its group holds the sleep and wirefilter.
    [ -s "$WORK/net/wirefilter.pid" ] && kill -TERM -- "-$(cat "$WORK/net/wirefilter.pid")" 2>/dev/null
    [ -s "$WORK/net/switch.pid" ] && kill "$(cat "$WORK/net/switch.pid")" 2>/dev/null
    for ns in "${NETNS_MADE[@]}"; do
        for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null; done
    done
    sleep 0.2
    for ns in "${NETNS_MADE[@]}"; do ip netns del "$ns" 2>/dev/null; done
    if [ -n "${KEEP_WORK:-}" ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now() { date +%s.%N; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
pin() { if [ -n "$CPUS" ]; then taskset -c "$CPUS" "$@"; else "$@"; fi; }
in_cli() { ip netns exec "$CLI" ${CPUS:+taskset -c "$CPUS"} "$@"; }
median() { sort -g | awk 'NF { v[++n] = $1 } END { if (!n) print "-"; else print (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2 }'; }

# --- the network --------------------------------------------------------------------------
probe_netns() {
    local err
    if ! err=$(ip netns add "$SRV" 2>&1); then
        echo "NETWORK NAMESPACES CANNOT BE MADE ON THIS MACHINE (ip netns add: $err): no figures" >&2
        exit 2
    fi
    NETNS_MADE+=("$SRV")
    ip netns add "$CLI"
    NETNS_MADE+=("$CLI")
}

make_link() {
    mkdir -p "$WORK/net"
    in_ns "$SRV" ip link set lo up
    in_ns "$CLI" ip link set lo up
    # The hub's tap is the server's interface; the wirefilter's tap the client's. Never dpipe:
    # it damages packets.
    in_ns "$SRV" vde_switch --daemon --hub --tap "$TAP_SRV" --sock "$WORK/net/switch" \
        --pidfile "$WORK/net/switch.pid" >"$WORK/net/switch.log" 2>&1
    for _ in $(seq 50); do [ -S "$WORK/net/switch/ctl" ] && break; sleep 0.1; done
    in_ns "$CLI" setsid -f sh -c "echo \$\$ >'$WORK/net/wirefilter.pid'; sleep infinity |
        exec wirefilter -v '$WORK/net/switch:tap://$TAP_CLI' -d '$DELAY' -l '$LOSS' >'$WORK/net/wirefilter.log' 2>&1"
    for _ in $(seq 50); do in_ns "$CLI" ip link show "$TAP_CLI" >/dev/null 2>&1 && break; sleep 0.1; done
    in_ns "$CLI" ip link show "$TAP_CLI" >/dev/null 2>&1 || fail "wirefilter made no $TAP_CLI: $(cat "$WORK/net/wirefilter.log")"
    in_ns "$SRV" ip addr add "$SRV_ADDR/24" dev "$TAP_SRV"
    in_ns "$SRV" ip link set "$TAP_SRV" up
    in_ns "$CLI" ip addr add "$CLI_ADDR/24" dev "$TAP_CLI"
    in_ns "$CLI" ip link set "$TAP_CLI" up
}

# A throwaway CA and a server certificate for both addresses nginx listens on.
make_tls() {
    local d=$WORK/tls
    mkdir -p "$d"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=qh-bench-ca \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
        -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=qh-bench \
        -keyout "$d/key.pem" -out "$d/leaf.csr" 2>/dev/null
    printf 'subjectAltName=IP:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
        "$SRV_ADDR" >"$d/leaf.ext"
    openssl x509 -req -in "$d/leaf.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
        -extfile "$d/leaf.ext" -out "$d/cert.pem" 2>/dev/null
}

# --- nginx --------------------------------------------------------------------------------
NGINX_CONF_LINE="worker_processes $NGINX_WORKERS; sendfile on; keepalive_requests 1000000 (http2-stock: nginx's 1000, http2-goaway50: 50); http2_max_concurrent_streams 256"
start_nginx() {  # NAMESPACE ADDRESS MODE ROOT
    local ns=$1 addr=$2 mode=$3 root=$4 d=$WORK/nginx keepalive="keepalive_requests 1000000;" h2=""
    case "$mode" in
        http2) h2=" http2" ;;
        http2-stock) h2=" http2" keepalive="" ;;
        http2-goaway50) h2=" http2" keepalive="keepalive_requests 50;" ;;
    esac
    rm -rf "$d" && mkdir -p "$d/tmp"
    cat >"$d/nginx.conf" <<EOF
worker_processes $NGINX_WORKERS;
user root;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 4096; }
http {
  log_format qh '\$server_protocol \$status \$request_method \$uri \$body_bytes_sent';
  access_log $d/access.log qh;
  client_body_temp_path $d/tmp/client_body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  sendfile on;
  $keepalive
  http2_max_concurrent_streams 256;
  server {
    listen $addr:$PORT ssl$h2;
    ssl_certificate $WORK/tls/cert.pem;
    ssl_certificate_key $WORK/tls/key.pem;
    root $root;
  }
  server {
    listen $addr:$PROBE_PORT;
    access_log off;
    location / { return 204; }
  }
}
EOF
    # Straight from this shell, not through a function, so that $! is nginx's master itself.
    ip netns exec "$ns" nginx -p "$d/" -c "$d/nginx.conf" -g 'daemon off;' >"$d/stderr.log" 2>&1 &
    NGINX_PID=$!
    local proto=""
    for _ in $(seq 100); do
        proto=$(in_cli curl -s -o /dev/null --cacert "$WORK/tls/ca.pem" -w '%{http_version}' \
            "https://$addr:$PORT/manifest.json" 2>/dev/null) && break
        kill -0 "$NGINX_PID" 2>/dev/null || fail "nginx ended at start: $(cat "$d/stderr.log" "$d/error.log" 2>/dev/null)"
        sleep 0.1
    done
    [ -n "$proto" ] || fail "nginx does not answer on $addr:$PORT: $(cat "$d/error.log" 2>/dev/null)"
    BASE="https://$addr:$PORT/"
}

stop_nginx() {
    kill "$NGINX_PID"
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
    # The next instance binds the same address.
    for _ in $(seq 100); do [ -e "$WORK/nginx/nginx.pid" ] || return 0; sleep 0.05; done
    fail "nginx did not stop"
}

# nginx's object requests since the last clear, per protocol and status: "HTTP/2.0 200:10003".
protocols_seen() {
    sleep 0.3  # nginx logs a request once it has sent the answer
    awk '$4 ~ "^/store/" { n[$1 " " $2]++ } END { for (k in n) { printf "%s%s:%d", sep, k, n[k]; sep = ", " } }' \
        "$WORK/nginx/access.log"
}

# --- what is measured while a client runs -------------------------------------------------
# "epoch seconds" of a TCP connect to nginx, every half second, for as long as nginx runs.
start_samplers() {  # ADDRESS
    local addr=$1
    (
        while :; do
            r=$(in_ns "$CLI" curl -s -o /dev/null --max-time 3 -w '%{time_connect}' "http://$addr:$PROBE_PORT/" 2>/dev/null) || r=""
            [ -n "$r" ] && [ "$r" != "0.000000" ] && echo "$(now) $r"
            sleep 0.5
        done
    ) >>"$WORK/rtt.samples" &
    BG_PIDS+=($!)
    # Per established connection of the release, on nginx's side (it sends the data, so its
    # congestion window and retransmits are the ones that tell): epoch client_port srtt_ms
    # cwnd retransmits_total.
    (
        while :; do
            t=$(now)
            in_ns "$SRV" ss -tinH state established "( sport = :$PORT )" 2>/dev/null |
                awk -v t="$t" '
                    /^[^ \t]/ { if (port != "") print t, port, rtt, cwnd, re; n = split($4, a, ":"); port = a[n]; rtt = "-"; cwnd = "-"; re = 0; next }
                    { for (i = 1; i <= NF; i++) {
                          if ($i ~ /^rtt:/) { split(substr($i, 5), r, "/"); rtt = r[1] }
                          else if ($i ~ /^cwnd:/) cwnd = substr($i, 6)
                          else if ($i ~ /^retrans:/) { split(substr($i, 9), q, "/"); re = q[2] } } }
                    END { if (port != "") print t, port, rtt, cwnd, re }'
            sleep 0.5
        done
    ) >>"$WORK/tcp.samples" &
    BG_PIDS+=($!)
}

stop_samplers() {
    for p in "${BG_PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    BG_PIDS=()
}

# Appends the samples taken between T0 and T1 to KEY's files.
keep_samples() {  # KEY T0 T1
    awk -v a="$2" -v b="$3" '$1 >= a && $1 <= b { print $2 * 1000 }' "$WORK/rtt.samples" >>"$RES/$1.rtt"
    awk -v a="$2" -v b="$3" '$1 >= a && $1 <= b' "$WORK/tcp.samples" >"$RES/$1.tcp"  # the last round's
}

# --- the clients --------------------------------------------------------------------------
# One launcher round: the first version into an empty store, then the second.
launcher_round() {  # KEY
    local key=$1 t0 t1 t2 t3
    export XDG_DATA_HOME="$WORK/data" SSL_CERT_FILE="$WORK/tls/ca.pem" NO_COLOR=1
    rm -rf "$XDG_DATA_HOME"
    in_cli "$BIN/quillhaven-invoke" set_manifest_url "{\"url\":\"$BASE\"}" fetch_manifest '{"force":true}' \
        >"$WORK/manifest.out" 2>/dev/null || fail "fetch_manifest failed: $(tail -n 3 "$WORK/manifest.out")"
    local phase version
    for phase in first second; do
        version=1.1.0
        [ "$phase" = second ] && version=1.1.1
        sync
        : >"$WORK/nginx/access.log"
        t0=$(now)
        in_cli /usr/bin/time -f '%M' -o "$WORK/rss" "$BIN/quillhaven-invoke" install_version \
            "{\"version\":\"$version\",\"onEvent\":\"__CHANNEL__:1\"}" >"$WORK/install.out" 2>/dev/null ||
            fail "launcher: install of $version failed: $(tail -n 3 "$WORK/install.out")"
        t1=$(now)
        grep -q '"command":"install_version","resolve":null' "$WORK/install.out" ||
            fail "launcher: install of $version did not answer null: $(tail -n 3 "$WORK/install.out")"
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >>"$RES/$key.$phase"
        cat "$WORK/rss" >>"$RES/$key.$phase.rss"
        protocols_seen >"$RES/$key.$phase.proto"
        [ "$phase" = first ] && keep_samples "$key" "$t0" "$t1"
    done
    rm -rf "$XDG_DATA_HOME"
}

# curl's arguments per peer name.
peer_args() {
    case $1 in
        curl-h1-50) echo "--http1.1 --parallel --parallel-max 50" ;;
        curl-h2-50) echo "--http2 --parallel --parallel-max 50" ;;
        curl-h2-128) echo "--http2 --parallel --parallel-max 128" ;;
        *) fail "unknown peer $1" ;;
    esac
}

# One peer round: the first version's objects into an empty folder, then the second's new ones.
peer_round() {  # KEY PEER
    local key=$1 peer=$2 t0 t1 phase
    rm -rf "$WORK/peer" && mkdir -p "$WORK/peer"
    for phase in first second; do
        sync
        : >"$WORK/nginx/access.log"
        t0=$(now)
        # shellcheck disable=SC2046
        in_cli curl --silent --no-progress-meter --show-error --fail $(peer_args "$peer") --cacert "$WORK/tls/ca.pem" \
            -K "$WORK/$phase.$LINK.cfg" || fail "$peer: curl failed"
        (cd "$WORK/peer" && pin sha256sum --quiet -c "$WORK/$phase.sums") || fail "$peer: sha256sum -c failed"
        t1=$(now)
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >>"$RES/$key.$phase"
        protocols_seen >"$RES/$key.$phase.proto"
        [ "$phase" = first ] && keep_samples "$key" "$t0" "$t1"
    done
    rm -rf "$WORK/peer"
}

# --- a data set ---------------------------------------------------------------------------
make_set() {  # FILES KIB
    local rel=$WORK/release
    rm -rf "$rel"
    echo "making two packaged versions of $1 files of $2 KiB, every ${CHANGED_EVERY}th one changed" >&2
    "$BIN/quillhaven-make-release" --out "$rel" --only 1.1.0,1.1.1 --packaged-files "$1" --packaged-kib "$2" \
        --packaged-changed-every "$CHANGED_EVERY" >/dev/null
    jq -r '.files[].sha256' "$rel/1.1.0/package.json" | sort -u >"$WORK/first.objects"
    jq -r '.files[].sha256' "$rel/1.1.1/package.json" | sort -u | comm -13 "$WORK/first.objects" - >"$WORK/second.objects"
    local phase
    for phase in first second; do
        awk '{ printf "%s  %s\n", $1, $1 }' "$WORK/$phase.objects" >"$WORK/$phase.sums"
        for link in loopback link; do
            local base="https://127.0.0.1:$PORT/"
            [ "$link" = link ] && base="https://$SRV_ADDR:$PORT/"
            awk -v base="$base" -v out="$WORK/peer" \
                '{ printf "url = \"%sstore/%s/%s\"\noutput = \"%s/%s\"\n", base, substr($1, 1, 2), $1, out, $1 }' \
                "$WORK/$phase.objects" >"$WORK/$phase.$link.cfg"
        done
    done
}

run_set() {  # NAME FILES KIB
    local name=$1
    make_set "$2" "$3"
    local n1 n2
    n1=$(wc -l <"$WORK/first.objects")
    n2=$(wc -l <"$WORK/second.objects")
    echo "$2 files of $3 KiB: first version $n1 objects, second version $n2 new objects" >"$RES/$name.title"
    for LINK in $LINKS; do
        local ns=$CLI addr=127.0.0.1
        [ "$LINK" = link ] && { ns=$SRV; addr=$SRV_ADDR; }
        for mode in $NGINX_MODES; do
            start_nginx "$ns" "$addr" "$mode" "$WORK/release"
            : >"$WORK/rtt.samples" && : >"$WORK/tcp.samples"
            [ "$LINK" = link ] && start_samplers "$addr"
            local clients="launcher curl-h1-50"
            [[ "$mode" = http2* ]] && clients="launcher curl-h1-50 curl-h2-50 curl-h2-128"
            [ -n "$CLIENTS" ] && clients=$(for c in $clients; do if [[ " $CLIENTS " == *" $c "* ]]; then echo "$c"; fi; done | xargs)
            echo "$clients" >"$RES/$name.$LINK.$mode.clients"
            for round in $(seq "$ROUNDS"); do
                for client in $clients; do
                    echo "  $name $LINK nginx $mode round $round: $client" >&2
                    if [ "$client" = launcher ]; then
                        launcher_round "$name.$LINK.$mode.$client"
                    else
                        peer_round "$name.$LINK.$mode.$client" "$client"
                    fi
                done
            done
            stop_samplers
            stop_nginx
        done
    done
    rm -rf "$WORK/release"
}

# --- the table ----------------------------------------------------------------------------
client_text() {
    case $1 in
        launcher) echo "launcher (quillhaven-invoke)" ;;
        *) echo "curl $(peer_args "$1") + sha256sum -c" ;;
    esac
}

# The ss samples of one client: srtt and cwnd medians over every sample of every connection,
# the connections seen and how many of them retransmitted.
tcp_summary() {  # FILE
    [ -s "$1" ] || { echo "no TCP samples"; return; }
    local srtt cwnd
    srtt=$(awk '$3 != "-" { print $3 }' "$1" | median)
    cwnd=$(awk '$4 != "-" { print $4 }' "$1" | median)
    awk -v s="$srtt" -v c="$cwnd" '{ seen[$2] = 1; if ($5 > 0) re[$2] = 1 }
        END { n = 0; for (k in seen) n++; r = 0; for (k in re) r++;
              printf "nginx side: srtt median %.1f ms, cwnd median %s, %d connections in the last round, %d of them retransmitted", s, c, n, r }' "$1"
}

print_set() {  # NAME
    local name=$1
    echo
    echo "== $(cat "$RES/$name.title"); medians of $ROUNDS rounds =="
    printf '%-9s %-8s %-58s %9s %9s %9s %12s  %s\n' link nginx client "first s" "second s" "launcher/" "peak RSS" \
        "object requests (first) by protocol and status; link: RTT and TCP while it ran"
    printf '%-9s %-8s %-58s %9s %9s %9s %12s\n' "" "" "" "" "" "this" "KiB"
    for LINK in $LINKS; do
        for mode in $NGINX_MODES; do
            local lf
            lf=$(median <"$RES/$name.$LINK.$mode.launcher.first")
            for client in $(cat "$RES/$name.$LINK.$mode.clients"); do
                local key=$name.$LINK.$mode.$client f s rss ratio extra=""
                f=$(median <"$RES/$key.first")
                s=$(median <"$RES/$key.second")
                rss="-"
                [ "$client" = launcher ] && rss=$(median <"$RES/$key.first.rss")
                ratio=$(awk -v a="$lf" -v b="$f" 'BEGIN { printf "%.2f", a / b }')
                if [ "$LINK" = link ]; then
                    extra=$(sort -g "$RES/$key.rtt" | awk '{ v[++n] = $1 }
                        END { if (!n) printf "no RTT probe in its time";
                              else printf "connect RTT median %.1f ms, min %.1f, max %.1f (%d probes)", (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2, v[1], v[n], n }')
                    extra="$extra; $(tcp_summary "$RES/$key.tcp")"
                fi
                printf '%-9s %-8s %-58s %9.2f %9.2f %9s %12s  %s%s\n' "$LINK" "$mode" "$(client_text "$client")" \
                    "$f" "$s" "$ratio" "$rss" "$(cat "$RES/$key.first.proto")" "${extra:+; $extra}"
            done
        done
    done
}

# --- the run ------------------------------------------------------------------------------
probe_netns
make_link
make_tls
RES=$WORK/results
mkdir -p "$RES"

# The link's round trip before any load, with nginx up to answer the probe.
mkdir -p "$WORK/idle" && echo ok >"$WORK/idle/manifest.json"
start_nginx "$SRV" "$SRV_ADDR" http2 "$WORK/idle"
IDLE_RTT=$(for _ in $(seq 10); do
    in_ns "$CLI" curl -s -o /dev/null -w '%{time_connect}\n' "http://$SRV_ADDR:$PROBE_PORT/"
    sleep 0.1
done | awk '{ print $1 * 1000 }' | median | awk '{ printf "%.1f", $1 }')
stop_nginx

echo "curl: $(curl --version | head -n 1)"
echo "nginx: $(nginx -v 2>&1 | sed 's/^nginx version: //'); $NGINX_CONF_LINE"
echo "link: namespaces $SRV ($SRV_ADDR) and $CLI ($CLI_ADDR) through vde_switch --hub and wirefilter -d $DELAY;" \
    "idle round trip (TCP connect) median $IDLE_RTT ms; loopback: nginx on 127.0.0.1 in the client's namespace"
echo "launcher: quillhaven-invoke install_version into an empty store, then the second version; ${CPUS:+pinned to CPUs $CPUS; }peers: curl -K <one url per object>, then sha256sum -c"

for set in $SETS; do
    case $set in
        small) run_set small "$FILES" "$KIB" ;;
        big) run_set big "$BIG_FILES" "$BIG_KIB" ;;
        *) fail "unknown set $set (small, big)" ;;
    esac
done
for set in $SETS; do print_set "$set"; done
