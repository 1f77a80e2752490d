#!/usr/bin/env bash
# The demo's clean-up ends what runs from its work folder (one that ignores SIGTERM too) and
# nothing else, not even a process of a folder whose name only begins like it.
set -u
source "$(dirname "$0")/../../scripts/demo_stop.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/qh-demo-stop.XXXXXX")
mkdir -p "$work/bin" "${work}x/bin"
cp /bin/sleep "$work/bin/game"
cp /bin/sleep "${work}x/bin/game"
"$work/bin/game" 300 &
game=$!
sh -c 'trap "" TERM; exec "$0" 300' "$work/bin/game" &
stubborn=$!
"${work}x/bin/game" 300 &
neighbour=$!
fail=0
alive() { kill -0 "$1" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" != Z ]; }
# Wait until each child runs its program (the stubborn one has set its trap by then).
for _ in $(seq 300); do
  [ "$(readlink "/proc/$game/exe")" = "$work/bin/game" ] && [ "$(readlink "/proc/$stubborn/exe")" = "$work/bin/game" ] &&
    [ "$(readlink "/proc/$neighbour/exe")" = "${work}x/bin/game" ] && break
  sleep 0.1
done
[ "$(demo_processes "$work" | sort -n | tr '\n' ' ')" = "$(printf '%s\n' "$game" "$stubborn" | sort -n | tr '\n' ' ')" ] ||
  { echo "FAIL: found $(demo_processes "$work" | tr '\n' ' '), want $game $stubborn"; fail=1; }
stop_demo_processes "$work"
for _ in $(seq 300); do
  alive "$game" || alive "$stubborn" || break
  sleep 0.1
done
for pid in "$game" "$stubborn"; do
  alive "$pid" && { echo "FAIL: $pid still runs from the work folder"; fail=1; }
done
alive "$neighbour" || { echo "FAIL: the neighbour's process was ended"; fail=1; }
kill -9 "$game" "$stubborn" "$neighbour" 2>/dev/null
wait 2>/dev/null
rm -rf "$work" "${work}x"
[ $fail = 0 ] && echo "demo clean-up: ends its own processes only"
exit $fail
