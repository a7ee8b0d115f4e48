# The compiled entry points against the plain R reference, on many small
# random forests: the same importance bits (NaN at the same places) and the
# same generator state afterwards, and every other argument returned bit for
# bit. A mismatch names the generator seed, so
# `set.seed(seed); random_native_forest_args(type, unreachable)` rebuilds the forest.

compare_with_reference <- function(type, seeds, unreachable = FALSE) {
  mismatches <- integer(0)
  altered <- integer(0)
  rejected <- integer(0)
  informative <- 0L
  for (seed in seeds) {
    set.seed(seed)
    args <- random_native_forest_args(type, unreachable = unreachable)
    if (!is.null(ref_input_fault(args))) rejected <- c(rejected, seed)
    call_seed <- seed + 7919L
    native <- run_seeded(call_seed, function() native_importance_call(args))
    reference <- run_seeded(call_seed, function() ref_importance_call(args))
    agree <- same_result(native$value$importance, reference$value) &&
      identical(native$state, reference$state)
    if (!agree) mismatches <- c(mismatches, seed)
    if (!arguments_unchanged(native$value, args)) altered <- c(altered, seed)
    v <- reference$value
    if (any(!is.na(v) & v != 0)) informative <- informative + 1L
  }
  list(mismatches = mismatches, altered = altered, rejected = rejected,
       informative = informative / length(seeds))
}

arguments_unchanged <- function(result, args) {
  all(vapply(setdiff(names(args), "importance"), function(name) {
    if (is.double(args[[name]])) {
      same_bits(result[[name]], args[[name]])
    } else {
      identical(result[[name]], args[[name]])
    }
  }, logical(1)))
}

# No forest rejected, no mismatch and no argument altered.
expect_agreement <- function(outcome, type) {
  expect_identical(outcome$rejected, integer(0), label = type)
  expect_identical(outcome$mismatches, integer(0), label = type)
  expect_identical(outcome$altered, integer(0), label = type)
}

for (type in c("classification", "regression")) {
  test_that(paste(type, "forests give the reference's results and draws"), {
    outcome <- compare_with_reference(type, 1:300)
    expect_agreement(outcome, type)
    expect_gt(outcome$informative, 0.25)
  })
}

test_that("garbage in slots no split reaches changes nothing", {
  for (type in c("classification", "regression")) {
    expect_agreement(compare_with_reference(type, 1001:1150, unreachable = TRUE), type)
  }
})
