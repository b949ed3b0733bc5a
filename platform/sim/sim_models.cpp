// SPDX-License-Identifier: MIT
#include "platform/sim/sim_models.h"

namespace {

// Model 1 matches any usage page; its box shows a vendor-defined one.
constexpr SimModel kModels[4] = {
    {0x04D9, 0xE002, 0xFF00, 9, 9, 0x00},
    {0x04D9, 0x2832, 0xFF00, 9, 8, 0x03},
    {0x0C76, 0x1685, 0x000C, 5, 5, 0x00},
    {0x2488, 0x8001, 0xFF01, 9, 9, 0x04},
};

}  // namespace

const SimModel* SimModelOf(int model) {
    if (model < 1 || model > 4) {
        return nullptr;
    }
    return &kModels[model - 1];
}
