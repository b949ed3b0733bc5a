// SPDX-License-Identifier: MIT
// The stored names of the event codes, which the decoder's trace lines give. English glosses
// for hosts and tools are in linebox.h (LbEventGloss).
#ifndef LINEBOX_PROTOCOL_EVENT_NAMES_H
#define LINEBOX_PROTOCOL_EVENT_NAMES_H

constexpr int kEventNameCount = 41;

// The stored name of codes 0..40, as code page 936 bytes; null for every other code.
const char* EventStoredName(int code);

#endif  // LINEBOX_PROTOCOL_EVENT_NAMES_H
