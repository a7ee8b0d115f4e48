# Draws a plot into a PNG file, checks that something was drawn and returns
# what the plot method returned.
plot_to_png <- function(...) {
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  grDevices::png(file, width = 800, height = 600)
  shown <- tryCatch(plot(...), finally = grDevices::dev.off())
  expect_gt(file.size(file), 1000)
  shown
}
