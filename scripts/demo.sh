#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo host: it loads
# build/lib/libtallyhub.so, records a few events and prints the record batch.
# Then the crash demo: a host registers with the crash handler, sets
# annotations and crashes; the report reader prints the report the handler
# wrote.
source "$(dirname "$0")/lib/common.sh"
install_missing_packages
configure_and_build build
"$REPO_ROOT/build/bin/demo_host"

crash_data=$(mktemp -d)
trap 'rm -rf "$crash_data"' EXIT
LOCALAPPDATA="$crash_data" "$REPO_ROOT/build/bin/crash_report_demo" || true
"$REPO_ROOT/build/bin/embercase_report_reader" "$crash_data/Vantora/CrashDemo/Faultwatch/Embercase"
