# What every engine's adapter shares: engines that can never be read are
# refused by name with what is supported, and so is an object that is no
# forest at all.

test_that("engines without bags or with oblique splits are refused, naming what is supported", {
  expect_snapshot(as_quorvane_forest(structure(list(), class = "xgb.Booster")), error = TRUE)
  for (engine in c("ObliqueForest", "orsf_fit", "lgb.Booster", "xgb.Booster")) {
    expect_error(as_quorvane_forest(structure(list(), class = c("R6", engine))),
                 "Supported: ranger", class = "quorvane_error_unsupported", label = engine)
  }
  expect_error(as_quorvane_forest(list(a = 1)), "Supported: ranger",
               class = "quorvane_error_forest")
})
