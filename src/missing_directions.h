// The forest's optional `missing_left` slot field (one integer or logical
// per slot, 1 where the split sends missing values left), read into the
// one byte per slot the walks take. Without the field, NULL, every split
// sends missing values right.
#ifndef QUORVANE_MISSING_DIRECTIONS_H
#define QUORVANE_MISSING_DIRECTIONS_H

#include <R.h>
#include <Rinternals.h>

#include <cstdint>

namespace quorvane {

// Whether `field` is NULL or holds 0 or 1 in each of nSlots slots.
inline bool missingDirectionsValid(SEXP field, R_xlen_t nSlots) {
  if (field == R_NilValue) return true;
  if ((TYPEOF(field) != INTSXP && TYPEOF(field) != LGLSXP) || XLENGTH(field) != nSlots)
    return false;
  const int *side = TYPEOF(field) == INTSXP ? INTEGER(field) : LOGICAL(field);
  for (R_xlen_t s = 0; s < nSlots; ++s) {
    if (side[s] != 0 && side[s] != 1) return false;
  }
  return true;
}

// Copies a field missingDirectionsValid() accepted, not NULL, into `to`.
inline void copyMissingDirections(SEXP field, std::uint8_t *to) {
  const int *side = TYPEOF(field) == INTSXP ? INTEGER(field) : LOGICAL(field);
  for (R_xlen_t s = 0; s < XLENGTH(field); ++s) to[s] = static_cast<std::uint8_t>(side[s]);
}

}  // namespace quorvane

#endif
