#!/usr/bin/env bash
# Archive resume against Debian's nginx: a cut or cancelled archive download resumes and fetches
# only what was missing, at real size. The release holds one version archive of about SIZE_MIB
# MiB (the demo build quillhaven-make-release writes, plus data/payload.bin of random bytes, so
# the archive is really that long: a stored zip and a 7z), served by an nginx instance of its
# own over TLS with http2 on 127.0.0.1, each archive request held to a rate (limit_rate) at
# which CUT_PCT % of the archive arrives in about CUT_SECS s over the launcher's four ranges.
# Each scenario starts `quillhaven-invoke install_version` into an empty data root and then:
#   cut-zip, cut-7z  stops nginx (fast shutdown) once the `.part` under the data root's
#                    downloads/ holds CUT_PCT % of the archive, so that the install fails;
#   cancel-zip       cancels the install there instead (cancel_install through
#                    quillhaven-ui-bridge, with curl: quillhaven-invoke waits for each answer
#                    before its next command, so it cannot cancel an install under way);
#   kill-zip         kills quillhaven-invoke (SIGKILL, as a crash or a power cut would end it)
#                    once the record beside the `.part` (`.part.pieces`) names CUT_PCT % of the
#                    archive, so that only what the launcher wrote down as it went is kept;
# then starts nginx again without the rate limit and installs again. Prints the archive size;
# per attempt the bytes nginx sent for the archive (the sum of $body_bytes_sent over the
# archive's requests, with their Range headers and protocol; a fast shutdown logs none of the
# requests it cuts, so for those the bytes its open connections had sent, from ss, TLS records
# included); the prefix kept after the first attempt and whether its entity tag stayed beside
# it; the total sent against the archive size (target: at most the archive and a few MiB);
# whether the second attempt announced "resumed" and from where; and that it answered success,
# which it does only with the archive's SHA-256 verified. The kill case's target is at most
# 1.05 x the archive over the wire in both attempts together. Needs nginx, openssl, curl, jq, ss, 7zz.
#   bench/archive_resume/nginx.sh           (SIZE_MIB=1536, CUT_PCT=40, CUT_SECS=8; build first)
#   bench/archive_resume/nginx.sh --quick   (160 MiB, cut after about 3 s)
# SCENARIOS="cut-zip cut-7z cancel-zip kill-zip" narrows a run; KEEP_WORK=1 keeps the temporary folder.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BIN=${BIN:-$ROOT/build/bin}
if [ "${1:-}" = "--quick" ]; then
    SIZE_MIB=${SIZE_MIB:-160}
    CUT_SECS=${CUT_SECS:-3}
fi
SIZE_MIB=${SIZE_MIB:-1536}
CUT_PCT=${CUT_PCT:-40}
CUT_SECS=${CUT_SECS:-8}
SCENARIOS=${SCENARIOS:-cut-zip cut-7z cancel-zip kill-zip}
ZIP_VERSION=0.9.0
SEVENZ_VERSION=1.0.0

fail() { echo "archive_resume: $*" >&2; exit 1; }
for tool in nginx openssl curl jq ss 7zz python3; do
    command -v "$tool" >/dev/null || fail "needs $tool (scripts/deps.sh installs nginx-light)"
done
[ -x "$BIN/quillhaven-invoke" ] || fail "no $BIN/quillhaven-invoke: build first"

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qh-bench-resume.XXXXXX")
NGINX_PID="" INVOKE_PID="" BRIDGE_PID="" EVENTS_PID=""
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    set +e
    for p in "$INVOKE_PID" "$EVENTS_PID" "$BRIDGE_PID" "$NGINX_PID"; do
        [ -n "$p" ] && { kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; }
    done
    if [ -n "${KEEP_WORK:-}" ]; then echo "kept $WORK" >&2; else rm -rf "$WORK"; fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mib() { awk -v b="$1" 'BEGIN { printf "%.2f MiB", b / 1048576 }'; }

# --- the release --------------------------------------------------------------------------
# The demo build of one zip and one 7z version, each repacked with an incompressible payload
# (stored zip entries; 7z's Copy method), and the manifest's sizes and digests to match.
make_release() {
    local rel=$WORK/release small=$WORK/small
    "$BIN/quillhaven-make-release" --out "$small" --only "$ZIP_VERSION,$SEVENZ_VERSION" >/dev/null
    mkdir -p "$WORK/build/data" "$rel/$ZIP_VERSION" "$rel/$SEVENZ_VERSION"
    7zz x -y -o"$WORK/build" "$small/$ZIP_VERSION/quillhaven-$ZIP_VERSION.zip" >/dev/null
    head -c "$((SIZE_MIB << 20))" /dev/urandom >"$WORK/build/data/payload.bin"
    (cd "$WORK/build" && 7zz a -tzip -mx=0 "$rel/$ZIP_VERSION/quillhaven-$ZIP_VERSION.zip" . >/dev/null)
    echo "$SEVENZ_VERSION" >"$WORK/build/version.txt"
    (cd "$WORK/build" && 7zz a -t7z -mx=0 "$rel/$SEVENZ_VERSION/quillhaven-$SEVENZ_VERSION.7z" . >/dev/null)
    rm -rf "$WORK/build"
    local manifest v f
    manifest=$(cat "$small/manifest.json")
    for v in "$ZIP_VERSION" "$SEVENZ_VERSION"; do
        f=$(echo "$manifest" | jq -r --arg v "$v" '.versions[] | select(.version == $v) | .platforms["windows-x86_64"].file')
        manifest=$(echo "$manifest" | jq --arg v "$v" --argjson size "$(stat -c %s "$rel/$f")" \
            --arg sha "$(sha256sum "$rel/$f" | cut -d' ' -f1)" \
            '(.versions[] | select(.version == $v) | .platforms["windows-x86_64"]) |= (.size_bytes = $size | .sha256 = $sha)')
    done
    echo "$manifest" >"$rel/manifest.json"
    rm -rf "$small"
}

archive_of() { jq -r --arg v "$1" '.versions[] | select(.version == $v) | .platforms["windows-x86_64"].file' "$WORK/release/manifest.json"; }

# --- nginx --------------------------------------------------------------------------------
make_tls() {
    local d=$WORK/tls
    mkdir -p "$d"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=qh-bench-ca \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
        -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=qh-bench \
        -keyout "$d/key.pem" -out "$d/leaf.csr" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$d/leaf.ext"
    openssl x509 -req -in "$d/leaf.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
        -extfile "$d/leaf.ext" -out "$d/cert.pem" 2>/dev/null
}

PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
BASE="https://127.0.0.1:$PORT/"
NG=$WORK/nginx

start_nginx() {  # LIMIT_RATE ("" for none)
    local limit=$1
    mkdir -p "$NG/tmp"
    rm -f "$NG/access.log"
    cat >"$NG/nginx.conf" <<EOF
worker_processes 1;
$([ "$(id -u)" -eq 0 ] && echo "user root;")
pid $NG/nginx.pid;
error_log $NG/error.log warn;
events { worker_connections 1024; }
http {
  log_format qh '\$server_protocol|\$status|\$request_method|\$uri|\$body_bytes_sent|\$http_range|\$remote_port|\$connection';
  access_log $NG/access.log qh;
  client_body_temp_path $NG/tmp/client_body;
  proxy_temp_path $NG/tmp/proxy;
  fastcgi_temp_path $NG/tmp/fastcgi;
  uwsgi_temp_path $NG/tmp/uwsgi;
  scgi_temp_path $NG/tmp/scgi;
  types { application/json json; }
  default_type application/octet-stream;
  sendfile on;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$PORT ssl http2;
    ssl_certificate $WORK/tls/cert.pem;
    ssl_certificate_key $WORK/tls/key.pem;
    root $WORK/release;
    location ~ \.(zip|7z)\$ {
      ${limit:+limit_rate $limit;}
    }
  }
}
EOF
    nginx -p "$NG/" -c "$NG/nginx.conf" -g 'daemon off;' >"$NG/stderr.log" 2>&1 &
    NGINX_PID=$!
    for _ in $(seq 100); do
        curl -sf -o /dev/null --cacert "$WORK/tls/ca.pem" "${BASE}manifest.json" && return 0
        kill -0 "$NGINX_PID" 2>/dev/null || fail "nginx ended at start: $(cat "$NG/stderr.log" "$NG/error.log" 2>/dev/null)"
        sleep 0.05
    done
    fail "nginx does not answer on 127.0.0.1:$PORT: $(cat "$NG/error.log" 2>/dev/null)"
}

stop_nginx() {  # TERM (fast) or QUIT (graceful); the access log goes to DEST
    local sig=$1 dest=$2
    kill "-$sig" "$NGINX_PID"
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
    mv "$NG/access.log" "$dest"
}

# nginx's established connections on the port, from its side: "client_port bytes_acked".
nginx_connections() {
    ss -tinH state established "( sport = :$PORT )" | awk '
        /^[^ \t]/ { n = split($4, a, ":"); port = a[n]; next }
        { for (i = 1; i <= NF; i++) if ($i ~ /^bytes_acked:/) { print port, substr($i, 13) } }'
}

# --- the launcher -------------------------------------------------------------------------
use_data_root() {  # NAME
    local d=$WORK/$1
    mkdir -p "$d/data" "$d/config" "$d/cache" "$d/state" "$d/runtime"
    chmod 700 "$d/runtime"
    export XDG_DATA_HOME=$d/data XDG_CONFIG_HOME=$d/config XDG_CACHE_HOME=$d/cache \
        XDG_STATE_HOME=$d/state XDG_RUNTIME_DIR=$d/runtime SSL_CERT_FILE=$WORK/tls/ca.pem NO_COLOR=1
    "$BIN/quillhaven-invoke" set_manifest_url "{\"url\":\"$BASE\"}" fetch_manifest '{"force":true}' \
        >"$d/manifest.out" 2>&1 || fail "fetch_manifest failed: $(tail -n 3 "$d/manifest.out")"
}

part_file() { find "$XDG_DATA_HOME" -path '*/downloads/*.archive.part' -print -quit 2>/dev/null; }

# Waits until the .part holds BYTES (blocks written: ranges land at their own offsets) while
# PID runs; false when PID ended first.
wait_for_part() {  # BYTES PID
    local part held
    while kill -0 "$2" 2>/dev/null; do
        part=$(part_file)
        if [ -n "$part" ]; then
            held=$(stat -c '%b %B' "$part" 2>/dev/null | awk '{ print $1 * $2 }')
            [ "${held:-0}" -ge "$1" ] && { echo "$held"; return 0; }
        fi
        sleep 0.02
    done
    return 1
}

# The bytes the record beside the .part names: its whole prefix and its ranges.
recorded_bytes() {  # PIECES
    awk 'NR == 2 { s = $2 } NR > 3 { s += $2 } END { print s + 0 }' "$1" 2>/dev/null || echo 0
}

# Waits until the record beside the .part names BYTES while PID runs; false when PID ended first.
wait_for_record() {  # BYTES PID
    local part named
    while kill -0 "$2" 2>/dev/null; do
        part=$(part_file)
        if [ -n "$part" ] && [ -s "$part.pieces" ]; then
            named=$(recorded_bytes "$part.pieces")
            [ "${named:-0}" -ge "$1" ] && { echo "$named"; return 0; }
        fi
        sleep 0.02
    done
    return 1
}

# The install events of an answer file, one JSON object a line (invoke's and the bridge's).
events_of() { sed -n 's/^data: //; /^{/p' "$1" | jq -c 'select(.message.type? != null) | .message' 2>/dev/null || true; }
last_written() { events_of "$1" | jq -r 'select(.type == "downloading") | .downloaded' | tail -n 1; }

# The bridge's first attempt: install_version, then cancel_install once the .part holds BYTES.
cancel_through_bridge() {  # VERSION BYTES OUT
    local v=$1 bytes=$2 out=$3 url origin token
    "$BIN/quillhaven-ui-bridge" >"$out.bridge" 2>"$out.bridge.err" &
    BRIDGE_PID=$!
    for _ in $(seq 100); do [ -s "$out.bridge" ] && break; sleep 0.05; done
    url=$(head -n 1 "$out.bridge")
    [ -n "$url" ] || fail "quillhaven-ui-bridge printed no URL: $(cat "$out.bridge.err")"
    origin=${url%%/\?*}
    token=${url##*qh_token=}
    curl -sN -H "Origin: $origin" "$origin/__qh/events?qh_token=$token" >"$out" &
    EVENTS_PID=$!
    for _ in $(seq 100); do grep -q '"kind":"ready"' "$out" 2>/dev/null && break; sleep 0.05; done
    post() { curl -sf -o /dev/null -H "Origin: $origin" -H 'Content-Type: application/json' -d "$1" "$origin/__qh/invoke?qh_token=$token"; }
    post "{\"call\":1,\"cmd\":\"install_version\",\"args\":{\"version\":\"$v\",\"onEvent\":\"__CHANNEL__:1\"}}"
    HELD=$(wait_for_part "$bytes" "$BRIDGE_PID") || fail "the bridge ended before the .part held $bytes bytes"
    post "{\"call\":2,\"cmd\":\"cancel_install\",\"args\":{\"version\":\"$v\"}}"
    for _ in $(seq 600); do grep -q '"call":1,' "$out" && break; sleep 0.05; done
    kill "$BRIDGE_PID" 2>/dev/null || true; wait "$BRIDGE_PID" 2>/dev/null || true; BRIDGE_PID=""
    kill "$EVENTS_PID" 2>/dev/null || true; wait "$EVENTS_PID" 2>/dev/null || true; EVENTS_PID=""
    ANSWER=$(sed -n 's/^data: //p' "$out" | jq -c 'select(.call == 1 and (.kind == "resolve" or .kind == "reject"))' 2>/dev/null | head -n 1 || true)
}

# --- what nginx sent ----------------------------------------------------------------------
# The archive's requests in an access log: "protocol status range body_bytes client_port".
archive_requests() {  # LOG URI
    awk -F'|' -v uri="/$2" '$4 == uri { print $1, $2, ($6 == "-" ? "whole" : $6), $5, $7 }' "$1"
}

describe_requests() {  # LOG URI
    archive_requests "$1" "$2" | awk '{ printf "    %s %s %-28s %12d bytes sent\n", $1, $2, $3, $4 }'
}

sum_body() { archive_requests "$1" "$2" | awk '{ s += $4 } END { print s + 0 }'; }

# Whether the second attempt's ranges and what the first one kept (KEPT: "first last" lines, the
# prefix among them) cover 0..SIZE-1 once each, besides a probe that asks for FROM- and is
# dropped after its head.
coverage() {  # LOG URI KEPT SIZE
    { archive_requests "$1" "$2" | awk '
        $3 ~ /^bytes=[0-9]+-[0-9]+$/ { split(substr($3, 7), r, "-"); print r[1], r[2], "asked" }'
      awk '{ print $1, $2, "kept" }' "$3"; } | sort -n |
        awk -v size="$4" '
            { if ($1 != next_) bad = bad sprintf(" gap or overlap at %d (expected %d);", $1, next_); next_ = $2 + 1
              if ($3 == "asked") n++ }
            BEGIN { next_ = 0 }
            END { if (next_ != size) bad = bad sprintf(" ends at %d, not %d;", next_, size);
                  printf "%d ranges asked for, with what was kept: %s", n, bad == "" ? "the whole archive, each byte once" : bad }'
}

# What a first attempt kept: its whole prefix, and the ranges past it that a download in pieces
# recorded beside the .part ("first length" lines after a header, the length and prefix, and the
# tag), as "first last" lines; the number of bytes on standard output.
kept_ranges() {  # PART OUT
    if [ -s "$1.pieces" ]; then
        awk 'NR == 2 { if ($2 > 0) print 0, $2 - 1 } NR > 3 { print $1, $1 + $2 - 1 }' "$1.pieces" >"$2"
    else
        local size
        size=$(stat -c %s "$1")
        if [ "$size" -gt 0 ]; then echo "0 $((size - 1))" >"$2"; else : >"$2"; fi
    fi
    awk '{ s += $2 - $1 + 1 } END { print s + 0 }' "$2"
}

# --- a scenario ---------------------------------------------------------------------------
TOTAL_OK=1
run_scenario() {  # NAME (cut-zip, cut-7z, cancel-zip, kill-zip)
    local name=$1 how=${1%%-*} fmt=${1#*-} v file size rate target d
    case $fmt in zip) v=$ZIP_VERSION ;; 7z) v=$SEVENZ_VERSION ;; *) fail "unknown scenario $name" ;; esac
    file=$(archive_of "$v")
    size=$(stat -c %s "$WORK/release/$file")
    target=$((size * CUT_PCT / 100))
    rate=$((size * CUT_PCT / 100 / CUT_SECS / 4 / 1024))k
    d=$WORK/$name
    echo
    echo "== $name: $file, $size bytes ($(mib "$size")); nginx limit_rate $rate per request," \
        "first attempt $how at $CUT_PCT % ($target bytes in the .part) =="
    start_nginx "$rate"
    use_data_root "$name"

    local t0 t1 held written1 answer1 rc1=0 sent1 open_bytes="" logged_elsewhere=0
    t0=$(date +%s.%N)
    if [ "$how" = cut ]; then
        "$BIN/quillhaven-invoke" install_version "{\"version\":\"$v\",\"onEvent\":\"__CHANNEL__:1\"}" \
            >"$d/first.out" 2>"$d/first.err" &
        INVOKE_PID=$!
        held=$(wait_for_part "$target" "$INVOKE_PID") || fail "install of $v ended before the .part held $target bytes: $(tail -n 2 "$d/first.out")"
        nginx_connections >"$d/cut.ss"
        stop_nginx TERM "$d/first.log"
        t1=$(date +%s.%N)
        wait "$INVOKE_PID" || rc1=$?
        INVOKE_PID=""
        answer1=$(grep -m1 '"command":"install_version"' "$d/first.out" || true)
        # Requests the shutdown cut are not in the log: their connections' bytes stand for them.
        open_bytes=$(awk '{ s += $2 } END { print s + 0 }' "$d/cut.ss")
        logged_elsewhere=$(archive_requests "$d/first.log" "$file" |
            awk 'FILENAME != "-" { open[$1] = 1; next } !($5 in open) { s += $4 } END { print s + 0 }' "$d/cut.ss" -)
        sent1=$((open_bytes + logged_elsewhere))
    elif [ "$how" = kill ]; then
        "$BIN/quillhaven-invoke" install_version "{\"version\":\"$v\",\"onEvent\":\"__CHANNEL__:1\"}" \
            >"$d/first.out" 2>"$d/first.err" &
        INVOKE_PID=$!
        held=$(wait_for_record "$target" "$INVOKE_PID") || fail "install of $v ended before its record named $target bytes: $(tail -n 2 "$d/first.out")"
        kill -KILL "$INVOKE_PID"
        t1=$(date +%s.%N)
        wait "$INVOKE_PID" || rc1=$?
        INVOKE_PID=""
        answer1="none (killed)"
        sleep 0.5  # nginx logs a request once its connection has closed
        stop_nginx QUIT "$d/first.log"
        sent1=$(sum_body "$d/first.log" "$file")
    else
        cancel_through_bridge "$v" "$target" "$d/first.out"
        held=$HELD
        t1=$(date +%s.%N)
        answer1=$ANSWER
        sleep 0.5  # nginx logs a request once its stream is reset
        stop_nginx QUIT "$d/first.log"
        sent1=$(sum_body "$d/first.log" "$file")
    fi
    written1=$(last_written "$d/first.out")
    local part prefix tag="no"
    part=$(part_file)
    [ -n "$part" ] || fail "no .part left after the first attempt"
    prefix=$(kept_ranges "$part" "$d/kept.ranges")
    [ -s "$part.meta" ] && tag="yes ($(head -c 60 "$part.meta" | tr -d '\n'))"
    written1=${written1:-0}
    echo "attempt 1 ($how after $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s):" \
        "the .part $([ "$how" = kill ] && echo "record named" || echo held) $held bytes ($(mib "$held")); the launcher had written $written1 by its last progress event"
    echo "  answer: ${answer1:-none} (exit status $rc1)"
    echo "  nginx's log, archive requests:"
    describe_requests "$d/first.log" "$file"
    if [ "$how" = cut ]; then
        echo "  open at the cut (not logged): $(wc -l <"$d/cut.ss") connection(s), $open_bytes bytes acked" \
            "(TLS records included), + $logged_elsewhere logged bytes on connections already closed"
    fi
    echo "  sent for the archive: $sent1 bytes ($(mib "$sent1"))"
    echo "  kept: $prefix bytes ($(mib "$prefix"), $(awk -v p="$prefix" -v s="$size" 'BEGIN { printf "%.1f", 100 * p / s }') %)" \
        "in $(wc -l <"$d/kept.ranges") range(s) (the whole prefix, and what the pieces wrote past it)," \
        "entity tag beside it: $tag; written and not kept: $((written1 - prefix))"

    start_nginx ""
    local rc2=0 resumed answer2 sent2
    t0=$(date +%s.%N)
    "$BIN/quillhaven-invoke" install_version "{\"version\":\"$v\",\"onEvent\":\"__CHANNEL__:1\"}" \
        >"$d/second.out" 2>"$d/second.err" || rc2=$?
    t1=$(date +%s.%N)
    sleep 0.3
    stop_nginx QUIT "$d/second.log"
    answer2=$(grep -m1 '"command":"install_version"' "$d/second.out" || true)
    resumed=$(events_of "$d/second.out" | jq -r 'select(.type == "resumed") | .from_bytes' | head -n 1)
    sent2=$(sum_body "$d/second.log" "$file")
    echo "attempt 2 (no limit, $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s):" \
        "resumed: $([ -n "$resumed" ] && echo "yes, from_bytes $resumed$([ "$resumed" = "$prefix" ] && echo " (what was kept)" || echo " (NOT what was kept, $prefix)")" || echo "NO")"
    echo "  events: $(events_of "$d/second.out" | jq -r '.type' | uniq -c | awk '{ printf "%s%s x%d", sep, $2, $1; sep = ", " }')"
    echo "  answer: ${answer2:-none} (exit status $rc2)"
    echo "  nginx's log, archive requests: $(archive_requests "$d/second.log" "$file" | wc -l)" \
        "($(archive_requests "$d/second.log" "$file" | awk '{ print $1 }' | sort | uniq -c | awk '{ printf "%s%s x%d", sep, $2, $1; sep = ", " }'))"
    local listed
    listed=$(describe_requests "$d/second.log" "$file")
    if [ "$(echo "$listed" | wc -l)" -gt 4 ]; then
        echo "$listed" | sed -n '1,3p'
        echo "    ..."
        echo "$listed" | sed -n '$p'
    else
        echo "$listed"
    fi
    echo "  ranges: $(coverage "$d/second.log" "$file" "$d/kept.ranges" "$size")"
    echo "  sent for the archive: $sent2 bytes ($(mib "$sent2")); missing after attempt 1: $((size - prefix)) bytes"
    local total=$((sent1 + sent2)) over probe
    over=$((total - size))
    probe=$(archive_requests "$d/second.log" "$file" | awk -v p="bytes=$prefix-" '$3 == p { s += $4 } END { print s + 0 }')
    echo "  beyond what each attempt kept or needed: attempt 1 $((sent1 - prefix)) bytes ($(mib $((sent1 - prefix))):" \
        "bytes in flight and not written), attempt 2 $((sent2 - size + prefix))" \
        "bytes ($(mib $((sent2 - size + prefix)))), of which $probe in a first answer for the whole rest (Range: bytes=$prefix-, dropped after its head)"
    local verdict=ok
    if [ "$how" = kill ]; then
        echo "  over the wire: $(awk -v t="$total" -v s="$size" 'BEGIN { printf "%.3f", t / s }') x the archive"
        [ "$total" -le $((size * 105 / 100)) ] || verdict="OVER the target of 1.05 x the archive"
    else
        [ "$over" -le $((4 << 20)) ] || verdict="OVER the target of a few MiB (4 MiB)"
    fi
    echo "total sent: $total bytes ($(mib "$total")) for an archive of $size: $over bytes ($(mib "$over")) over it; $verdict"
    local installed=no
    [ "$rc2" -eq 0 ] && [ "$answer2" = '{"command":"install_version","resolve":null}' ] &&
        events_of "$d/second.out" | grep -q '"type":"verifying"' && installed=yes
    echo "installed with the archive verified: $installed"
    [ "$installed" = yes ] && [ -n "$resumed" ] && [ "$resumed" = "$prefix" ] || TOTAL_OK=0
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$d"
}

echo "nginx: $(nginx -v 2>&1 | sed 's/^nginx version: //'), TLS, http2 on 127.0.0.1:$PORT; curl: $(curl --version | head -n 1 | cut -d' ' -f1-2)"
echo "making a release of one $SIZE_MIB MiB payload of random bytes, as a stored zip and a 7z (Copy), in $WORK" >&2
make_tls
make_release
for s in $SCENARIOS; do run_scenario "$s"; done
echo
[ "$TOTAL_OK" -eq 1 ] && echo "every scenario resumed from what it kept and installed" ||
    { echo "a scenario did not resume from what it kept or did not install" >&2; exit 1; }
