// The calling thread's questions to R while worker threads run: whether the
// user interrupted, asked through R_CheckUserInterrupt(). Whatever condition
// R raises there (the user's Ctrl-C, or the error of a setTimeLimit() that
// expired) makes R jump out of the check; the jump is caught, the work
// stops, and once every C++ object of the call is gone the .Call routine
// continues the jump with R_ContinueUnwind(token): the condition reaches the R code
// around the call as itself, an interrupt as an interrupt and an error as
// an error that tryCatch(error = ) sees.
//
// Only for .Call routines: R_UnwindProtect() needs a running R.
#ifndef QUORVANE_R_HOST_H
#define QUORVANE_R_HOST_H

#include "prepared.h"

#include <R.h>
#include <Rinternals.h>

#include <csetjmp>

namespace quorvane {

class RHost : public Host {
 public:
  // token: from R_MakeUnwindCont(), protected by the routine, which
  // continues the jump with it.
  explicit RHost(SEXP token) : token_(token) {}

  // Whether R jumped out of the check; asks R again only while it has not.
  bool interrupted() override {
    if (!jumped_) jumped_ = jumpedOutOfCheck();
    return jumped_;
  }

  bool jumped() const { return jumped_; }

 private:
  // The jump is caught by R_UnwindProtect(), whose clean-up comes back
  // here: only C frames lie between, and nothing with a destructor.
  bool jumpedOutOfCheck() {
    if (setjmp(jumpBuffer_)) return true;
    R_UnwindProtect(checkInterrupt, nullptr, comeBack, &jumpBuffer_, token_);
    return false;
  }

  static SEXP checkInterrupt(void *) {
    R_CheckUserInterrupt();
    return R_NilValue;
  }

  static void comeBack(void *buffer, Rboolean jump) {
    if (jump) std::longjmp(*static_cast<std::jmp_buf *>(buffer), 1);
  }

  SEXP token_;
  std::jmp_buf jumpBuffer_;
  bool jumped_ = false;
};

}  // namespace quorvane

#endif
