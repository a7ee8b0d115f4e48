// Fuzz inputs for the routines that take a forest: the two entry points,
// their chunked forms and the two tree predictors. Each input is decoded
// from bytes into counts and arrays, every array its own heap block of
// exactly the length that the declared counts imply.
#ifndef QUORVANE_FUZZ_DECODE_INPUT_H
#define QUORVANE_FUZZ_DECODE_INPUT_H

#include "byte_source.h"
#include "importance_input.h"

#include <cstdint>

namespace fuzz {

// Arrays larger than this many elements are never allocated, so that one
// input stays within a few megabytes.
constexpr std::int64_t kMaxElements = std::int64_t(1) << 18;

// How the bytes after the routine byte are read (the second byte).
struct Mode {
  bool hostileCounts = false;  // counts may be negative, huge or overflow products
  bool rawForest = false;      // node arrays straight from bytes, no generator
  bool extremeDraws = false;   // the generator mixes in 0.0 and the largest u < 1
  int mutations = 0;           // hostile edits applied after generation

  static Mode fromByte(std::uint8_t b) {
    Mode m;
    m.hostileCounts = (b & 1) != 0;
    m.rawForest = (b & 2) != 0;
    m.mutations = (b >> 2) & 7;
    m.extremeDraws = (b & 0x20) != 0;
    return m;
  }
};

// The length an array of a * b elements has when a and b are counts: a
// negative count implies no elements.
inline std::int64_t lengthOf(std::int64_t a, std::int64_t b = 1) {
  return a > 0 && b > 0 ? a * b : 0;
}

inline bool fitsInt(std::int64_t v) { return v >= 0 && v <= INT32_MAX; }

// A random proper tree in slots 0 ... treeSize - 1: every reachable split
// has a variable in range, categorical splits use only the categories the
// variable has, and every walk ends at a terminal node. Node numbers are
// spread over the slots in random order; unreachable slots are terminal or
// carry splits that a walk never meets.
void growTree(ByteSource &in, const TreeArrays &tree, int treeSize, const VariableInfo &vars);

// Node arrays straight from bytes: cycles, daughters and variables out of
// range, any status.
void rawTree(ByteSource &in, const TreeArrays &tree, int treeSize, const VariableInfo &vars);

// Whether a walk from the root may meet a fault that the entry points must
// reject: a split variable out of range, a categorical variable with more
// categories than maxCategories, a daughter outside 1 ... treeSize, a cycle.
bool treeBreaksPreconditions(const TreeArrays &tree, int treeSize, const VariableInfo &vars);

// An entry-point call as the fuzz target decodes it: the arguments, the
// chunk of trees and the running sums of the chunked form, and what the
// decoding found out about the counts.
struct EntryInput : ImportanceInput {
  bool chunked = false;
  bool extremeDraws = false;

  int firstTree = 0, treeCount = 0, treesWithOOB = 0;  // chunked form
  ExactArray<double> importance, treeIncrease;

  // The counts alone break a limit, so the call must be rejected before any
  // array is read; arrays over the size budget are then blocks of length 0.
  bool countsBreakLimits = false;
};

void decodeEntryInput(ByteSource &in, const Mode &mode, EntryInput &x);

// One tree of treeSize slots for a direct predictor call; nTrees is 1 and
// nodeCapacity is treeSize, so tree(0) is the tree.
void decodePredictorInput(ByteSource &in, const Mode &mode, EntryInput &x, int &treeSize);

// How the input stands against the preconditions of the entry points over
// trees firstTree ... firstTree + treeCount - 1.
struct Verdict {
  bool mustReject = false;  // a precondition the entry points name is broken
  bool mayReject = false;   // a limit the library may enforce (table sizes)
};
Verdict judgeEntryInput(EntryInput &x, int firstTree, int treeCount);

}  // namespace fuzz

#endif
