#!/bin/sh
# A machine's shutdown command in the guard's tests: records when it started,
# then waits the machine's lead time (what its shutdown would take) and ends
# the machine's guard, its parent, as the machine's end would (recorded as
# NAME-end just before).
# "kill" ends the guard with SIGKILL, so that it has no last word.
#   recorder.sh NAME RECORD LEAD_S end|stay|kill
echo "$(date +%s%3N) $1" >> "$2"
echo "shutting down $1"
[ "$4" = stay ] && exit 0
sleep "$3"
echo "$(date +%s%3N) $1-end" >> "$2"
if [ "$4" = kill ]; then kill -KILL "$PPID"; else kill -TERM "$PPID"; fi
