// The one place that passes an ImportanceInput to the library's entry
// points and their chunked forms, as R's .C interface would: every
// argument, the scalar counts included, its own exact-length block, and a
// classification forest's daughters interleaved as childPairs.
#ifndef QUORVANE_ENTRY_CALLS_H
#define QUORVANE_ENTRY_CALLS_H

#include "importance_input.h"

// R_varImpGroup or R_varImpGroup_Reg, as the input's kind says, writing
// nGroups results to importance. Returns false when the call wrote to a
// block made here (a count, the daughter pairs); the input's own arrays
// are passed as they are, for the caller to compare.
bool callEntryPoint(ImportanceInput &input, double *importance);

// One call of R_varImpGroupTrees or R_varImpGroupTrees_Reg with an
// explicit tree range; importance carries the running sums in and out.
struct ChunkCall {
  int firstTree = 0;
  int treeCount = 0;
  ExactArray<double> importance;
  int treesWithOOB = 0;
  ExactArray<double> treeIncrease;
  int status = -12345;
};
// Returns false as callEntryPoint does, firstTree and treeCount included.
bool callChunk(ImportanceInput &input, ChunkCall &call);

#endif
