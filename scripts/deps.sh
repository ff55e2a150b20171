#!/usr/bin/env bash
# Installs the Debian packages the build needs and lacks. As root it runs
# apt-get; otherwise it names what is missing and stops.
set -euo pipefail
pkgs=(g++ cmake make pkg-config python3 googletest libgtest-dev libgmock-dev
      libbenchmark-dev libpugixml-dev libsqlite3-dev sqlite3 libboost-dev libtirpc-dev
      libzstd-dev nlohmann-json3-dev)
[ "${1:-}" = "--fuzz" ] && pkgs+=(clang libclang-rt-dev)
# The checks of `make check`: layout and clang-tidy over a clang build.
[ "${1:-}" = "--check" ] && pkgs+=(clang clang-format clang-tidy)
# Only for the gRPC baseline of the benchmarks; the suite runs without it.
[ "${1:-}" = "--bench" ] && pkgs+=(libgrpc++-dev protobuf-compiler protobuf-compiler-grpc)
missing=()
for p in "${pkgs[@]}"; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) == *"install ok installed"* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "These Debian packages are missing: ${missing[*]}" >&2
  echo "Install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
