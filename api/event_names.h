// The stored names of the event codes, and English glosses for tools.
#ifndef LINEBOX_API_EVENT_NAMES_H
#define LINEBOX_API_EVENT_NAMES_H

constexpr int kEventNameCount = 41;

// The stored name of codes 0..40, as code page 936 bytes; null for every other code.
const char* EventStoredName(int code);
// A short English description of a code that is posted or named; null otherwise.
const char* EventGloss(int code);

#endif  // LINEBOX_API_EVENT_NAMES_H
