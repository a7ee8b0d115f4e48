#!/usr/bin/env bash
# Installs everything Quorvane's example, tests and checks need on a Debian
# machine with R: system packages through apt, the rest from CRAN.
set -euo pipefail

debian_packages=(
  r-cran-ranger r-cran-pls r-cran-mlbench r-cran-roxygen2 r-cran-cli
  r-cran-testthat cmake g++ libgtest-dev clang libclang-rt-14-dev valgrind
)

missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
