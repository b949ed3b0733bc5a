// SPDX-License-Identifier: MIT
// The name of the library's single-instance claim. A build that must not meet the real
// library's claim sets its own before the library starts (the simulated libraries, at load).
#ifndef LINEBOX_API_INSTANCE_CLAIM_H
#define LINEBOX_API_INSTANCE_CLAIM_H

extern const char* g_instanceClaimName;

#endif  // LINEBOX_API_INSTANCE_CLAIM_H
