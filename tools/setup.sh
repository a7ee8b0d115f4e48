#!/usr/bin/env bash
# Installs everything Quorvane's example, tests and checks need on a Debian
# machine with R: system packages through apt, the rest from CRAN.
set -euo pipefail

debian_packages=(
  r-cran-ranger r-cran-pls r-cran-mlbench r-cran-roxygen2 r-cran-cli
  r-cran-testthat r-cran-survival r-cran-callr r-cran-ps
  r-cran-dqrng r-cran-sitmo r-cran-future r-cran-future.apply r-cran-progressr
  r-cran-caret r-cran-recipes r-cran-hardhat r-cran-dplyr r-cran-tibble
  r-cran-data.table r-cran-checkmate r-cran-uuid r-cran-digest r-cran-backports
  r-cran-generics r-cran-tidyr r-cran-purrr r-cran-withr r-cran-prettyunits
  r-cran-palmerpenguins r-cran-globals r-cran-listenv r-cran-parallelly
  r-cran-ggplot2 r-cran-lintr r-cran-pkgdown r-cran-rlang r-cran-partykit
  cmake g++ libgtest-dev clang libclang-rt-14-dev clang-format valgrind shellcheck qpdf
)

# Front ends whose fitted models group_importance() unwraps and forest
# engines it reads (grf), which Debian
# does not package, and the versions they need of packages Debian has
# older: "name" or "name>=version".
cran_packages=(checkmate\>=2.2.0 parsnip workflows mlr3 mlr3learners grf)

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

MAKEFLAGS="-j$(nproc)" Rscript "$(dirname "$0")/install-cran.R" "${cran_packages[@]}"
