#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo host: it loads
# build/lib/libtallyhub.so, records a few events and prints the record batch.
source "$(dirname "$0")/lib/common.sh"
install_missing_packages
configure_and_build build
"$REPO_ROOT/build/bin/demo_host"
