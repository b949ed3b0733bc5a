#include "tools/monitor/caller_info.h"

CallerInfo LookUpCaller(const std::string& number) {
    CallerInfo info;
    info.key = number;
    info.formatted = number == "P" ? "withheld" : number == "O" ? "unavailable" : number;
    return info;
}
