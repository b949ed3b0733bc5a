#include "tools/monitor/page_guard.h"

#include <cstring>

std::vector<std::string> PageHosts(const std::string& host, int port) {
    std::string suffix(":");
    suffix += std::to_string(port);
    std::vector<std::string> hosts{host + suffix};
    if (host == "127.0.0.1") {
        hosts.push_back("localhost" + suffix);
    }
    return hosts;
}

bool PageHostAllowed(const std::vector<std::string>& hosts, const std::string& hostHeader) {
    for (const std::string& host : hosts) {
        if (host == hostHeader) {
            return true;
        }
    }
    return false;
}

PageVerdict CheckDialRequest(const std::vector<std::string>& hosts, const std::string& hostHeader,
                             const std::string& origin, const std::string& expected,
                             const std::string& given) {
    if (!PageHostAllowed(hosts, hostHeader)) {
        return PageVerdict::kWrongHost;
    }
    if (origin != "http://" + hostHeader) {
        return PageVerdict::kWrongOrigin;
    }
    if (given.empty()) {
        return PageVerdict::kNoToken;
    }
    return TokensEqual(expected, given) ? PageVerdict::kAllowed : PageVerdict::kWrongToken;
}

bool TokensEqual(const std::string& expected, const std::string& given) {
    if (expected.empty() || expected.size() != given.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
    }
    return difference == 0;
}

bool DialStringValid(const std::string& digits) {
    if (digits.empty() || digits.size() > 48) {
        return false;
    }
    for (char ch : digits) {
        if (ch == '\0' || std::strchr("0123456789*#PBCpbc", ch) == nullptr) {
            return false;
        }
    }
    return true;
}
