#!/usr/bin/env bash
# The main job on the bundled example: grouped importance of wavelength
# bands in the gasoline NIR spectra, printed and plotted to a PNG file,
# by default build/quorvane-gasoline.png: inside the checkout but out of
# R CMD check's sight (build/ is left out of the tarball).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/tools/setup.sh"
lib=$(bash "$root/tools/install.sh")
R_LIBS="$lib" Rscript "$root/inst/examples/gasoline.R" "${1:-$root/build/quorvane-gasoline.png}"
