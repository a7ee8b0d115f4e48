/*
 * Quorvane's C routines for the native code of other packages: the tree
 * predictors, the out-of-bag block permutations and zeroInt, which take
 * their counts by value (they are C functions, not .C routines). A package
 * adds `LinkingTo: Quorvane` and `Imports: Quorvane` to its DESCRIPTION
 * (importing the namespace loads Quorvane, which registers the routines
 * when it loads) and includes this header; each routine is looked up with
 * R_GetCCallable on its first call.
 *
 * Arguments and layouts are those of Quorvane's own header: caseData holds
 * nCases x nVars doubles case after case, inBag nCases ints per tree, the
 * node arrays one tree's slots (childPairs two per slot), node numbers and
 * split variables 1-based. The permutations draw from R's generator with
 * unif_rand() and leave GetRNGstate() / PutRNGstate() to their caller.
 */
#ifndef QUORVANE_API_H
#define QUORVANE_API_H

#include <R_ext/Rdynload.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Runs every case down one classification tree: predictedClass[i] and
 * terminalNode[i] receive the class and node number of the leaf case i
 * reaches. A walk that leaves the tree ends the call, leaving that case's
 * outputs and the later ones as they were. reservedCount is not read. */
static inline void predictClassTree(double *caseData, int nCases, int nVars, int *childPairs,
                                    int *nodeStatus, double *splitPoint, int *splitVar,
                                    int *nodeClass, int treeSize, int *nCategories,
                                    int reservedCount, int *predictedClass, int *terminalNode,
                                    int maxCategories) {
  typedef void (*Routine)(double *, int, int, int *, int *, double *, int *, int *, int, int *, int,
                          int *, int *, int);
  static Routine routine = NULL;
  if (routine == NULL) routine = (Routine)R_GetCCallable("Quorvane", "predictClassTree");
  routine(caseData, nCases, nVars, childPairs, nodeStatus, splitPoint, splitVar, nodeClass,
          treeSize, nCategories, reservedCount, predictedClass, terminalNode, maxCategories);
}

/* The same for a regression tree: predictedValue[i] receives the leaf's
 * value. */
static inline void predictRegTree(double *caseData, int nCases, int nVars, int *leftChild,
                                  int *rightChild, int *nodeStatus, double *predictedValue,
                                  double *splitPoint, double *nodeValue, int *splitVar,
                                  int treeSize, int *nCategories, int maxCategories,
                                  int *terminalNode) {
  typedef void (*Routine)(double *, int, int, int *, int *, int *, double *, double *, double *,
                          int *, int, int *, int, int *);
  static Routine routine = NULL;
  if (routine == NULL) routine = (Routine)R_GetCCallable("Quorvane", "predictRegTree");
  routine(caseData, nCases, nVars, leftChild, rightChild, nodeStatus, predictedValue, splitPoint,
          nodeValue, splitVar, treeSize, nCategories, maxCategories, terminalNode);
}

/* Sets values[0 ... count - 1] to 0. */
static inline void zeroInt(int *values, int count) {
  typedef void (*Routine)(int *, int);
  static Routine routine = NULL;
  if (routine == NULL) routine = (Routine)R_GetCCallable("Quorvane", "zeroInt");
  routine(values, count);
}

/* Block-shuffles the cells marked 1 in cellMask (laid out as caseData)
 * among nOOB blocks of groupSize values, one draw per block; counts that
 * the mask cannot fill leave everything as it was and take no draw. */
static inline void permuteOOBgroupByIndexes(double *caseData, int nCases, int nVars, int groupSize,
                                            int *cellMask, int nOOB) {
  typedef void (*Routine)(double *, int, int, int, int *, int);
  static Routine routine = NULL;
  if (routine == NULL) routine = (Routine)R_GetCCallable("Quorvane", "permuteOOBgroupByIndexes");
  routine(caseData, nCases, nVars, groupSize, cellMask, nOOB);
}

/* Block-shuffles variables firstVar ... firstVar + groupSize - 1 among the
 * cases out of bag for tree treeIndex, one draw per out-of-bag case. */
static inline void permuteOOBgroup(double *caseData, int nCases, int nVars, int firstVar,
                                   int groupSize, int treeIndex, int *inBag) {
  typedef void (*Routine)(double *, int, int, int, int, int, int *);
  static Routine routine = NULL;
  if (routine == NULL) routine = (Routine)R_GetCCallable("Quorvane", "permuteOOBgroup");
  routine(caseData, nCases, nVars, firstVar, groupSize, treeIndex, inBag);
}

#ifdef __cplusplus
}
#endif

#endif
