// SPDX-License-Identifier: MIT
// The four box models as the simulation shows them: identity, report sizes, output report ID.
#ifndef LINEBOX_PLATFORM_SIM_SIM_MODELS_H
#define LINEBOX_PLATFORM_SIM_SIM_MODELS_H

#include <cstdint>

struct SimModel {
    uint16_t vendorId;
    uint16_t productId;
    uint16_t usagePage;
    uint32_t readSize;   // input report length as a read returns it, report ID included
    uint32_t writeSize;  // output report length a write must carry, report ID included
    int outputReportId;
};

// The row of model 1..4, or null.
const SimModel* SimModelOf(int model);

#endif  // LINEBOX_PLATFORM_SIM_SIM_MODELS_H
