# Builds what the benchmark runs: the package from this checkout, installed
# into a library of its own, and the generator floor as a separate shared
# library, both with R's own compiler flags.

r_command <- function(args, log) {
  status <- system2(file.path(R.home("bin"), "R"), args, stdout = log, stderr = log)
  if (status != 0L) {
    cat(readLines(log), sep = "\n")
    stop("R ", paste(args, collapse = " "), " failed (log above).", call. = FALSE)
  }
}

# The checkout is copied without compiled objects, so that the installed
# library is built from the sources as they stand.
install_package <- function(root, work) {
  source_copy <- file.path(work, "Quorvane")
  dir.create(source_copy)
  parts <- intersect(c("DESCRIPTION", "NAMESPACE", "LICENSE", "R", "src", "inst", "man"),
                     list.files(root))
  file.copy(file.path(root, parts), source_copy, recursive = TRUE)
  unlink(list.files(file.path(source_copy, "src"), pattern = "\\.(o|so|dll)$", full.names = TRUE))
  lib <- file.path(work, "lib")
  dir.create(lib)
  r_command(c("CMD", "INSTALL", "--no-multiarch", "--no-docs", paste0("--library=", lib),
              shQuote(source_copy)), file.path(work, "install.log"))
  lib
}

# The generator floor, bench_native.cpp, as a shared library of its own.
compile_floor <- function(root, work) {
  build <- file.path(work, "floor")
  dir.create(build)
  file.copy(file.path(root, "bench", "bench_native.cpp"), build)
  writeLines("PKG_CPPFLAGS = -DR_NO_REMAP", file.path(build, "Makevars"))
  library_file <- paste0("quorvane_floor", .Platform$dynlib.ext)
  old <- setwd(build)
  on.exit(setwd(old))
  r_command(c("CMD", "SHLIB", "-o", library_file, "bench_native.cpp"), file.path(work, "floor.log"))
  dyn.load(file.path(build, library_file))
  "quorvane_floor"
}
