# Which groups matter, and at which level: the Boston housing data
# (mlbench::BostonHousing). Clusters the predictors by dependence, measures
# every cluster of the hierarchy, tests the clusters of one cut and runs a
# selection path over them. Writes two pictures, the hierarchy and the path,
# to the files named on the command line.
library(Quorvane)
data(BostonHousing, package = "mlbench")
pictures <- commandArgs(trailingOnly = TRUE)
if (length(pictures) < 2L) pictures <- c("boston-hierarchy.png", "boston-path.png")

predictors <- BostonHousing[setdiff(names(BostonHousing), "medv")]
price <- BostonHousing$medv
hierarchy <- cluster_groups(predictors)

set.seed(1)
forest <- ranger::ranger(x = predictors, y = price, num.trees = 500,
                         keep.inbag = TRUE, num.threads = 2)
set.seed(2)
levels <- group_importance(forest, predictors, price, hierarchy)
print(levels, sort = TRUE, n = 8)
grDevices::png(pictures[1], width = 900, height = 600)
plot(levels, k = 6)
grDevices::dev.off()

groups <- cut_hierarchy(hierarchy, k = 6)
str(groups)
set.seed(3)
tested <- group_importance_test(forest, predictors, price, groups,
                                n_permutations = 199)
tested

set.seed(4)
path <- group_selection_path(forest, predictors, price, groups)
path
grDevices::png(pictures[2], width = 900, height = 550)
plot(path)
grDevices::dev.off()
