# Installs the CRAN packages named on the command line ("name" or
# "name>=version") that are missing or older than asked, then checks each
# one in a fresh R process: a namespace loaded here before the install
# (checkmate, when Debian's older one was already there) still reports its
# old version in this process, whatever was installed.
wanted <- strsplit(commandArgs(TRUE), ">=", fixed = TRUE)
pkg_names <- vapply(wanted, `[`, "", 1L)
minimum <- vapply(wanted, function(w) if (length(w) > 1L) w[2] else "0", "")

# "" when the package loads at the version asked, otherwise R's own message.
load_problem <- function(name, version) {
  code <- sprintf(
    paste0("v <- tryCatch(as.character(utils::packageVersion('%s')), error = function(e) NA);",
           "ok <- !is.na(v) && requireNamespace('%s', quietly = TRUE);",
           "if (!ok) { msg <- tryCatch({ loadNamespace('%s'); 'loads' },",
           " error = function(e) conditionMessage(e)); cat(msg); quit(status = 1) };",
           "if (utils::compareVersion(v, '%s') < 0) { cat('version', v, 'is older than %s'); quit(status = 1) }"),
    name, name, name, version, version)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", "-e", shQuote(code)),
                                  stdout = TRUE, stderr = TRUE))
  if (is.null(attr(out, "status"))) "" else paste(out, collapse = "\n")
}

problems <- mapply(load_problem, pkg_names, minimum)
missing <- pkg_names[problems != ""]
if (length(missing) > 0L) {
  lib <- Filter(function(p) file.access(p, 2L) == 0L, .libPaths())[1]
  install_warnings <- character()
  withCallingHandlers(
    utils::install.packages(missing, lib = lib, quiet = TRUE,
                            Ncpus = parallel::detectCores()),
    warning = function(w) {
      install_warnings <<- c(install_warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  after <- mapply(load_problem, missing, minimum[match(missing, pkg_names)])
  failed <- after[after != ""]
  if (length(failed) > 0L) {
    for (name in names(failed)) {
      message("could not install ", name, ": ", failed[[name]])
    }
    if (length(install_warnings) > 0L) {
      message(paste("install.packages():", install_warnings, collapse = "\n"))
    }
    quit(status = 1)
  }
}
