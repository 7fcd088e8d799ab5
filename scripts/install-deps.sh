#!/usr/bin/env bash
# Installs every Debian package that building and testing Quorvane needs.
# Idempotent; prints nothing when everything is already present.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config clang lld libclang-rt-14-dev clang-format-14
  # libraries
  libyaml-cpp-dev nlohmann-json3-dev libcli11-dev libfmt-dev libssh-dev libcpp-httplib-dev
  libssl-dev zlib1g-dev libcurl4-openssl-dev libgtest-dev libgmock-dev libbenchmark-dev
  # test-only oracle for the t distribution and the incomplete beta function
  libgsl-dev
  # peer-to-peer identity signatures; the reactor of the peer-to-peer stack
  libsecp256k1-dev libasio-dev
  # test peers and tools
  openssh-client curl jq tmux sshpass socat openssl python3-yaml python3-paramiko procps
  # independent UBX implementation (the GNSS layer's oracle); gpsd itself is not pulled in
  python3-gps
  # PTP peers (run measure-only) and packet dissection; network namespaces
  linuxptp tshark iproute2
  # HTTP load generator for bench/http_status_wrk.sh
  wrk
  # system-call trace: `test config` must open no socket and start no thread
  strace
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
