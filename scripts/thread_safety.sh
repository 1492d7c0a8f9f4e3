#!/usr/bin/env bash
# Checks the lock annotations (ABSL_GUARDED_BY and the like) with clang's
# thread-safety analysis: every C++ source of a configured build is compiled
# with -fsyntax-only -Wthread-safety, warnings of that kind being errors.
#   scripts/thread_safety.sh [BUILD_DIR]    (default: build)
source "$(dirname "$0")/lib/common.sh"
build_dir=${1:-build}
compile_commands="$REPO_ROOT/$build_dir/compile_commands.json"
[ -f "$compile_commands" ] || configure_and_build "$build_dir"
out_dir="$REPO_ROOT/$build_dir-thread-safety"
mkdir -p "$out_dir"
cmake -DCOMPILE_COMMANDS="$compile_commands" -DOUT_DIR="$out_dir" -DSOURCE_DIR="$REPO_ROOT" \
  -DBUILD_DIR="$REPO_ROOT/$build_dir" \
  -P "$REPO_ROOT/scripts/lib/thread_safety_ninja.cmake"
ninja -C "$out_dir" -k 0 -j "$(nproc)"
echo "Thread-safety analysis: clean"
