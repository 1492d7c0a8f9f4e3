#!/usr/bin/env bash
# Builds one libFuzzer target with clang and runs it for a bounded time.
#   scripts/fuzz.sh NAME [SECONDS]    e.g. scripts/fuzz.sh metadata_fuzzer 600
# Findings and the corpus go to build-fuzz/runs/NAME/.
source "$(dirname "$0")/lib/common.sh"
name=${1:?usage: scripts/fuzz.sh NAME [SECONDS]}
seconds=${2:-600}
install_missing_packages
CC=clang CXX=clang++ cmake -S "$REPO_ROOT" -B "$REPO_ROOT/build-fuzz" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZERS=ON
cmake --build "$REPO_ROOT/build-fuzz" --target "$name" --parallel "$(nproc)"
run_dir="$REPO_ROOT/build-fuzz/runs/$name"
mkdir -p "$run_dir/corpus"
cd "$run_dir"
"$REPO_ROOT/build-fuzz/bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 corpus
