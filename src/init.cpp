// Registration of every routine R reaches. The .C importance routines are
// registered with the type of each argument, so that R refuses a call with
// the wrong number or types of vectors instead of passing it on; nothing is
// found by dynamic lookup. The routines of Quorvane.h that take counts by
// value are C functions for C callers, not .C routines (R would pass them
// pointers where they read counts): other packages reach them through
// R_GetCCallable, as inst/include/QuorvaneAPI.h does.
#include "Quorvane.h"
#include "concordance_call.h"
#include "forest_build.h"
#include "importance_call.h"
#include "oob_predictions.h"
#include "parallel.h"
#include "r_vectors.h"
#include "tree_spread.h"

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" SEXP qv_skip_uniforms(SEXP count);

namespace {

// The argument types of the chunked routines, in their order; an entry
// point takes the first 21 of its kind's, its chunked routine all 26.
R_NativePrimitiveArgType classificationTypes[] = {
    REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,  INTSXP, REALSXP,
    INTSXP,  INTSXP,  INTSXP, INTSXP, INTSXP, INTSXP, INTSXP,  INTSXP, INTSXP,
    INTSXP,  INTSXP,  INTSXP, INTSXP, INTSXP, INTSXP, REALSXP, INTSXP};
R_NativePrimitiveArgType regressionTypes[] = {
    REALSXP, REALSXP, REALSXP, INTSXP, INTSXP, INTSXP, INTSXP,  INTSXP, INTSXP,
    REALSXP, INTSXP,  REALSXP, INTSXP, INTSXP, INTSXP, INTSXP,  INTSXP, INTSXP,
    INTSXP,  INTSXP,  INTSXP,  INTSXP, INTSXP, INTSXP, REALSXP, INTSXP};

const R_CMethodDef cMethods[] = {
    {"R_varImpGroup", reinterpret_cast<DL_FUNC>(&R_varImpGroup), 21, classificationTypes},
    {"R_varImpGroup_Reg", reinterpret_cast<DL_FUNC>(&R_varImpGroup_Reg), 21, regressionTypes},
    {"R_varImpGroupTrees", reinterpret_cast<DL_FUNC>(&R_varImpGroupTrees), 26, classificationTypes},
    {"R_varImpGroupTrees_Reg", reinterpret_cast<DL_FUNC>(&R_varImpGroupTrees_Reg), 26,
     regressionTypes},
    {nullptr, nullptr, 0, nullptr}};

const R_CallMethodDef callMethods[] = {
    {"quorvane_oob_predictions", reinterpret_cast<DL_FUNC>(&quorvane_oob_predictions), 13},
    {"quorvane_differing_predictions", reinterpret_cast<DL_FUNC>(&quorvane_differing_predictions),
     2},
    {"quorvane_mean_squared_difference",
     reinterpret_cast<DL_FUNC>(&quorvane_mean_squared_difference), 2},
    {"qv_concordance_error", reinterpret_cast<DL_FUNC>(&qv_concordance_error), 3},
    {"quorvane_plain_forest", reinterpret_cast<DL_FUNC>(&quorvane_plain_forest), 10},
    {"quorvane_ranger_forest", reinterpret_cast<DL_FUNC>(&quorvane_ranger_forest), 7},
    {"quorvane_out_of_bag_counts", reinterpret_cast<DL_FUNC>(&quorvane_out_of_bag_counts), 2},
    {"quorvane_has_out_of_bag_case", reinterpret_cast<DL_FUNC>(&quorvane_has_out_of_bag_case), 1},
    {"qv_importance_prepare", reinterpret_cast<DL_FUNC>(&qv_importance_prepare), 9},
    {"qv_importance_run", reinterpret_cast<DL_FUNC>(&qv_importance_run), 8},
    {"qv_importance_result", reinterpret_cast<DL_FUNC>(&qv_importance_result), 1},
    {"qv_importance_case_differences", reinterpret_cast<DL_FUNC>(&qv_importance_case_differences),
     2},
    {"qv_importance_tally", reinterpret_cast<DL_FUNC>(&qv_importance_tally), 3},
    {"qv_importance_oob_predictions", reinterpret_cast<DL_FUNC>(&qv_importance_oob_predictions), 1},
    {"qv_importance_release", reinterpret_cast<DL_FUNC>(&qv_importance_release), 1},
    {"qv_projected_importance", reinterpret_cast<DL_FUNC>(&qv_projected_importance), 5},
    {"qv_column_sd", reinterpret_cast<DL_FUNC>(&qv_column_sd), 4},
    {"qv_skip_uniforms", reinterpret_cast<DL_FUNC>(&qv_skip_uniforms), 1},
    {"qv_element_kinds", reinterpret_cast<DL_FUNC>(&qv_element_kinds), 1},
    {"qv_split_sizes", reinterpret_cast<DL_FUNC>(&qv_split_sizes), 2},
    {"qv_list_elements", reinterpret_cast<DL_FUNC>(&qv_list_elements), 2},
    {"qv_read_groups", reinterpret_cast<DL_FUNC>(&qv_read_groups), 3},
    {"qv_first_repeated", reinterpret_cast<DL_FUNC>(&qv_first_repeated), 1},
    {"qv_matrix_columns", reinterpret_cast<DL_FUNC>(&qv_matrix_columns), 2},
    {"qv_columns_with_missing", reinterpret_cast<DL_FUNC>(&qv_columns_with_missing), 2},
    {"qv_split_variables", reinterpret_cast<DL_FUNC>(&qv_split_variables), 3},
    {nullptr, nullptr, 0}};

void registerCallable(const char *name, DL_FUNC routine) {
  R_RegisterCCallable("Quorvane", name, routine);
}

}  // namespace

extern "C" void R_init_Quorvane(DllInfo *dll) {
  R_registerRoutines(dll, cMethods, callMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  registerCallable("predictClassTree", reinterpret_cast<DL_FUNC>(&predictClassTree));
  registerCallable("predictRegTree", reinterpret_cast<DL_FUNC>(&predictRegTree));
  registerCallable("zeroInt", reinterpret_cast<DL_FUNC>(&zeroInt));
  registerCallable("permuteOOBgroupByIndexes",
                   reinterpret_cast<DL_FUNC>(&permuteOOBgroupByIndexes));
  registerCallable("permuteOOBgroup", reinterpret_cast<DL_FUNC>(&permuteOOBgroup));
}

// The shared team's threads run the library's code: they end before it is
// unmapped.
extern "C" void R_unload_Quorvane(DllInfo *) { quorvane::endSharedTeam(); }
