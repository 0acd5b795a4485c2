#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmark need.
# A no-op when everything is present; runs `apt-get update` only when a package
# cannot be found in the current package lists.
set -euo pipefail

packages=(
  cmake g++ make python3
  libboost-dev libboost-filesystem-dev libboost-iostreams-dev libboost-system-dev
  zlib1g-dev libgtest-dev
)
# Extra tools for the sanitizer, fuzzing and benchmark runs: only asked for by
# the scripts that use them.
for extra in "$@"; do packages+=("$extra"); done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
