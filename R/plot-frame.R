# The frame every bar plot of importance draws in, the plot of whole groups
# and the plot by class alike: the device held, margins, axes, titles, notes
# and whiskers.

# What a plot drew, for checking that it fits: the coordinate ranges and the
# extent of the value axis (graphical parameters are restored when the plot
# returns), the margins and the labels of the bars at their size.
drawn_layout <- function(labels, cex) {
  list(usr = graphics::par("usr"), axis = range(graphics::axTicks(1), axis_line_ends()),
       mai = graphics::par("mai"), din = graphics::par("din"), labels = labels, cex = cex)
}

# Axis limits from 0 to every value, a little beyond.
covering_limits <- function(values) {
  limits <- range(0, values[is.finite(values)])
  if (diff(limits) > 0) limits + c(-1, 1) * 0.04 * diff(limits) else c(-1, 1)
}

# The value axis, its line drawn across the whole plot region so that it
# covers every bar and whisker (an axis line ends at its last tick
# otherwise), the zero line, and the bars' names, each at its bar: all of
# them, where an axis would leave out those that touch.
draw_bar_axes <- function(mids, labels, cex) {
  graphics::axis(1)
  graphics::axis(1, at = axis_line_ends(), labels = FALSE, lwd.ticks = 0)
  graphics::abline(v = 0, col = "grey40")
  graphics::mtext(labels, side = 2, at = mids, las = 1, line = 0.3, cex = cex)
}

axis_line_ends <- function() graphics::par("usr")[1:2]

# The margins given, and room at the top for the title and a subtitle of
# up to two lines, at most a share of a small device.
fit_margins <- function(left = NULL, right = NULL, bottom = NULL) {
  margins <- graphics::par("mai")
  margins[3] <- min(1.1, max(0.75, 0.22 * graphics::par("din")[2]))
  if (!is.null(bottom)) margins[1] <- bottom
  if (!is.null(left)) margins[2] <- left
  if (!is.null(right)) margins[4] <- right
  graphics::par(mai = margins)
}

# The title, the subtitle (wrapped onto two lines where one does not fit)
# and the axis label, each within the device.
draw_titles <- function(main, notes, xlab = NULL, xlab_line = NULL) {
  if (!is.null(xlab)) {
    graphics::title(xlab = xlab, line = xlab_line,
                    cex.lab = fitted_text_size(xlab, graphics::par("cex.lab")))
  }
  lines <- wrapped_notes(notes, 0.8)
  graphics::mtext(rev(lines), side = 3, line = 0.4 + 1.1 * (seq_along(lines) - 1L) * 0.8,
                  cex = fitted_text_size(lines[which.max(nchar(lines))], 0.8))
  graphics::title(main = main, line = 0.9 + 0.9 * length(lines),
                  cex.main = fitted_text_size(main, graphics::par("cex.main"), font = 2))
}

# The subtitle as one line, or two split at a "; " when one is too wide.
wrapped_notes <- function(notes, cex) {
  if (fitted_text_size(notes, cex) >= cex) return(notes)
  parts <- strsplit(notes, "; ", fixed = TRUE)[[1]]
  if (length(parts) < 2L) return(notes)
  widths <- vapply(seq_len(length(parts) - 1L), function(k) {
    max(label_width(paste(parts[seq_len(k)], collapse = "; "), cex),
        label_width(paste(parts[-seq_len(k)], collapse = "; "), cex))
  }, double(1))
  k <- which.min(widths)
  c(paste(parts[seq_len(k)], collapse = "; "), paste(parts[-seq_len(k)], collapse = "; "))
}

# The largest label size, at most the usual one, at which the bars' names
# do not overlap in the plot's height.
# Screen devices draw the many bars and whiskers at once: output is held,
# and the graphics parameters saved, until the calling plot method returns.
hold_device <- function(frame = parent.frame()) {
  grDevices::dev.hold()
  old <- graphics::par(no.readonly = TRUE)
  restore <- function() {
    graphics::par(old)
    grDevices::dev.flush()
  }
  do.call(on.exit, list(as.call(list(restore)), add = TRUE), envir = frame)
  invisible()
}

fitted_label_size <- function(n_bars) {
  max(0.3, min(1, bar_slot(n_bars) / graphics::par("csi") * 1.1))
}

# The subtitle: what the whiskers are and how many groups are shown.
plot_notes <- function(n_shown, n_groups, n_trees, interval, conf_level = 0.95) {
  whiskers <- switch(interval,
    conf = paste0("whiskers: ", format(100 * conf_level), "% t intervals across trees"),
    ci95 = "whiskers: \u00b11.96 standard errors",
    se = "whiskers: \u00b11 standard error",
    none = NULL
  )
  trees <- if (!is.null(n_trees)) paste0("mean over ", n_trees, " trees")
  top <- if (n_shown < n_groups) paste0("showing top ", n_shown, " of ", n_groups, " groups")
  paste(c(top, trees, whiskers), collapse = "; ")
}

draw_whiskers <- function(mids, lower, upper) {
  cap <- if (length(mids) > 1L) 0.15 * min(diff(sort(mids))) else 0.15
  graphics::segments(lower, mids, upper, mids, col = "grey20")
  graphics::segments(lower, mids - cap, lower, mids + cap, col = "grey20")
  graphics::segments(upper, mids - cap, upper, mids + cap, col = "grey20")
}
