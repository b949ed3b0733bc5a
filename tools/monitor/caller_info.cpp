// SPDX-License-Identifier: MIT
#include "tools/monitor/caller_info.h"

#include "tools/monitor/call_log_query.h"

std::string CallerInfoJsonMembers(const CallerInfo& info) {
    return ",\"name\":" + JsonString(info.name) + ",\"formatted\":" + JsonString(info.formatted) +
           ",\"number_type\":" + JsonString(info.type) + ",\"area\":" + JsonString(info.area);
}
