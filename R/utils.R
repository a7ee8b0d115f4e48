# The value of `a`, or `b` where `a` is NULL (base R has it only from 4.4).
`%||%` <- function(a, b) if (is.null(a)) b else a
