// Registers the package's .Call routines. The .C routines stay reachable by
// their names: dynamic lookup remains on.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" SEXP quorvane_skip_uniforms(SEXP count);

namespace {

const R_CallMethodDef callRoutines[] = {
    {"quorvane_skip_uniforms", reinterpret_cast<DL_FUNC>(&quorvane_skip_uniforms), 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_Quorvane(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, callRoutines, nullptr, nullptr);
  R_useDynamicSymbols(dll, TRUE);
}
