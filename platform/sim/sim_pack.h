// SPDX-License-Identifier: MIT
// Packing a byte stream into the input report layout of a box model.
#ifndef LINEBOX_PLATFORM_SIM_SIM_PACK_H
#define LINEBOX_PLATFORM_SIM_SIM_PACK_H

// Writes the reports one after another into `reports` (capacity in bytes). *indexBit is the
// model-3 index bit of the first report, and on return the bit the next report would carry.
// Returns the number of reports, or -1 for a bad model or argument or too small a capacity.
int SimPackInput(int model, const unsigned char* bytes, int length, bool ackBit, int* indexBit,
                 unsigned char* reports, int capacity);

#endif  // LINEBOX_PLATFORM_SIM_SIM_PACK_H
