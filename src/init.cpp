// Registration of the routines R calls through .Call. The .C routines are
// not registered: dynamic lookup stays on, so they remain callable by name.
#include "concordance_call.h"
#include "forest_build.h"
#include "importance_call.h"
#include "oob_predictions.h"
#include "tree_spread.h"

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" SEXP qv_skip_uniforms(SEXP count);

namespace {

const R_CallMethodDef callMethods[] = {
    {"quorvane_oob_predictions", reinterpret_cast<DL_FUNC>(&quorvane_oob_predictions), 12},
    {"qv_concordance_error", reinterpret_cast<DL_FUNC>(&qv_concordance_error), 3},
    {"quorvane_plain_forest", reinterpret_cast<DL_FUNC>(&quorvane_plain_forest), 10},
    {"quorvane_ranger_forest", reinterpret_cast<DL_FUNC>(&quorvane_ranger_forest), 7},
    {"quorvane_out_of_bag_counts", reinterpret_cast<DL_FUNC>(&quorvane_out_of_bag_counts), 2},
    {"qv_importance_prepare", reinterpret_cast<DL_FUNC>(&qv_importance_prepare), 5},
    {"qv_importance_run", reinterpret_cast<DL_FUNC>(&qv_importance_run), 6},
    {"qv_importance_result", reinterpret_cast<DL_FUNC>(&qv_importance_result), 1},
    {"qv_importance_release", reinterpret_cast<DL_FUNC>(&qv_importance_release), 1},
    {"qv_column_sd", reinterpret_cast<DL_FUNC>(&qv_column_sd), 2},
    {"qv_skip_uniforms", reinterpret_cast<DL_FUNC>(&qv_skip_uniforms), 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_Quorvane(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, callMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}
