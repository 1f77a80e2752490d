# Sourced by scripts/demo.sh. Games and dedicated servers started from the demo outlive the
# launcher, as they would for a user; the demo's work folder goes when it ends, so each
# process running from there (its command line names the folder) is ended first.
demo_processes() {
  local work=$1 file pid
  # The pattern comes through a descriptor, so that grep's own command line does not hold it.
  for file in $(grep -lsF -f <(printf '%s/\n' "$work") /proc/[0-9]*/cmdline); do
    pid=${file#/proc/}
    pid=${pid%/cmdline}
    [ "$pid" = "$$" ] || echo "$pid"
  done
  return 0
}
stop_demo_processes() {
  local work=$1 pids
  pids=$(demo_processes "$work")
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
  for _ in $(seq 50); do
    pids=$(demo_processes "$work")
    [ -n "$pids" ] || return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -9 $pids 2>/dev/null || true
}
