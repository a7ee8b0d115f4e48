# Builds what the benchmark runs: the package from this checkout, installed
# into a library of its own, and the native helpers of the benchmark as
# shared libraries of their own, all with R's own compiler flags.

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

# A native helper of the benchmark (bench_native.cpp, the generator floor;
# walk_floor.cpp, the walk floor) as a shared library of its own, named
# after its file; returns the name .C() finds it by.
compile_native <- function(root, work, source) {
  name <- paste0("quorvane_", tools::file_path_sans_ext(source))
  build <- file.path(work, name)
  dir.create(build)
  file.copy(file.path(root, "bench", source), build)
  writeLines(c("PKG_CPPFLAGS = -DR_NO_REMAP", "PKG_CXXFLAGS = -pthread", "PKG_LIBS = -pthread"),
             file.path(build, "Makevars"))
  library_file <- paste0(name, .Platform$dynlib.ext)
  old <- setwd(build)
  on.exit(setwd(old))
  r_command(c("CMD", "SHLIB", "-o", library_file, source), file.path(work, paste0(name, ".log")))
  dyn.load(file.path(build, library_file))
  name
}
