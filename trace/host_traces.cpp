// SPDX-License-Identifier: MIT
#include "trace/host_traces.h"

HostTraces g_hostTraces = {};
