// Literal engine: grouped out-of-bag permutation importance computed the
// plain way, as a baseline for the library's entry points. Every tree
// predicts every case with the exported predictors; every group's turn
// marks a full cell mask, permutes through permuteOOBgroupByIndexes,
// predicts every case again and writes the saved cells back.
//
// The arguments are those of R_varImpGroup / R_varImpGroup_Reg, and so are
// the results, draws and draw order for valid input: one group is computed
// like any other, a tree without out-of-bag cases is predicted but adds
// nothing and takes no draw, and each result is the sum over the trees with
// out-of-bag cases divided by their number (NaN when there is none). Input
// is not validated.
//
// Depends only on Quorvane.h and R's generator functions.
#ifndef QUORVANE_LITERAL_IMPORTANCE_H
#define QUORVANE_LITERAL_IMPORTANCE_H

#ifdef __cplusplus
extern "C" {
#endif

void literalVarImpGroup(double *importance, double *caseData, int *response, int *nCases,
                        int *nVars, int *nTrees, int *childPairs, int *nodeStatus,
                        double *splitPoint, int *splitVar, int *nodeClass, int *treeNodeCount,
                        int *nCategories, int *maxCategories, int *reservedCount, int *nGroups,
                        int *groupSizes, int *maxGroupSize, int *groupMembers, int *inBag,
                        int *nodeCapacity);

void literalVarImpGroupReg(double *importance, double *caseData, double *response, int *nCases,
                           int *nVars, int *nTrees, int *leftChild, int *rightChild,
                           int *nodeStatus, double *splitPoint, int *splitVar, double *nodeValue,
                           int *treeNodeCount, int *nCategories, int *maxCategories, int *nGroups,
                           int *groupSizes, int *maxGroupSize, int *groupMembers, int *inBag,
                           int *nodeCapacity);

#ifdef __cplusplus
}
#endif

#endif
