// SPDX-License-Identifier: MIT
// The transport's one global record. Zero-initialised at load: closed, no devices, no window.
#include "transport/transport_state.h"

TransportState g_transport;
