# Fitting the texts of the importance plot into the device: group names
# wrapped or shortened to a share of the device width, and title, subtitle
# and axis label made smaller when they are wider than the space around
# their centre.

# The widest the group names may be, as a share of the device width, so
# that the bars keep most of it.
label_share <- 0.4

# The group names wrapped at spaces onto at most `max_lines` lines, or
# shortened with "...", so that each is at most `max_width` inches wide.
fit_group_labels <- function(labels, cex, max_width, max_lines) {
  vapply(labels, fit_label, character(1), cex = cex, max_width = max_width,
         max_lines = max_lines, USE.NAMES = FALSE)
}

fit_label <- function(label, cex, max_width, max_lines) {
  if (label_width(label, cex) <= max_width) return(label)
  # The narrowest wrap that keeps to max_lines balances the lines.
  wrapped <- NULL
  if (max_lines > 1L) {
    for (chars in rev(seq_len(nchar(label) - 1L))) {
      lines <- strwrap(label, width = chars)
      if (length(lines) > max_lines) break
      candidate <- paste(lines, collapse = "\n")
      if (label_width(candidate, cex) <= max_width) wrapped <- candidate
    }
  }
  if (!is.null(wrapped)) return(wrapped)
  keep <- nchar(label)
  while (keep > 1L && label_width(paste0(substr(label, 1L, keep), "..."), cex) > max_width) {
    keep <- keep - 1L
  }
  paste0(substr(label, 1L, keep), "...")
}

label_width <- function(text, cex, font = 1) {
  lines <- strsplit(text, "\n", fixed = TRUE)[[1]]
  max(0, graphics::strwidth(lines, units = "inches", cex = cex, font = font))
}

# How many lines a group name may take: as many as fit in a bar's height,
# at most two.
label_lines <- function(n_bars, cex) {
  as.integer(max(1, min(2, floor(bar_slot(n_bars) / (graphics::par("csi") * cex)))))
}

# The size at which `text`, centred on the plot region, stays inside the
# device: `cex` or smaller.
fitted_text_size <- function(text, cex, font = 1) {
  if (is.null(text) || !nzchar(text)) return(cex)
  margins <- graphics::par("mai")
  device_width <- graphics::par("din")[1]
  plot_width <- device_width - margins[2] - margins[4]
  centre <- margins[2] + plot_width / 2
  room <- 2 * min(centre, device_width - centre) * 0.98
  width <- label_width(text, cex, font)
  if (width <= room) cex else cex * room / width
}

# The height in inches that barplot() gives each of `n_bars` bars with the
# space between them.
bar_slot <- function(n_bars) graphics::par("pin")[2] * 1.2 / (1.2 * n_bars + 0.2)
