# A short walk over the main paths of the native library, meant to run under
# valgrind (tests/valgrind/run.sh):
#   QV_ENTRY_POINTS=tests/testthat/helper-entry-points.R \
#     R -d "valgrind --leak-check=full --error-exitcode=1" --vanilla -f tests/valgrind/smoke.R
# Both entry points and both chunked routines through .C on a hand-built
# forest with numeric and categorical splits and missing values, calls they must reject
# (arrays shorter than their counts refused before the call), and
# group_importance() on small ranger forests. Any failed check stops R.

library(Quorvane)

# call_entry_point() is a test helper; QV_ENTRY_POINTS names its file
# (tests/testthat/helper-entry-points.R), read beside the package's internals.
entry_points <- new.env(parent = asNamespace("Quorvane"))
sys.source(Sys.getenv("QV_ENTRY_POINTS"), envir = entry_points)
call_entry_point <- entry_points$call_entry_point

check <- function(ok, what) {
  if (!isTRUE(ok)) stop("smoke check failed: ", what, call. = FALSE)
}

# Three variables (x1 numeric, x2 with categories 1..3, x3 numeric), 40
# cases, three trees in node slots of capacity 40, so that nearly every
# vector is large enough for R to take it from malloc, where valgrind sees
# its bounds. A node is c(status, left, right, split variable, split point,
# class or value).
node <- function(status, left = 0, right = 0, var = 0, point = 0, out = 0) {
  c(status, left, right, var, point, out)
}
split_node <- function(var, point, left, right) node(1, left, right, var, point)
leaf_node <- function(out) node(-1, out = out)
unused <- node(7, 99, -3, 42, NaN, 0)  # slots past treeNodeCount are never read

capacity <- 40L
padded <- function(nodes) c(nodes, rep(list(unused), capacity - length(nodes)))
trees <- list(
  padded(list(split_node(1, 0.5, 3, 2), leaf_node(2), split_node(2, 5, 4, 5),
              leaf_node(1), leaf_node(2))),
  padded(list(split_node(3, 0, 2, 3), leaf_node(1), leaf_node(2))),
  padded(list(leaf_node(2)))
)
slots <- do.call(rbind, unlist(trees, recursive = FALSE))
set.seed(20)
n <- 40
x <- cbind(runif(n), sample(c(1, 2, 3, 2.5), n, replace = TRUE), rnorm(n))
x[c(4, 9), c(1, 3)] <- NaN
in_bag <- matrix(sample(c(0L, 0L, 1L, 2L, -1L), 3 * n, replace = TRUE), n, 3)
class_response <- sample(1:2, n, replace = TRUE)
value_response <- round(rnorm(n), 2)
groups <- list(0L, c(1L, 2L), c(2L, 0L))

# The forest's fields as the entry points name their arguments, without
# importance; the package's builder puts them in each routine's order and
# types.
native_forest_args <- function(type, members = groups, left = slots[, 2]) {
  common <- list(
    caseData = as.vector(t(x)), nCases = nrow(x), nVars = ncol(x), nTrees = length(trees),
    nodeStatus = slots[, 1], splitPoint = slots[, 5], splitVar = slots[, 4],
    treeNodeCount = c(5L, 3L, 1L), nCategories = c(1L, 3L, 1L), maxCategories = 3L,
    nGroups = length(members), groupSizes = lengths(members),
    maxGroupSize = max(lengths(members)), groupMembers = unlist(members),
    inBag = as.vector(in_bag), nodeCapacity = capacity
  )
  if (type == "classification") {
    c(common, list(response = class_response, childPairs = rbind(left, slots[, 3]),
                   nodeClass = slots[, 6], reservedCount = 0L))
  } else {
    c(common, list(response = value_response, leftChild = left, rightChild = slots[, 3],
                   nodeValue = slots[, 6]))
  }
}

entry_point <- function(type, a) {
  routine <- if (type == "classification") "R_varImpGroup" else "R_varImpGroup_Reg"
  call_entry_point(routine, c(list(importance = double(a$nGroups)), a))
}

chunk <- function(type, a, sums, first, count, trees_with_oob) {
  routine <- if (type == "classification") "R_varImpGroupTrees" else "R_varImpGroupTrees_Reg"
  out <- call_entry_point(routine, c(a, list(
    importance = sums, firstTree = first, treeCount = count, treesWithOOB = trees_with_oob,
    treeIncrease = double(a$nGroups * max(count, 0)), status = -1L
  )))
  out[c("importance", "treesWithOOB", "treeIncrease", "status")]
}

same_bits <- function(a, b) identical(writeBin(a, raw()), writeBin(b, raw()))

for (type in c("classification", "regression")) {
  a <- native_forest_args(type)

  set.seed(1)
  whole <- entry_point(type, a)
  check(length(whole$importance) == 3, paste(type, "result length"))
  check(same_bits(whole$caseData, as.vector(t(x))), paste(type, "caseData bit for bit"))
  if (type == "classification") check(all(is.finite(whole$importance)), "finite results")

  # Chunks [0, 2) and [2, 3) give the whole call's results and draws.
  set.seed(1)
  first <- chunk(type, a, double(3), 0, 2, 0)
  second <- chunk(type, a, first$importance, 2, 1, first$treesWithOOB)
  check(first$status == 0 && second$status == 0, paste(type, "chunk status"))
  check(same_bits(second$importance / second$treesWithOOB, whole$importance),
        paste(type, "chunks agree with the entry point"))
  after_chunks <- .Random.seed
  set.seed(1)
  entry_point(type, a)
  check(identical(after_chunks, .Random.seed), paste(type, "chunks draw as the entry point"))

  # Rejected: a member out of range, a cycle, a chunk outside the forest.
  for (bad in list(native_forest_args(type, members = list(0L, 7L)),
                   native_forest_args(type, left = replace(slots[, 2], 3, 1)))) {
    before <- .Random.seed
    rejected <- entry_point(type, bad)
    check(all(is.nan(rejected$importance)), paste(type, "rejected call gives NaN"))
    check(identical(before, .Random.seed), paste(type, "rejected call leaves the generator"))
  }
  outside <- chunk(type, a, double(3), 2, 5, 0)
  check(outside$status == 1 && all(outside$importance == 0), paste(type, "chunk outside the forest"))

  # An array shorter than its counts never reaches the routine.
  short <- a
  short$inBag <- short$inBag[-1]
  refused <- tryCatch(entry_point(type, short), quorvane_error_argument = function(e) "refused")
  check(identical(refused, "refused"), paste(type, "a short in-bag matrix is refused"))
}

# The routines that take counts by value are not .C routines.
not_found <- tryCatch(.C("zeroInt", 1L, 1L, PACKAGE = "Quorvane"), error = function(e) "not found")
check(identical(not_found, "not found"), ".C does not reach zeroInt")

# The R interface on small ranger forests: grown outside valgrind by run.sh
# (QV_SMOKE_FORESTS names the saved file), or here when ranger is installed.
forests_file <- Sys.getenv("QV_SMOKE_FORESTS")
forests <- if (nzchar(forests_file)) {
  readRDS(forests_file)
} else if (requireNamespace("ranger", quietly = TRUE)) {
  set.seed(3)
  list(
    classification = ranger::ranger(Species ~ ., data = iris, num.trees = 15,
                                    keep.inbag = TRUE, num.threads = 1),
    regression = ranger::ranger(mpg ~ ., data = mtcars, num.trees = 15,
                                keep.inbag = TRUE, num.threads = 1)
  )
}
if (!is.null(forests)) {
  set.seed(4)
  imp <- group_importance(forests$classification, iris[, 1:4], iris$Species,
                          list(sepal = c("Sepal.Length", "Sepal.Width"),
                               petal = c("Petal.Length", "Petal.Width")),
                          threads = 3)
  check(nrow(imp) == 2 && all(is.finite(imp$importance)), "ranger classification importance")
  imp <- group_importance(forests$regression, mtcars, mtcars$mpg,
                          list(engine = c("cyl", "disp", "hp"), body = c("wt", "qsec")),
                          chunk_size = 4, threads = 2, rng = "r")
  check(nrow(imp) == 2 && all(is.finite(imp$importance)), "ranger regression importance")
  refused <- tryCatch(group_importance(forests$regression, mtcars, mtcars$mpg,
                                       list(c("cyl", "no_such_column"))),
                      error = function(e) "refused")
  check(identical(refused, "refused"), "a group naming a missing column is refused")
} else {
  message("ranger not installed: the R interface was not exercised")
}
# The native conversion: forests built from per-tree lists, broken ones
# refused with a message, on two threads.
options(Quorvane.threads = 2L)
refuses <- function(f) inherits(tryCatch(f(), error = function(e) e), "rlang_error")
plain <- function(left = list(c(2, 0, 0), c(0)), split_point = list(c(0.5, NA, NA), NA),
                  inbag = matrix(c(1L, 0L, 2L, 0L, 1L, 1L), 3)) {
  quorvane_forest(left = left, right = list(c(3, 0, 0), c(0)),
                  split_var = list(c("x1", NA, NA), NA), split_point = split_point,
                  value = list(c(NA, 1, 2), 3), inbag = inbag, variable_names = c("x1", "x2"))
}
built <- plain()
check(identical(built$left_child, c(2L, 0L, 0L, 0L, 0L, 0L)), "plain forest flattened")
for (broken in list(function() plain(left = list(c(2, 0, 7), 0)),
                    function() plain(left = list(c(2, 0, 1), 0)),
                    function() plain(left = list(c(2, 0), 0)),
                    function() plain(split_point = list(c(NaN, NA, NA), NA)),
                    function() plain(inbag = matrix(c(1, NA, 2, 0, -1, 1), 3)),
                    function() plain(inbag = list(1:3, 1:2)))) {
  check(refuses(broken), "a broken plain forest is refused")
}
if (!is.null(forests)) {
  converted <- as_quorvane_forest(forests$classification)
  check(converted$n_trees == 15L, "ranger forest converted")
  rf <- forests$regression
  broken <- lapply(list(
    function(f) {
      f$child.nodeIDs[[2]][[1]][1] <- 1e6
      f
    },
    function(f) {
      f$child.nodeIDs[[3]] <- f$child.nodeIDs[[3]][1]
      f
    },
    function(f) {
      f$split.varIDs[[4]][1] <- -5
      f
    },
    function(f) {
      f$split.values[[5]] <- f$split.values[[5]][-1]
      f
    }
  ), function(edit) {
    b <- rf
    b$forest <- edit(b$forest)
    b
  })
  short_inbag <- rf
  short_inbag$inbag.counts[[6]] <- short_inbag$inbag.counts[[6]][-1]
  broken <- c(broken, list(short_inbag))
  for (b in broken) check(refuses(function() as_quorvane_forest(b)), "a broken ranger forest is refused")
}
message("smoke checks passed")
