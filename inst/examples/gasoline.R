# Which bands of the near-infrared spectrum does a random forest rely on to
# predict the octane number of gasoline?
#
# Grows a ranger regression forest on the 401 wavelengths of pls::gasoline,
# groups the wavelengths into 20 bands of 40 nm, prints the grouped
# out-of-bag permutation importance of every band and draws it.
#
# Usage: Rscript gasoline.R [plot.png]
# (the plot goes to quorvane-gasoline.png when no file is given)

args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args) >= 1L) args[[1L]] else "quorvane-gasoline.png"

needed <- c("Quorvane", "ranger", "pls")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing) > 0L) {
  stop("Please install ", paste(missing, collapse = ", "), " first.", call. = FALSE)
}
library(Quorvane)

data(gasoline, package = "pls")
# NIR is a matrix column of the data frame: make it a data frame of its own,
# one column per wavelength.
spectra <- unclass(gasoline$NIR)
wavelength <- as.integer(sub(" nm", "", colnames(spectra)))
colnames(spectra) <- paste0("nm", wavelength)
spectra <- as.data.frame(spectra)
octane <- gasoline$octane

# 20 bands of 20 wavelengths, 40 nm wide; the last band also takes 1700 nm.
band_index <- pmin((wavelength - 900) %/% 40, 19)
band_first <- tapply(wavelength, band_index, min)
band_last <- tapply(wavelength, band_index, max)
band <- sprintf("%d-%d nm", band_first, band_last)[band_index + 1]

set.seed(2024)
forest <- ranger::ranger(x = spectra, y = octane, num.trees = 1000,
                         keep.inbag = TRUE)
cat(sprintf("Forest: %d trees, out-of-bag mean squared error %.3f (octane variance %.3f)\n\n",
            forest$num.trees, forest$prediction.error, var(octane)))

timing <- system.time(
  importance <- group_importance(forest, spectra, octane, band)
)
print(importance)
cat(sprintf("\nComputed in %.1f s.\n", timing[["elapsed"]]))

grDevices::png(png_file, width = 1600, height = 1100, res = 200)
plot(importance, main = "Which NIR bands predict the octane number?")
invisible(grDevices::dev.off())
cat("Plot written to", png_file, "\n")
