# Writes the fuzz target's seed corpus: for each of the nine routines a few
# valid inputs, that is mode byte 0 (small counts, generated proper trees,
# no hostile edits) or 0x20 (the same with extreme draws), a seed, and
# bytes from a fixed generator. Run from the repository root:
#   Rscript tests/fuzz/make_corpus.R
routines <- c("R_varImpGroup", "R_varImpGroup_Reg", "predictClassTree",
              "predictRegTree", "zeroInt", "permuteOOBgroupByIndexes",
              "permuteOOBgroup", "R_varImpGroupTrees", "R_varImpGroupTrees_Reg")
dir <- file.path("tests", "fuzz", "corpus")
dir.create(dir, showWarnings = FALSE, recursive = TRUE)
unlink(list.files(dir, full.names = TRUE))
set.seed(20240611)
for (r in seq_along(routines)) {
  for (k in 1:3) {
    mode <- if (k == 3) 0x20 else 0x00
    body <- sample(0:255, sample(c(120, 400, 900), 1), replace = TRUE)
    bytes <- as.raw(c(r - 1, mode, sample(0:255, 4, replace = TRUE), body))
    writeBin(bytes, file.path(dir, sprintf("%d-%s-%d", r - 1, routines[r], k)))
  }
}
