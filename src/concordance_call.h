// .Call routine of the concordance index (concordance.h), for the R side's
// check of survival forests against their recorded out-of-bag error;
// registered in init.cpp.
#ifndef QUORVANE_CONCORDANCE_CALL_H
#define QUORVANE_CONCORDANCE_CALL_H

#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 - Harrell's C of double times, integer events (0/1) and double risks
 * of equal length, ties counted as concordance.h says; NaN without a usable
 * pair. */
SEXP qv_concordance_error(SEXP time, SEXP event, SEXP risk);

#ifdef __cplusplus
}
#endif

#endif
