# Shared by the benchmarks: sourced, not run. Expects BIN and WORK.

# Serves $WORK/release (extra arguments go to the server) and sets BASE and SERVER_PID.
start_release_server() {
    "$BIN/quillhaven-release-server" --root "$WORK/release" --tls-dir "$WORK/tls" --port-file "$WORK/port" "$@" \
        >"$WORK/server.log" 2>&1 &
    SERVER_PID=$!
    for _ in $(seq 100); do [ -s "$WORK/port" ] && break; sleep 0.05; done
    BASE="https://127.0.0.1:$(cat "$WORK/port")/"
    export XDG_DATA_HOME="$WORK/data" SSL_CERT_FILE="$WORK/tls/ca.pem" NO_COLOR=1
}

# Points the launcher at the server and installs VERSION; its answers go to OUT.
install_from_server() {  # VERSION OUT
    "$BIN/quillhaven-invoke" set_manifest_url "{\"url\":\"$BASE\"}" fetch_manifest '{"force":true}' \
        install_version "{\"version\":\"$1\",\"onEvent\":\"__CHANNEL__:1\"}" >"$2" 2>/dev/null ||
        { echo "install of $1 failed" >&2; cat "$2" >&2; exit 1; }
}

now() { date +%s.%N; }
