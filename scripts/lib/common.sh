# Shared by the set-up scripts: install what is missing, then configure and build.
set -euo pipefail

REPO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PACKAGES=(build-essential cmake ninja-build ccache pkg-config binutils
  libprotobuf-dev protobuf-compiler libabsl-dev libicu-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libssl-dev openssl zlib1g-dev
  tzdata locales)

install_missing_packages() {
  local missing=()
  for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
      || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
}

# configure_and_build BUILD_DIR [extra cmake arguments...]
configure_and_build() {
  local build_dir=$1
  shift
  local extra=()
  [ "${CI:-}" = "true" ] && extra+=(-DWARNINGS_AS_ERRORS=ON)
  cmake -S "$REPO_ROOT" -B "$REPO_ROOT/$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "${extra[@]}" "$@"
  cmake --build "$REPO_ROOT/$build_dir" --parallel "$(nproc)"
}

# run_tests BUILD_DIR
run_tests() {
  ctest --test-dir "$REPO_ROOT/$1" --output-on-failure --parallel "$(nproc)" --timeout 900
}
