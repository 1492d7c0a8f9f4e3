#!/usr/bin/env bash
# Crash soak (not run by CI): runs the crash report demo RUNS times (1000 by
# default), cycling through its crash kinds, against one report database, and
# prints how many reports the handler wrote against how many runs, with every
# run that hung (still alive after 90 seconds) or ended otherwise than
# expected. Needs a built tree (scripts/test.sh or scripts/demo.sh).
set -uo pipefail
REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RUNS=${1:-1000}
HOST="$REPO_ROOT/build/bin/crash_report_demo"
READER="$REPO_ROOT/build/bin/embercase_report_reader"
KINDS=(ud2 abort null divide threads simulated)

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
hangs=0
unexpected=0
start=$(date +%s)
for ((run = 0; run < RUNS; ++run)); do
  kind=${KINDS[run % ${#KINDS[@]}]}
  began=$SECONDS
  # The braces keep the shell's own "Killed" notice out of the output.
  { LOCALAPPDATA="$data" timeout -s KILL 90 "$HOST" "$kind" >/dev/null 2>"$data/last.err"; } 2>/dev/null
  status=$?
  # The handler ends a crashed host with SIGKILL (status 137); a report
  # without a crash exits 0. timeout's own kill is the same signal, so a hang
  # is told by the time it took.
  if [ "$kind" = simulated ]; then expected=0; else expected=137; fi
  if [ $((SECONDS - began)) -ge 89 ]; then
    hangs=$((hangs + 1))
    echo "run $run ($kind): hung"
  elif [ "$status" -ne "$expected" ]; then
    unexpected=$((unexpected + 1))
    echo "run $run ($kind): status $status"
    tail -3 "$data/last.err"
  fi
done
elapsed=$(($(date +%s) - start))
written=$("$READER" "$data/Vantora/CrashDemo/Faultwatch/Embercase" | sed -n '1s/ pending.*//p')
echo "runs: $RUNS, reports written: ${written:-0}, hangs: $hangs, other endings: $unexpected," \
  "seconds: $elapsed"
[ "${written:-0}" -eq "$RUNS" ] && [ "$hangs" -eq 0 ] && [ "$unexpected" -eq 0 ]
