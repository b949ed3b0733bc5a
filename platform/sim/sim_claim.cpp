// SPDX-License-Identifier: MIT
// The simulated libraries (liblinebox-sim, linebox-sim.dll) take a single-instance claim of
// their own name, set as they load: a host's tests against them run while a real host runs the
// real library. The test library of the tree leaves it out, as its tests check the real claim.
#include "api/instance_claim.h"

namespace {

const bool kOwnClaim = (g_instanceClaimName = "eTavloBoxMutex.sim", true);

}  // namespace
