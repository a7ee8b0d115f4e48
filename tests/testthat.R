library(testthat)
library(Quorvane)

test_check("Quorvane")
