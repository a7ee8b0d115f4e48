# Peak memory of one group_importance() call, measured in a fresh R process:
#
#   Rscript peak_memory.R <library> <call.rds>
#
# call.rds holds the converted forest, x, y, groups and the arguments of the
# call. Prints how far the process's peak resident set rose during the call
# above the resident set before it, in kB (Linux: the peak is reset by
# writing 5 to /proc/self/clear_refs). Run it with
# GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096 so that every allocation
# of a page or more is mapped fresh and the rise counts it.
argv <- commandArgs(trailingOnly = TRUE)
library(Quorvane, lib.loc = argv[[1]])
call <- readRDS(argv[[2]])
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(strsplit(trimws(sub(".*:", "", line)), " +")[[1]][1])
}
invisible(gc(full = TRUE))
writeLines("5", "/proc/self/clear_refs")
resident <- status_kb("VmRSS")
set.seed(1)
result <- do.call(group_importance, c(list(call$forest, call$x, call$y, call$groups), call$args))
cat(status_kb("VmHWM") - resident, "\n")
