# Text tables that fit the console: the first column (a name) on every row,
# the numbers of one table in one format, and the columns that do not fit
# the width shortened or left out, in a fixed order, and named below.

# A column of a printed table. `drop` ranks the columns to leave out when
# the table is too wide (the highest first; NA never), `min_width` lets a
# text column be shortened with "..." down to that width instead, and
# `soft_width` is the width a column that always stays is shortened to
# before any other column is left out; `shorten_first` shortens a column
# that may be left out before any other is. `shorten` cuts the cells to a
# width.
table_column <- function(header, cells, align = "right", drop = NA_integer_,
                         min_width = NA_integer_, soft_width = min_width,
                         shorten_first = FALSE, shorten = shorten_text) {
  list(header = header, cells = as.character(cells), align = align, drop = drop,
       min_width = min_width, soft_width = soft_width, shorten_first = shorten_first,
       shorten = shorten)
}

text_width <- function(text) nchar(text, type = "width")

# The numbers of one table as text: `digits` significant digits each, in
# fixed notation unless the largest of them would read badly so (a million
# or more, or below 0.001), then all in scientific notation; aligned on the
# decimal point. Missing values show as `missing`.
number_cells <- function(values, digits, reference = values, missing = "NA") {
  magnitudes <- abs(reference[is.finite(reference) & reference != 0])
  largest <- if (length(magnitudes) > 0L) max(magnitudes) else 1
  text <- if (largest >= 1e6 || largest < 1e-3) {
    sprintf("%.*e", digits - 1L, values)
  } else {
    fixed_cells(values, digits, largest)
  }
  known <- !is.na(values)
  text[known] <- align_decimals(text[known])
  text[!known] <- ifelse(is.nan(values[!known]), "NaN", missing)
  pad_text(text, max(text_width(text)), "right")
}

# Fixed notation with the decimals each number needs for `digits`
# significant digits, but at most four more than the largest needs: a number
# ten thousand times smaller than the largest shows as a few digits or as 0.
fixed_cells <- function(values, digits, largest) {
  most_decimals <- max(0, digits - 1 - floor(log10(largest))) + 4
  decimals <- digits - 1 - floor(log10(abs(values)))
  decimals[!is.finite(decimals)] <- 0
  decimals <- as.integer(pmin(pmax(decimals, 0), most_decimals))
  text <- sprintf("%.*f", decimals, values)
  text[values %in% 0] <- "0"
  text
}

align_decimals <- function(text) {
  if (length(text) == 0L) return(text)
  point <- regexpr(".", text, fixed = TRUE)
  whole <- ifelse(point > 0L, point - 1L, nchar(text))
  fraction <- nchar(text) - whole
  paste0(strrep(" ", max(whole) - whole), text, strrep(" ", max(fraction) - fraction))
}

# "[low, high]" for each row, both limits in the table's number format.
interval_cells <- function(low, high, digits, reference) {
  limits <- trimws(number_cells(c(low, high), digits, reference))
  n <- length(low)
  low_text <- limits[seq_len(n)]
  high_text <- limits[n + seq_len(n)]
  cells <- sprintf("[%s, %s]", pad_text(low_text, max(text_width(low_text)), "right"),
                   pad_text(high_text, max(text_width(high_text)), "right"))
  cells[is.na(low) | is.na(high)] <- ""
  cells
}

pad_text <- function(text, width, align) {
  gap <- strrep(" ", pmax(0L, width - text_width(text)))
  if (align == "left") paste0(text, gap) else paste0(gap, text)
}

# Lists of names joined by commas, each cut after the last name that fits
# `width`, the cut marked with ", ...".
shorten_lists <- function(lists) {
  function(text, width) {
    vapply(lists, function(names) {
      joined <- paste(names, collapse = ", ")
      if (text_width(joined) <= width) return(joined)
      fits <- text_width(paste0(cumsum_text(names), ", ...")) <= width
      if (!any(fits)) return(shorten_text(joined, width))
      paste0(cumsum_text(names)[max(which(fits))], ", ...")
    }, character(1), USE.NAMES = FALSE)
  }
}

# The first one, two, ... of `names` joined by commas.
cumsum_text <- function(names) {
  vapply(seq_along(names), function(k) paste(names[seq_len(k)], collapse = ", "), character(1))
}

# `text` cut to at most `width` characters, the cut marked with "...".
shorten_text <- function(text, width) {
  long <- text_width(text) > width
  text[long] <- vapply(text[long], function(one) {
    kept <- one
    while (nzchar(kept) && text_width(kept) + 3L > width) kept <- substr(kept, 1L, nchar(kept) - 1L)
    paste0(kept, "...")
  }, character(1), USE.NAMES = FALSE)
  text
}

column_width <- function(column) max(text_width(c(column$header, column$cells)))

# The columns that fit `width`: the columns that always stay are first
# shortened to their soft width, and those to be shortened first to their
# least width; then the column of highest rank is
# shortened, if it can be, or else left out, until the table fits; last
# the columns that always stay are shortened to their least width, and room
# that leaving columns out freed goes back to the shortened ones. Returns
# the columns kept, each with its width, and the headers of those left out.
fit_columns <- function(columns, width, gap = 2L) {
  widths <- vapply(columns, column_width, integer(1))
  excess <- function() sum(widths) + gap * (length(widths) - 1L) - width
  shrink <- function(which, least = "min_width") {
    for (i in which) {
      if (excess() <= 0L) break
      widths[i] <<- min(widths[i], max(columns[[i]][[least]], widths[i] - excess()))
    }
  }
  ranks <- vapply(columns, `[[`, integer(1), "drop")
  least <- vapply(columns, `[[`, integer(1), "min_width")
  shrink(which(is.na(ranks) & !is.na(least)), "soft_width")
  shrink(which(vapply(columns, `[[`, logical(1), "shorten_first")))
  dropped <- character()
  while (excess() > 0L && any(!is.na(ranks))) {
    top <- which.max(ifelse(is.na(ranks), -Inf, ranks))
    if (!is.na(least[top]) && widths[top] > least[top]) {
      shrink(top)
      next
    }
    dropped <- c(dropped, columns[[top]]$header)
    columns <- columns[-top]
    widths <- widths[-top]
    ranks <- ranks[-top]
    least <- least[-top]
  }
  shrink(which(!is.na(least)))
  natural <- vapply(columns, column_width, integer(1))
  for (i in which(widths < natural)) {
    widths[i] <- widths[i] + min(natural[i] - widths[i], max(0L, -excess()))
  }
  list(columns = columns, widths = widths, dropped = dropped)
}

# The lines of a table of `columns` fitted into `width`.
table_lines <- function(columns, width, gap = 2L) {
  fitted <- fit_columns(columns, width, gap)
  cells <- mapply(function(column, w) {
    pad_text(c(shorten_text(column$header, w), column$shorten(column$cells, w)), w, column$align)
  }, fitted$columns, fitted$widths, SIMPLIFY = FALSE)
  lines <- do.call(paste, c(cells, sep = strrep(" ", gap)))
  headers <- vapply(fitted$columns, `[[`, character(1), "header")
  shortened <- headers[vapply(fitted$columns, column_width, integer(1)) > fitted$widths]
  list(lines = sub(" +$", "", lines), dropped = fitted$dropped, shortened = shortened)
}

# A wide table whose first column names the rows, cut into blocks of
# columns that each fit `width` and each repeat the first column.
table_blocks <- function(first, columns, width, gap = 2L) {
  first_width <- min(column_width(first), first$soft_width)
  blocks <- list()
  while (length(columns) > 0L) {
    taken <- 0L
    room <- width - first_width
    for (column in columns) {
      needed <- column_width(column) + gap
      if (taken > 0L && needed > room) break
      room <- room - needed
      taken <- taken + 1L
    }
    first$min_width <- first_width
    blocks <- c(blocks, list(table_lines(c(list(first), columns[seq_len(taken)]), width,
                                         gap)$lines))
    columns <- columns[-seq_len(taken)]
  }
  blocks
}

# Text wrapped at words to the width, each element on lines of its own.
wrapped_lines <- function(text, width = getOption("width"), indent = 0L, exdent = 0L) {
  unlist(lapply(text, strwrap, width = width, indent = indent, exdent = exdent))
}
