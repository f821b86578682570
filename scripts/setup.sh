#!/usr/bin/env bash
# Installs what Quorvane needs from Debian's archive; does nothing when
# everything is already there.
#   scripts/setup.sh run       build and run the gateway (make run, make install)
#   scripts/setup.sh package   the above, and build the Debian package (make package)
#   scripts/setup.sh test      the above, and the test and fuzz tools (make test, make fuzz)
# Without an argument: test (everything).
set -euo pipefail

run_packages=(
  build-essential cmake ninja-build pkg-config
  libsystemd-dev
  libssl-dev openssl
  libcurl4-openssl-dev curl
)
package_packages=(
  dpkg-dev file python3
  # systemd-analyze verify checks the unit.
  systemd
)
test_packages=(
  libgtest-dev libgmock-dev
  ncat locales-all
  clang llvm libclang-rt-14-dev
  prometheus
)

set_name=${1:-test}
case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${package_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: $0 [run|package|test]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
