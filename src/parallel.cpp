#include "parallel.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace quorvane {
namespace {

long processId() {
#ifdef _WIN32
  return static_cast<long>(_getpid());
#else
  return static_cast<long>(getpid());
#endif
}

ThreadTeam *team = nullptr;
long teamProcess = 0;

}  // namespace

ThreadTeam &sharedTeam() {
  const long self = processId();
  // In a forked child the old team's threads are gone and its lock may be
  // held by one of them: the object is left alone, neither used nor ended.
  if (team == nullptr || teamProcess != self) {
    team = new ThreadTeam();
    teamProcess = self;
  }
  return *team;
}

void endSharedTeam() {
  if (team != nullptr && teamProcess == processId()) delete team;
  team = nullptr;
}

}  // namespace quorvane
