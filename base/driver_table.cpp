// SPDX-License-Identifier: MIT
#include "base/driver_table.h"

DriverTable g_driverTable = {};
