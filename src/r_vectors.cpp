// The R front end's one-pass routines over lists and vectors (r_vectors.h).
#include "r_vectors.h"

#include "tree_loop.h"

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

enum ElementKind {
  kindNull = 0,
  kindBareDouble = 1,
  kindInteger = 2,
  kindText = 3,
  kindFactor = 4,
  kindLogical = 5,
  kindOther = 6,
  kindDouble = 7
};

using quorvane::fetchHeader;
using quorvane::kFetchAhead;

int elementKind(SEXP element) {
  const bool classed = OBJECT(element) != 0;
  switch (TYPEOF(element)) {
    case NILSXP: return kindNull;
    case REALSXP:
      if (ATTRIB(element) == R_NilValue) return kindBareDouble;
      return classed ? kindOther : kindDouble;
    case INTSXP:
      if (classed) return Rf_inherits(element, "factor") ? kindFactor : kindOther;
      return kindInteger;
    case STRSXP: return classed ? kindOther : kindText;
    case LGLSXP: return classed ? kindOther : kindLogical;
    default: return kindOther;
  }
}

// NaN is the one value unequal to itself (R's NA is a NaN). The test runs
// over blocks without a branch, which the compiler can vectorise, and stops
// at the first block holding one.
bool holdsNaN(const double *value, R_xlen_t length) {
  constexpr R_xlen_t block = 256;
  for (R_xlen_t start = 0; start < length; start += block) {
    const R_xlen_t end = start + block < length ? start + block : length;
    int found = 0;
    for (R_xlen_t i = start; i < end; ++i) found |= value[i] != value[i];
    if (found) return true;
  }
  return false;
}

// The first position (1-based) of every string of a character vector, found
// by the address of its CHARSXP: R keeps one CHARSXP per string and
// encoding, so equal addresses are equal strings, and no string is read.
// Open addressing over at least twice as many slots as strings; a slot
// holds a position only, the string there read back from the vector, so
// that the slots for 10^5 strings take 1 MB and mostly stay in the cache.
class StringPositions {
 public:
  // Room for the strings of `strings`, none recorded yet.
  explicit StringPositions(SEXP strings) : strings_(strings) {
    const R_xlen_t n = XLENGTH(strings);
    while ((std::size_t{1} << bits_) < static_cast<std::size_t>(2 * n)) ++bits_;
    slots_.assign(std::size_t{1} << bits_, 0);
  }

  // The first position of every string of `table` but NA.
  static StringPositions of(SEXP table) {
    const R_xlen_t n = XLENGTH(table);
    StringPositions found(table);
    for (R_xlen_t k = 0; k < n; ++k) {
      if (STRING_ELT(table, k) != NA_STRING) found.add(k);
    }
    return found;
  }

  // Records position k (0-based) for its string unless the string has a
  // position already; returns the position (1-based) it has.
  int add(R_xlen_t k) {
    int &slot = slots_[find(STRING_ELT(strings_, k))];
    if (slot == 0) slot = static_cast<int>(k + 1);
    return slot;
  }

  int position(SEXP string) const {
    if (string == NA_STRING) return NA_INTEGER;
    const int slot = slots_[find(string)];
    return slot == 0 ? NA_INTEGER : slot;
  }

 private:
  // The slot holding `string`, or the empty one where it would go.
  std::size_t find(SEXP string) const {
    const std::size_t mask = slots_.size() - 1;
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(string));
    std::size_t at = static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ULL) >> (64 - bits_));
    while (slots_[at] != 0 && STRING_ELT(strings_, slots_[at] - 1) != string) at = (at + 1) & mask;
    return at;
  }

  SEXP strings_;
  int bits_ = 4;
  std::vector<int> slots_;
};

// anyDuplicated() of a character vector, found by the addresses of its
// strings without reading them; NA when they are not all in one encoding
// (nor bytes), where an equal string may lie at another address.
int firstRepeated(SEXP strings) {
  const R_xlen_t n = XLENGTH(strings);
  StringPositions seen(strings);
  bool seenNA = false;
  bool encodingKnown = false;
  cetype_t encoding = CE_NATIVE;
  for (R_xlen_t k = 0; k < n; ++k) {
    if (k + kFetchAhead < n) fetchHeader(STRING_ELT(strings, k + kFetchAhead));
    SEXP string = STRING_ELT(strings, k);
    const int position = static_cast<int>(k + 1);
    if (string == NA_STRING) {
      if (seenNA) return position;
      seenNA = true;
      continue;
    }
    const cetype_t own = Rf_getCharCE(string);
    if (!encodingKnown) {
      encoding = own;
      encodingKnown = true;
    }
    if (own != encoding || own == CE_BYTES) return NA_INTEGER;
    if (seen.add(k) != position) return position;
  }
  return 0;
}

// What qv_read_groups() learns of the groups in its one pass over them.
// `clean`: every group is a non-empty character vector whose strings were
// all found, none twice within the group.
struct GroupsRead {
  std::vector<int> positions;
  bool clean = true;
  bool memoryShort = false;
};

// Whether a group repeats one of its positions: each position is stamped
// with the last group that held it, so that all groups together take one
// pass over their members and one table the size of the columns.
class RepeatFinder {
 public:
  explicit RepeatFinder(R_xlen_t tableLength) : tableLength_(tableLength) {}

  bool repeats(const int *position, R_xlen_t size, int group) {
    if (size < 2) return false;
    if (heldBy_.empty()) heldBy_.assign(static_cast<std::size_t>(tableLength_) + 1, -1);
    bool repeated = false;
    for (R_xlen_t j = 0; j < size; ++j) {
      int &holder = heldBy_[static_cast<std::size_t>(position[j])];
      repeated |= holder == group;
      holder = group;
    }
    return repeated;
  }

 private:
  R_xlen_t tableLength_;
  std::vector<int> heldBy_;
};

// The position of each string in a table of strings, looked up in the
// order the strings come. With `distinct`, the table holds no string twice
// (nor NA), so a string standing where the one before it ended is found
// there, first and only: groups listed in the order of the columns, as
// wide data mostly are, are found without a hash table. Any other string
// has the hash table built, once, and looked up.
class TableLookup {
 public:
  TableLookup(SEXP table, bool distinct) : table_(table), distinct_(distinct) {}

  int position(SEXP string) {
    if (distinct_ && string != NA_STRING && next_ < XLENGTH(table_) &&
        STRING_ELT(table_, next_) == string) {
      return static_cast<int>(++next_);
    }
    if (!hashed_) hashed_ = std::make_unique<StringPositions>(StringPositions::of(table_));
    const int found = hashed_->position(string);
    if (found != NA_INTEGER) next_ = found;
    return found;
  }

 private:
  SEXP table_;
  bool distinct_;
  R_xlen_t next_ = 0;
  std::unique_ptr<StringPositions> hashed_;
};

// Reads every group once: its kind, length and whether it is a character
// vector without attributes go straight into `kinds`, `sizes` and `bare`;
// the positions of the strings of its text elements in `table` are
// gathered, since their number is known only at the end.
GroupsRead readGroups(SEXP groups, TableLookup &table, R_xlen_t tableLength, int *kinds, int *sizes,
                      int *bare) {
  GroupsRead read;
  RepeatFinder repeats(tableLength);
  try {
    const R_xlen_t n = XLENGTH(groups);
    for (R_xlen_t g = 0; g < n; ++g) {
      if (g + kFetchAhead < n) fetchHeader(VECTOR_ELT(groups, g + kFetchAhead));
      SEXP group = VECTOR_ELT(groups, g);
      kinds[g] = elementKind(group);
      sizes[g] = Rf_isVector(group) ? static_cast<int>(XLENGTH(group)) : 0;
      bare[g] = TYPEOF(group) == STRSXP && ATTRIB(group) == R_NilValue;
      if (kinds[g] != kindText || sizes[g] == 0) read.clean = false;
      if (kinds[g] != kindText) continue;
      const std::size_t start = read.positions.size();
      bool found = true;
      for (R_xlen_t j = 0; j < XLENGTH(group); ++j) {
        const int position = table.position(STRING_ELT(group, j));
        found &= position != NA_INTEGER;
        read.positions.push_back(position);
      }
      if (!found) read.clean = false;
      if (read.clean &&
          repeats.repeats(read.positions.data() + start, sizes[g], static_cast<int>(g))) {
        read.clean = false;
      }
    }
  } catch (const std::bad_alloc &) {
    read.memoryShort = true;
  }
  return read;
}

// Stops with `fault` unless every 1-based position lies in 1 ... length.
void requirePositionsWithin(SEXP positions, R_xlen_t length, const char *fault) {
  const R_xlen_t n = XLENGTH(positions);
  const int *at = INTEGER(positions);
  for (R_xlen_t k = 0; k < n; ++k) {
    if (at[k] == NA_INTEGER || at[k] < 1 || at[k] > length) Rf_error("%s", fault);
  }
}

}  // namespace

SEXP qv_read_groups(SEXP groups, SEXP table, SEXP distinct) {
  if (TYPEOF(groups) != VECSXP || TYPEOF(table) != STRSXP || TYPEOF(distinct) != LGLSXP ||
      XLENGTH(distinct) != 1) {
    Rf_error("qv_read_groups: a list, a character vector and TRUE or FALSE are required");
  }
  const R_xlen_t nGroups = XLENGTH(groups);
  SEXP kinds = PROTECT(Rf_allocVector(INTSXP, nGroups));
  SEXP sizes = PROTECT(Rf_allocVector(INTSXP, nGroups));
  SEXP bare = PROTECT(Rf_allocVector(LGLSXP, nGroups));
  TableLookup lookup(table, LOGICAL(distinct)[0] == TRUE);
  const GroupsRead read =
      readGroups(groups, lookup, XLENGTH(table), INTEGER(kinds), INTEGER(sizes), LOGICAL(bare));
  if (read.memoryShort) Rf_error("qv_read_groups: not enough memory to look up the column names");
  SEXP positions = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(read.positions.size())));
  if (!read.positions.empty()) {
    std::memcpy(INTEGER(positions), read.positions.data(), read.positions.size() * sizeof(int));
  }
  const char *names[] = {"kinds", "sizes", "positions", "bare", "clean", ""};
  SEXP result = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(result, 0, kinds);
  SET_VECTOR_ELT(result, 1, sizes);
  SET_VECTOR_ELT(result, 2, positions);
  SET_VECTOR_ELT(result, 3, bare);
  SET_VECTOR_ELT(result, 4, Rf_ScalarLogical(read.clean));
  UNPROTECT(5);
  return result;
}

SEXP qv_first_repeated(SEXP strings) {
  if (TYPEOF(strings) != STRSXP) Rf_error("qv_first_repeated: a character vector is required");
  int found = 0;
  try {
    found = firstRepeated(strings);
  } catch (const std::bad_alloc &) {
    Rf_error("qv_first_repeated: not enough memory to look for repeated names");
  }
  return Rf_ScalarInteger(found);
}

SEXP qv_element_kinds(SEXP list) {
  if (TYPEOF(list) != VECSXP) Rf_error("qv_element_kinds: a list is required");
  const R_xlen_t n = XLENGTH(list);
  SEXP kinds = PROTECT(Rf_allocVector(INTSXP, n));
  int *out = INTEGER(kinds);
  for (R_xlen_t k = 0; k < n; ++k) {
    if (k + kFetchAhead < n) fetchHeader(VECTOR_ELT(list, k + kFetchAhead));
    out[k] = elementKind(VECTOR_ELT(list, k));
  }
  UNPROTECT(1);
  return kinds;
}

SEXP qv_list_elements(SEXP list, SEXP positions) {
  if (TYPEOF(list) != VECSXP || TYPEOF(positions) != INTSXP) {
    Rf_error("qv_list_elements: a list and integer positions are required");
  }
  const R_xlen_t n = XLENGTH(positions);
  const int *at = INTEGER(positions);
  requirePositionsWithin(positions, XLENGTH(list), "qv_list_elements: a position outside the list");
  SEXP elements = PROTECT(Rf_allocVector(VECSXP, n));
  for (R_xlen_t k = 0; k < n; ++k) {
    if (k + kFetchAhead < n) fetchHeader(VECTOR_ELT(list, at[k + kFetchAhead] - 1));
    SET_VECTOR_ELT(elements, k, VECTOR_ELT(list, at[k] - 1));
  }
  UNPROTECT(1);
  return elements;
}

SEXP qv_split_sizes(SEXP values, SEXP sizes) {
  const SEXPTYPE type = TYPEOF(values);
  if (type != INTSXP && type != REALSXP && type != LGLSXP && type != STRSXP) {
    Rf_error("qv_split_sizes: an integer, double, logical or character vector is required");
  }
  if (TYPEOF(sizes) != INTSXP) Rf_error("qv_split_sizes: the sizes must be integers");
  const R_xlen_t nPieces = XLENGTH(sizes);
  const int *size = INTEGER(sizes);
  R_xlen_t total = 0;
  for (R_xlen_t g = 0; g < nPieces; ++g) {
    if (size[g] == NA_INTEGER || size[g] < 0) {
      Rf_error("qv_split_sizes: the sizes must be counts");
    }
    total += size[g];
  }
  if (total != XLENGTH(values)) {
    Rf_error("qv_split_sizes: the sizes must add up to the length of the values");
  }
  SEXP pieces = PROTECT(Rf_allocVector(VECSXP, nPieces));
  R_xlen_t start = 0;
  for (R_xlen_t g = 0; g < nPieces; ++g) {
    SEXP piece = Rf_allocVector(type, size[g]);
    SET_VECTOR_ELT(pieces, g, piece);
    switch (type) {
      case INTSXP:
        if (size[g] > 0) {
          std::memcpy(INTEGER(piece), INTEGER(values) + start, size[g] * sizeof(int));
        }
        break;
      case LGLSXP:
        if (size[g] > 0) {
          std::memcpy(LOGICAL(piece), LOGICAL(values) + start, size[g] * sizeof(int));
        }
        break;
      case REALSXP:
        if (size[g] > 0) {
          std::memcpy(REAL(piece), REAL(values) + start, size[g] * sizeof(double));
        }
        break;
      default:
        for (int j = 0; j < size[g]; ++j) SET_STRING_ELT(piece, j, STRING_ELT(values, start + j));
    }
    start += size[g];
  }
  UNPROTECT(1);
  return pieces;
}

SEXP qv_columns_with_missing(SEXP columns, SEXP threads) {
  if (TYPEOF(columns) != VECSXP || XLENGTH(columns) > INT_MAX) {
    Rf_error("qv_columns_with_missing: a list is required");
  }
  const int n = static_cast<int>(XLENGTH(columns));
  for (int k = 0; k < n; ++k) {
    if (TYPEOF(VECTOR_ELT(columns, k)) != REALSXP) {
      Rf_error("qv_columns_with_missing: double columns are required");
    }
  }
  const int nThreads = Rf_asInteger(threads);
  if (nThreads == NA_INTEGER || nThreads < 1) {
    Rf_error("qv_columns_with_missing: threads must be at least 1");
  }
  // The columns' data are found here, on R's thread, and read on others.
  const double **data = reinterpret_cast<const double **>(R_alloc(n > 0 ? n : 1, sizeof(double *)));
  R_xlen_t *length = reinterpret_cast<R_xlen_t *>(R_alloc(n > 0 ? n : 1, sizeof(R_xlen_t)));
  R_xlen_t total = 0;
  for (int k = 0; k < n; ++k) {
    SEXP column = VECTOR_ELT(columns, k);
    data[k] = REAL(column);
    length[k] = XLENGTH(column);
    total += length[k];
  }
  SEXP found = PROTECT(Rf_allocVector(LGLSXP, n));
  int *out = LOGICAL(found);
  // Blocks of columns of about 2^17 values each.
  const R_xlen_t perColumn = n > 0 ? std::max<R_xlen_t>(1, total / n) : 1;
  const int block = static_cast<int>(std::max<R_xlen_t>(1, (R_xlen_t{1} << 17) / perColumn));
  bool done;
  {
    const quorvane::LoopResult loop =
        quorvane::forEachBlock(n, block, nThreads, [&](int begin, int end, int) {
          for (int k = begin; k < end; ++k) out[k] = holdsNaN(data[k], length[k]);
        });
    done = loop.status == quorvane::LoopResult::kDone;
  }
  if (!done) Rf_error("qv_columns_with_missing: a thread failed");
  UNPROTECT(1);
  return found;
}

SEXP qv_split_variables(SEXP splitVar, SEXP nodeStatus, SEXP nVariables) {
  if (TYPEOF(splitVar) != INTSXP || TYPEOF(nodeStatus) != INTSXP ||
      XLENGTH(splitVar) != XLENGTH(nodeStatus) || TYPEOF(nVariables) != INTSXP ||
      XLENGTH(nVariables) != 1 || INTEGER(nVariables)[0] < 0) {
    Rf_error("qv_split_variables: integer node fields of one length and a count are required");
  }
  const int n = INTEGER(nVariables)[0];
  const R_xlen_t nSlots = XLENGTH(splitVar);
  const int *variable = INTEGER(splitVar);
  const int *status = INTEGER(nodeStatus);
  SEXP used = PROTECT(Rf_allocVector(LGLSXP, n));
  int *out = LOGICAL(used);
  for (int v = 0; v < n; ++v) out[v] = 0;
  // On narrow data the first trees split on every variable: the scan ends
  // there rather than going through every node of a large forest.
  int found = 0;
  for (R_xlen_t k = 0; k < nSlots && found < n; ++k) {
    if (status[k] != 1) continue;
    if (variable[k] < 1 || variable[k] > n) {
      Rf_error("qv_split_variables: a split on a variable outside the forest");
    }
    found += 1 - out[variable[k] - 1];
    out[variable[k] - 1] = 1;
  }
  UNPROTECT(1);
  return used;
}

SEXP qv_matrix_columns(SEXP x, SEXP positions) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || TYPEOF(positions) != INTSXP) {
    Rf_error("qv_matrix_columns: a double matrix and integer positions are required");
  }
  const R_xlen_t nRows = Rf_nrows(x);
  const int nColumns = Rf_ncols(x);
  const R_xlen_t n = XLENGTH(positions);
  const int *at = INTEGER(positions);
  requirePositionsWithin(positions, nColumns, "qv_matrix_columns: a position outside the matrix");
  SEXP columns = PROTECT(Rf_allocVector(VECSXP, n));
  for (R_xlen_t k = 0; k < n; ++k) {
    SEXP column = Rf_allocVector(REALSXP, nRows);
    SET_VECTOR_ELT(columns, k, column);
    if (nRows > 0) {
      std::memcpy(REAL(column), REAL(x) + (at[k] - 1) * nRows, nRows * sizeof(double));
    }
  }
  UNPROTECT(1);
  return columns;
}
