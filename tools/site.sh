#!/usr/bin/env bash
# Builds the pkgdown site (reference, vignette, news) into build/site from
# the package installed into build/lib, without network: pkgdown is told
# there is no internet, so it looks nothing up on CRAN, and the site's
# assets come from the installed pkgdown and bslib.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
lib=$(bash "$root/tools/install.sh")
cd "$root"
R_LIBS="$lib" Rscript -e '
  options(pkgdown.internet = FALSE, Quorvane.threads = 2)
  pkgdown::build_site(preview = FALSE, devel = FALSE, new_process = FALSE, install = FALSE)'
echo "site in $root/build/site"
