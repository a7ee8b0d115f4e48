// Registration of the .Call routines. Dynamic lookup stays on, so that the
// .C routines of Quorvane.h remain callable by name.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

#include "importance_call.h"

extern "C" SEXP qv_skip_uniforms(SEXP count);

namespace {

const R_CallMethodDef callMethods[] = {
    {"qv_importance_prepare", reinterpret_cast<DL_FUNC>(&qv_importance_prepare), 5},
    {"qv_importance_run", reinterpret_cast<DL_FUNC>(&qv_importance_run), 6},
    {"qv_importance_result", reinterpret_cast<DL_FUNC>(&qv_importance_result), 1},
    {"qv_importance_release", reinterpret_cast<DL_FUNC>(&qv_importance_release), 1},
    {"qv_skip_uniforms", reinterpret_cast<DL_FUNC>(&qv_skip_uniforms), 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_Quorvane(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, callMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}
