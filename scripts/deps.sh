#!/usr/bin/env bash
# Installs the Debian packages the build needs, if any is missing. Safe to run again.
set -euo pipefail

# dpkg-dev and file: the Debian package's library dependencies (dpkg-shlibdeps reads the ELF files).
# clang-14 and its runtime: the fuzz targets (libFuzzer).
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev libreadline-dev libpcsclite-dev
          tshark dpkg-dev file clang-14 libclang-rt-14-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether users outside root may capture; the capture tests only read files.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
$sudo apt-get update -q
$sudo apt-get install -y -q "${missing[@]}"
