# Peak memory of one native importance call, measured in a fresh R process:
#
#   Rscript peak_memory.R <benchmark library> <engine library> <routine> <arguments.rds>
#
# Prints how far the process's peak resident set rose during the routine
# itself, in kB (benchPeakOfCall in bench_native.cpp). Run it with
# GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4096 so that every allocation
# of a page or more is mapped fresh and the rise counts it, rather than
# reusing pages an earlier allocation left resident.
argv <- commandArgs(trailingOnly = TRUE)
helpers <- dyn.load(argv[[1]])
engine <- dyn.load(argv[[2]])
args <- readRDS(argv[[4]])
call <- c(list("benchPeakOfCall", argv[[3]], engine[["name"]], peakKb = double(1)), args,
          list(NAOK = TRUE, PACKAGE = helpers[["name"]]))
cat(do.call(".C", call)$peakKb, "\n")
