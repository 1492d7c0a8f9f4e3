#!/usr/bin/env bash
# Installs what is missing, builds both libraries and every test, and runs them all.
source "$(dirname "$0")/lib/common.sh"
install_missing_packages
configure_and_build build
run_tests build
