# Builds what the benchmark runs: the package from this checkout, installed
# into a library of its own, and the literal engine as a separate shared
# library. Both are compiled with R's own compiler flags, so the two engines
# are measured on the same footing.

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

# The literal engine shares the package's predictors and permutations, the
# building blocks it is written against; the entry points are its own.
compile_literal <- function(root, work) {
  build <- file.path(work, "literal")
  dir.create(build)
  sources <- c(file.path(root, "tests", "native", c("literal_importance.h", "literal_importance.cpp")),
               file.path(root, "src", c("Quorvane.h", "forest.h", "predict.cpp", "permute.cpp")),
               file.path(root, "bench", "bench_native.cpp"))
  missing <- sources[!file.exists(sources)]
  if (length(missing) > 0L) stop("Missing sources: ", paste(missing, collapse = ", "), call. = FALSE)
  file.copy(sources, build)
  writeLines(c("CXX_STD = CXX17", "PKG_CPPFLAGS = -DR_NO_REMAP"), file.path(build, "Makevars"))
  library_file <- paste0("quorvane_literal", .Platform$dynlib.ext)
  old <- setwd(build)
  on.exit(setwd(old))
  r_command(c("CMD", "SHLIB", "-o", library_file, "literal_importance.cpp", "predict.cpp",
              "permute.cpp", "bench_native.cpp"), file.path(work, "literal.log"))
  dyn.load(file.path(build, library_file))
  "quorvane_literal"
}
