# The call graph of the functions of R/, read from the sources without
# loading the package. Reports every pair of files whose functions call
# each other, every function defined in two places, and every function
# that nothing calls: not the package's
# code, not its exports or S3 methods, not the tests, benchmarks or
# vignettes. Exits with status 1 when it finds any of them.
#
#   Rscript tools/code-map.R          (from the repository root)

top_level_functions <- function(file) {
  defined <- list()
  for (e in parse(file, keep.source = FALSE)) {
    if (is.call(e) && identical(e[[1]], as.name("<-")) && is.name(e[[2]]) &&
        is.call(e[[3]]) && identical(e[[3]][[1]], as.name("function"))) {
      defined[[as.character(e[[2]])]] <- e[[3]]
    }
  }
  defined
}

# The names an expression refers to: symbols, but not the field names after
# `$` or `@`, plus the calls inside strings (cli and glue interpolate
# "{f(x)}").
referenced_names <- function(e) {
  if (is.name(e)) return(as.character(e))
  if (is.character(e)) return(regmatches(e, gregexpr("[A-Za-z_.][A-Za-z0-9_.]*(?=\\()", e, perl = TRUE))[[1]])
  if (is.call(e)) {
    head <- e[[1]]
    parts <- as.list(e)
    if (is.name(head) && as.character(head) %in% c("$", "@")) parts <- parts[1:2]
    return(unique(unlist(lapply(parts, referenced_names))))
  }
  if (is.pairlist(e) || is.list(e)) return(unique(unlist(lapply(as.list(e), referenced_names))))
  character()
}

files <- list.files("R", pattern = "[.]R$", full.names = TRUE)
defined_in <- character()
bodies <- list()
# A name defined twice is silently the later file's in the package.
defined_twice <- character()
for (file in files) {
  functions <- top_level_functions(file)
  again <- intersect(names(functions), names(defined_in))
  defined_twice <- c(defined_twice, sprintf("%s (%s and %s): defined twice", again,
                                            defined_in[again], rep(basename(file), length(again))))
  defined_in[names(functions)] <- basename(file)
  bodies[names(functions)] <- functions
}

calls <- do.call(rbind, lapply(names(bodies), function(name) {
  callees <- intersect(setdiff(referenced_names(bodies[[name]]), name), names(defined_in))
  if (length(callees) == 0L) return(NULL)
  data.frame(caller = name, callee = callees, stringsAsFactors = FALSE)
}))
calls$from <- defined_in[calls$caller]
calls$to <- defined_in[calls$callee]
between <- unique(calls[calls$from != calls$to, c("from", "to")])
both_ways <- between[paste(between$from, between$to) %in% paste(between$to, between$from) &
                       between$from < between$to, ]

namespace <- gsub("\"", "", readLines("NAMESPACE"))
exports <- sub("^export[(](.*)[)]$", "\\1", grep("^export[(]", namespace, value = TRUE))
methods <- regmatches(namespace, regexec("^S3method[(](?:[^:,]+::)?([^,]+),([^,)]+)", namespace))
exports <- c(exports, unlist(lapply(methods, function(m) if (length(m)) paste0(m[2], ".", m[3]))))
elsewhere <- unlist(lapply(c(list.files(c("tests", "bench", "vignettes"), pattern = "[.](R|Rmd)$",
                                        recursive = TRUE, full.names = TRUE)), readLines))
uncalled <- setdiff(names(defined_in), calls$callee)
uncalled <- setdiff(uncalled, exports)
uncalled <- uncalled[!vapply(uncalled, function(name) any(grepl(name, elsewhere, fixed = TRUE)),
                             logical(1))]

for (i in seq_len(nrow(both_ways))) {
  a <- both_ways$from[i]
  b <- both_ways$to[i]
  shared <- calls[(calls$from == a & calls$to == b) | (calls$from == b & calls$to == a), ]
  cat(sprintf("%s <-> %s: %s\n", a, b,
              paste(shared$caller, "->", shared$callee, collapse = ", ")))
}
for (name in uncalled) cat(sprintf("%s (%s): called nowhere\n", name, defined_in[[name]]))
cat(defined_twice, sep = "\n")
if (nrow(both_ways) > 0L || length(uncalled) > 0L || length(defined_twice) > 0L) quit(status = 1L)
cat("code map:", length(files),
    "files, no pair calling each other, no uncalled function, none defined twice\n")
