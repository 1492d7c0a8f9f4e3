#!/usr/bin/env bash
# Installs what is missing, builds, starts the local logging service on
# 127.0.0.1 and runs the demo host against it: the host loads
# build/lib/libtallyhub.so, records a few events and uploads its record
# batches, which the service prints decoded.
# Then the crash demo: a host registers with the crash handler, sets
# annotations and crashes; the report reader prints the report the handler
# wrote.
source "$(dirname "$0")/lib/common.sh"
install_missing_packages
configure_and_build build

service_output=$(mktemp)
crash_data=$(mktemp -d)
"$REPO_ROOT/build/bin/log_service" > "$service_output" &
service_pid=$!
trap 'kill "$service_pid" 2>/dev/null; wait "$service_pid" 2>/dev/null || true; rm -rf "$service_output" "$crash_data"' EXIT

port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^log_service listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$service_output")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: the local logging service did not start" >&2
  exit 1
fi

TALLYHUB_LOG_ENDPOINT="http://127.0.0.1:$port/log?hasfast=true" "$REPO_ROOT/build/bin/demo_host"
echo "The local logging service on 127.0.0.1:$port received:"
sed 1d "$service_output"

# The handler ends the crashed host; the braces keep the shell's "Killed"
# notice out of the output, not the host's own lines.
{ LOCALAPPDATA="$crash_data" "$REPO_ROOT/build/bin/crash_report_demo" 2>&3 || true; } 3>&2 2>/dev/null
"$REPO_ROOT/build/bin/embercase_report_reader" "$crash_data/Vantora/CrashDemo/Faultwatch/Embercase"
