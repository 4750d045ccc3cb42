#!/usr/bin/env bash
# A simulated UPS for tests, benchmarks and trying things out: NUT's dummy-ups
# driver serving a copy of a device file, and upsd listening on 127.0.0.1,
# with their configuration and state in a folder of their own.
#
#   eval "$(simulated-ups.sh start)"      # starts, prints the settings to export
#   simulated-ups.sh stop                 # stops what start started, removes the folder
#
# Every action but start finds its instance through --dir DIR or the
# SIMULATED_UPS_DIR variable that start prints. With SIMULATED_UPS_REGISTRY
# set, start adds the instance folder as a line to that file, so that whoever
# set it can stop what was left running. With --count N one upsd serves N
# UPSes, each with a driver and a device file of its own; --ups NAME makes an
# action act on one of them instead of the first.
set -euo pipefail

readonly HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
readonly DRIVER=/lib/nut/dummy-ups
readonly UPSD=/lib/nut/upsd   # /usr/sbin/upsd is a wrapper that insists on the system's nut.conf
readonly WAIT_TENTHS=100      # every wait below gives up after 10 s

usage() {
  cat <<'EOF'
Usage: simulated-ups.sh [--dir DIR] [--ups NAME] ACTION [ARGS]

Actions:
  start [--port N] [--name NAME] [--device FILE] [--count N]
                   start dummy-ups and upsd on 127.0.0.1 (a free port unless
                   given; UPS "simulated"; the shipped device file unless given)
                   and print the settings to export; with --count N upsd
                   serves N UPSes, NAME and NAME-2 to NAME-N, each with a
                   driver and a copy of the device file of its own
  stop             stop the driver and upsd of this instance, remove its folder
  status           exit 0 when upsd answers for the UPS, 1 otherwise
  env              print the settings to export again
  stop-driver      stop the driver (upsd then reports "driver not connected")
  start-driver     start the driver again and wait until its data is in
  freeze | thaw    stop upsd with SIGSTOP / let it go on with SIGCONT
  freeze-driver | thaw-driver
                   the same for the driver (upsd reports its data as stale
                   after MAXAGE, 5 s here)
  restart-upsd     stop upsd and start it again on the same port
  set VAR VALUE    change a variable in the served device file and wait until
                   upsd reports the new value

DIR defaults to $SIMULATED_UPS_DIR. The actions on a driver and set act on
the UPS named by --ups, the first one (NAME) unless given.
EOF
}

die() { echo "simulated-ups: $*" >&2; exit 1; }

# The user the daemons run as: as root they would switch to "nut" unless told.
run_user() { id -un; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

load_instance() {
  [ -n "${dir:-}" ] || die "no instance: pass --dir or set SIMULATED_UPS_DIR"
  [ -f "$dir/instance" ] || die "$dir holds no simulated UPS"
  # shellcheck disable=SC1091
  . "$dir/instance"
  names="${names:-$name}"
  first="$name"
  if [ -n "${chosen_ups:-}" ]; then
    case " $names " in
      *" $chosen_ups "*) name="$chosen_ups" ;;
      *) die "$dir serves no UPS named $chosen_ups (it serves $names)" ;;
    esac
  fi
  export NUT_CONFPATH="$dir/etc" NUT_STATEPATH="$dir/state"
}

# The files of the UPS $name: the first keeps the names of a single-UPS
# instance, so that whoever reads them directly finds them.
device_file() { if [ "$name" = "$first" ]; then echo "$dir/etc/device.dev"; else echo "$dir/etc/device-$name.dev"; fi; }
driver_tag() { if [ "$name" = "$first" ]; then echo driver; else echo "driver-$name"; fi; }

print_env() {
  printf 'export UPS_AGENT_PORT=%q\n' "$port"
  printf 'export UPS_AGENT_UPS=%q\n' "$name"
  printf 'export SIMULATED_UPS_DIR=%q\n' "$dir"
}

# True when the pid is alive and was started by this instance (it carries the
# instance's state folder in its environment), so that a recycled pid is
# never signalled.
ours() {
  local pid="$1"
  [ -n "$pid" ] && [ -r "/proc/$pid/environ" ] &&
    tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qxF "NUT_STATEPATH=$dir/state"
}

pid_of() { cat "$dir/$1.pid" 2>/dev/null || true; }

# Waits until the process shows as stopped, so that a freeze is in force when
# the action returns.
wait_stopped() {
  local pid="$1" i
  for ((i = 0; i < WAIT_TENTHS; i++)); do
    [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = T ] && return 0
    sleep 0.1
  done
  die "pid $pid does not stop"
}

# Stops one daemon of this instance with SIGSTOP and waits until it is.
freeze_process() {
  local what="$1" pid
  pid="$(pid_of "$what")"
  ours "$pid" || die "$2 is not running"
  kill -STOP "$pid"
  wait_stopped "$pid"
}

# Ends one daemon that this instance started, waiting until it is gone.
end_process() {
  local what="$1" pid
  pid="$(pid_of "$what")"
  if ours "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true   # a frozen upsd acts on TERM only once it runs
    local i=0
    while [ -d "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ]; do
      i=$((i + 1))
      if [ "$i" -eq 30 ]; then kill -KILL "$pid" 2>/dev/null || true; fi
      [ "$i" -gt "$WAIT_TENTHS" ] && die "$what (pid $pid) does not end"
      sleep 0.1
    done
  fi
  rm -f "$dir/$what.pid"
}

query() { upsc "$name@127.0.0.1:$port" "$@" 2>/dev/null; }

# Waits until upsd answers with the driver's data in (ups.status not WAIT).
wait_ready() {
  local i status
  for ((i = 0; i < WAIT_TENTHS; i++)); do
    status="$(query ups.status || true)"
    if [ -n "$status" ] && [ "$status" != WAIT ]; then return 0; fi
    sleep 0.1
  done
  die "upsd on port $port does not answer for $name (see $dir/*.log)"
}

# Each daemon runs in a session of its own (setsid). In the starter's process
# group a signal to that whole group would reach it too: a SIGCONT there (job
# control, a run paused and resumed, the kernel's SIGHUP and SIGCONT to a
# group left orphaned with a stopped member) thaws a frozen upsd behind its
# test's back. The script runs without job control, so none of its background
# commands leads a group: setsid then makes the session in the same process,
# and $! stays the daemon's pid.

# Starts the driver and waits for its socket, so that upsd finds it at once
# instead of retrying later.
start_driver() {
  local tag; tag="$(driver_tag)"
  setsid "$DRIVER" -a "$name" -u "$(run_user)" -F >>"$dir/$tag.log" 2>&1 </dev/null &
  echo $! > "$dir/$tag.pid"
  local i
  for ((i = 0; i < WAIT_TENTHS; i++)); do
    [ -S "$dir/state/dummy-ups-$name" ] && return 0
    sleep 0.1
  done
  die "the driver of $name does not start (see $dir/$tag.log)"
}

start_upsd() {
  setsid "$UPSD" -u "$(run_user)" -F >>"$dir/upsd.log" 2>&1 </dev/null &
  echo $! > "$dir/upsd.pid"
}

# Waits until this instance's upsd listens on its port; false when it ended
# first. A free port can be handed to two instances at once: the upsd that
# lost the race ends, and the winner's answers must not pass for its own.
upsd_listens() {
  local pid i
  pid="$(pid_of upsd)"
  for ((i = 0; i < WAIT_TENTHS; i++)); do
    ss -Htlnp 2>/dev/null | grep -F " 127.0.0.1:$port " | grep -qF "pid=$pid," && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

write_port() {
  # A short MAXAGE: a frozen driver shows as stale data after 5 s, not 15.
  printf 'LISTEN 127.0.0.1 %s\nMAXAGE 5\n' "$port" > "$dir/etc/upsd.conf"
  printf 'port=%s\nname=%s\nnames=%q\n' "$port" "$first" "$names" > "$dir/instance"
}

do_start() {
  local device="$HERE/simulated-ups.dev" count=1
  port="" name=simulated
  while [ $# -gt 0 ]; do
    case "$1" in
      --port) port="$2"; shift 2 ;;
      --name) name="$2"; shift 2 ;;
      --device) device="$2"; shift 2 ;;
      --count) count="$2"; shift 2 ;;
      *) die "start: unknown option $1" ;;
    esac
  done
  [[ "$count" =~ ^[1-9][0-9]*$ ]] || die "start: --count takes a number of UPSes from 1 on"
  first="$name" names="$name"
  local k
  for ((k = 2; k <= count; k++)); do names="$names $first-$k"; done
  [ -x "$DRIVER" ] && [ -x "$UPSD" ] || die "NUT is not installed (nut-server, nut-client)"
  [ -r "$device" ] || die "cannot read device file $device"
  local chosen=0
  [ -n "$port" ] || { port="$(free_port)"; chosen=1; }
  if [ -z "${dir:-}" ]; then
    dir="$(mktemp -d "${TMPDIR:-/tmp}/simulated-ups.XXXXXX")"
  elif [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
    # stop removes the folder: it must hold nothing but the instance.
    die "$dir is not empty"
  fi
  mkdir -p "$dir/etc" "$dir/state"
  # One spelling of the folder, so that the daemons' environment matches it
  # whatever path a later action is given.
  dir="$(cd "$dir" && pwd -P)"
  # A start that fails half-way stops what it started.
  trap 'do_stop' EXIT
  if [ -n "${SIMULATED_UPS_REGISTRY:-}" ]; then
    printf '%s\n' "$dir" >> "$SIMULATED_UPS_REGISTRY" || die "cannot add to $SIMULATED_UPS_REGISTRY"
  fi
  : > "$dir/etc/ups.conf"
  for name in $names; do
    cp "$device" "$(device_file)"
    cat >> "$dir/etc/ups.conf" <<EOF
[$name]
  driver = dummy-ups
  port = $(basename "$(device_file)")
  desc = "Simulated UPS"
  pollinterval = 1
EOF
  done
  name="$first"
  : > "$dir/etc/upsd.users"
  echo "MODE=standalone" > "$dir/etc/nut.conf"
  write_port
  load_instance
  for name in $names; do start_driver; done
  name="$first"
  local tries=1
  start_upsd
  until upsd_listens; do
    [ "$chosen" = 1 ] && [ "$tries" -lt 5 ] ||
      die "upsd cannot listen on 127.0.0.1:$port (see $dir/upsd.log)"
    end_process upsd
    port="$(free_port)"
    tries=$((tries + 1))
    write_port
    start_upsd
  done
  for name in $names; do wait_ready; done
  name="$first"
  trap - EXIT
  print_env
}

do_stop() {
  end_process upsd
  for name in ${names:-$name}; do end_process "$(driver_tag)"; done
  rm -rf "$dir"
}

do_set() {
  [ $# -eq 2 ] || die "usage: set VAR VALUE"
  local var="$1" value="$2" file mtime
  file="$(device_file)"
  awk -v var="$var" -v value="$value" '
    index($0, var ":") == 1 { print var ": " value; found = 1; next }
    { print }
    END { if (!found) print var ": " value }' "$file" > "$file.new"
  # The driver rereads the file when its modification time (in seconds)
  # changes, so never let two rewrites share a second.
  mtime="$(stat -c %Y "$file")"
  mv "$file.new" "$file"
  local now; now="$(date +%s)"
  [ "$now" -gt "$mtime" ] || now=$((mtime + 1))
  touch -d "@$now" "$file"
  local i
  for ((i = 0; i < WAIT_TENTHS; i++)); do
    [ "$(query "$var" || true)" = "$value" ] && return 0
    sleep 0.1
  done
  die "upsd does not report $var = $value"
}

main() {
  dir="${SIMULATED_UPS_DIR:-}"
  chosen_ups=""
  while [ $# -ge 2 ]; do
    case "$1" in
      --dir) dir="$2"; shift 2 ;;
      --ups) chosen_ups="$2"; shift 2 ;;
      *) break ;;
    esac
  done
  local action="${1:-}"
  [ $# -gt 0 ] && shift
  # An existing instance is known by the canonical path of its folder.
  if [ "$action" != start ] && [ -n "$dir" ] && [ -d "$dir" ]; then dir="$(cd "$dir" && pwd -P)"; fi
  case "$action" in
    start) do_start "$@" ;;
    stop) load_instance; do_stop ;;
    status)
      load_instance
      if query ups.status >/dev/null; then echo "running on 127.0.0.1:$port ($name)"
      else echo "not answering"; exit 1; fi ;;
    env) load_instance; print_env ;;
    stop-driver)
      load_instance; end_process "$(driver_tag)"
      # upsd notices the closed driver socket at once; wait until it says so.
      local i answer
      for ((i = 0; i < WAIT_TENTHS; i++)); do
        answer="$(upsc "$name@127.0.0.1:$port" ups.status 2>&1 || true)"
        case "$answer" in *"not connected"*) exit 0 ;; esac
        sleep 0.1
      done
      die "upsd still reports the driver as connected" ;;
    start-driver)
      load_instance; ours "$(pid_of "$(driver_tag)")" && die "the driver is running"
      start_driver; wait_ready ;;
    freeze) load_instance; freeze_process upsd upsd ;;
    thaw) load_instance; ours "$(pid_of upsd)" || die "upsd is not running"; kill -CONT "$(pid_of upsd)"; wait_ready ;;
    freeze-driver) load_instance; freeze_process "$(driver_tag)" "the driver" ;;
    thaw-driver) load_instance; ours "$(pid_of "$(driver_tag)")" || die "the driver is not running"; kill -CONT "$(pid_of "$(driver_tag)")"; wait_ready ;;
    restart-upsd)
      load_instance; end_process upsd; start_upsd
      upsd_listens || die "upsd cannot listen on 127.0.0.1:$port again (see $dir/upsd.log)"
      wait_ready ;;
    set) load_instance; do_set "$@" ;;
    -h | --help | help) usage ;;
    *) usage >&2; exit 2 ;;
  esac
}

main "$@"
