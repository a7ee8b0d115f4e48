# The survival measures on pbc (survival package): singleton importances by
# Harrell's concordance, Uno's concordance and the integrated Brier score,
# their correlations, and each measure's time as a ratio to Harrell's in the
# same run. Run from the checkout, with the package installed:
#
#   R_LIBS=build/lib Rscript bench/survival-measures.R [threads]

suppressPackageStartupMessages(library(Quorvane))
args <- commandArgs(trailingOnly = TRUE)
threads <- if (length(args) > 0L) as.integer(args[[1]]) else 2L

data(pbc, package = "survival")
pbc <- stats::na.omit(pbc[, c("time", "status", "age", "sex", "ascites", "hepato", "spiders",
                              "edema", "bili", "chol", "albumin", "copper", "alk.phos",
                              "ast", "trig", "platelet", "protime", "stage")])
pbc$status <- as.integer(pbc$status == 2)
x <- pbc[, -(1:2)]
y <- survival::Surv(pbc$time, pbc$status)
forest <- ranger::ranger(x = x, y = y, num.trees = 1000, keep.inbag = TRUE, seed = 1,
                         num.threads = threads)
groups <- stats::setNames(as.list(names(x)), names(x))

measured <- lapply(c(harrell = "harrell", uno = "uno", brier = "brier"), function(measure) {
  set.seed(7)
  seconds <- system.time(imp <- group_importance(forest, x, y, groups, measure = measure,
                                                 threads = threads, progress = FALSE))
  list(importance = imp$importance, seconds = seconds[["elapsed"]])
})
importance <- vapply(measured, `[[`, double(ncol(x)), "importance")
rownames(importance) <- names(x)
seconds <- vapply(measured, `[[`, double(1), "seconds")

cat(sprintf("pbc: %d cases, %d events, %d predictors, 1000 trees, %d threads, load %s\n",
            nrow(x), sum(pbc$status), ncol(x), threads,
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
print(signif(importance, 3))
cat("\ncorrelation of the singleton importances:\n")
print(round(stats::cor(importance), 3))
cat("\nseconds, and the ratio to Harrell's in this run:\n")
print(rbind(seconds = round(seconds, 3), ratio = round(seconds / seconds[["harrell"]], 2)))
