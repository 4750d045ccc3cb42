#!/usr/bin/env bash
# Four power events (OB OL OB OL) through the real upswatch while its history
# file cannot be written, and what came of them: how many were told, how many
# told with durable=0, how many are in the file after the fault ended and a
# kill -9, and the longest round trip of an upswatch-query list sent every
# 20 ms meanwhile (so how long the node did not answer).
#
#   bench/upswatch/history-faults.sh lock|unwritable|full BIN_DIR
#
#   lock        another process holds the write lock (sqlite3: BEGIN IMMEDIATE) for 6 s
#   unwritable  no write of upswatch goes through (prlimit --fsize=0, as a
#               read-only file system), lifted after the events
#   full        no file of upswatch may grow (prlimit --fsize at the WAL's size,
#               a reader holding the WAL so that it must grow), lifted after
#
# Needs NUT (dummy-ups, upsd), sqlite3 and prlimit; BIN_DIR holds upswatch and
# upswatch-query.
set -u
mode=$1; bin=$2
sim=$(cd "$(dirname "$0")/../.." && pwd)/tools/simulated-ups/simulated-ups.sh
work=$(mktemp -d /tmp/history-faults-XXXXXX); cd "$work"
eval "$($sim start)"
export WQXIPC_DIR=$work/ipc; mkdir -m 0700 ipc
"$bin/upswatch" "simulated@127.0.0.1:$UPS_AGENT_PORT" --state-dir "$work/state" --read-period-ms 200 2> upswatch.log &
up=$!
until "$bin/upswatch-query" list > /dev/null 2>&1; do sleep 0.1; done
"$bin/upswatch-query" watch --json > watch.log 2>&1 &
watch=$!
sleep 1
# A request every 20 ms; its round trip in ms, one a line.
( while :; do t0=$(date +%s%N); "$bin/upswatch-query" list > /dev/null 2>&1 || echo fail; t1=$(date +%s%N); echo $(( (t1 - t0) / 1000000 )); sleep 0.02; done ) > pings.log &
ping=$!
db=$work/state/history.db
case $mode in
  lock) sqlite3 "$db" "BEGIN IMMEDIATE;" ".shell sleep 6" & holder=$!; sleep 0.5 ;;
  unwritable) prlimit --pid $up --fsize=0:unlimited ;;
  full) sqlite3 "$db" "BEGIN;" "SELECT count(*) FROM events;" ".shell sleep 6" & holder=$!; sleep 0.3
        prlimit --pid $up --fsize=$(stat -c %s "$db-wal"):unlimited ;;
esac
for s in OB OL OB OL; do $sim set ups.status "$s" > /dev/null; sleep 1; done
case $mode in
  lock) wait $holder ;;
  unwritable) prlimit --pid $up --fsize=unlimited:unlimited ;;
  full) prlimit --pid $up --fsize=unlimited:unlimited; wait $holder ;;
esac
sleep 3
kill $ping; kill $watch
kill -9 $up; wait $up 2>/dev/null
told=$(grep -c '"kind": "on_battery\(_cleared\)\?"' watch.log)
notkept=$(grep '"kind": "on_battery\(_cleared\)\?"' watch.log | grep -c '"durable": false')
seqs=$(grep -o '"event": [0-9]*, "time_ms": [0-9]*, "ups": "[^"]*", "kind": "on_battery[a-z_]*"' watch.log | grep -o '"event": [0-9]*' | grep -o '[0-9]*' | tr '\n' ' ')
kept=0; for q in $seqs; do n=$(sqlite3 "$db" "select count(*) from events where seq=$q and kind like 'on_battery%'"); kept=$((kept + n)); done
echo "mode=$mode power events told=$told told with durable=0=$notkept kept after kill -9=$kept (seqs $seqs)"
echo "requests: $(grep -vc fail pings.log) answered, $(grep -c fail pings.log) failed, longest round trip $(grep -v fail pings.log | sort -n | tail -1) ms"
grep -E "cannot be written|written again" upswatch.log | cut -c1-220
$sim stop > /dev/null
rm -rf "$work"
