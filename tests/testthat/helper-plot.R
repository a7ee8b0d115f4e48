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

# Opens a PNG device of the given size for the rest of the calling test
# (or function), closed and removed when it ends.
local_png <- function(width = 800, height = 600, frame = parent.frame()) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = width, height = height, res = if (width > 800) 200 else 72)
  withr::defer({
    grDevices::dev.off()
    unlink(file)
  }, envir = frame)
  file
}
