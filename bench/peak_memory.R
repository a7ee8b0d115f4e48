# Peak memory of one native call, measured in a fresh R process:
#
#   Rscript peak_memory.R <shared library> <routine> <arguments.rds>
#
# Prints how far the process's peak resident set (VmHWM) rose above its
# resident set during one .C call of the routine, in kB. Run it with
# GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096 so that every allocation
# of a page or more is mapped fresh and handed back when freed: the rise
# then counts the call's own memory, not pages an earlier allocation left.
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}

argv <- commandArgs(trailingOnly = TRUE)
info <- dyn.load(argv[[1]])
args <- readRDS(argv[[3]])
invisible(gc(full = TRUE))
writeLines("5", "/proc/self/clear_refs")
resident <- status_kb("VmRSS")
call <- c(list(argv[[2]]), args, list(NAOK = TRUE, PACKAGE = info[["name"]]))
invisible(do.call(".C", call))
cat(status_kb("VmHWM") - resident, "\n")
