// SPDX-License-Identifier: MIT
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

std::string TokenCookieName(int port) {
    return "linebox_" + std::to_string(port);
}

PageVerdict CheckPageRequest(const std::vector<std::string>& hosts, const std::string& hostHeader,
                             const std::string& expected, const std::string& cookieToken,
                             const std::string& headerToken) {
    if (!PageHostAllowed(hosts, hostHeader)) {
        return PageVerdict::kWrongHost;
    }
    if (cookieToken.empty() && headerToken.empty()) {
        return PageVerdict::kNoToken;
    }
    // Either one right is enough: a stale cookie of an earlier start must not hide a good header.
    bool right = TokensEqual(expected, cookieToken) || TokensEqual(expected, headerToken);
    return right ? PageVerdict::kAllowed : PageVerdict::kWrongToken;
}

PageVerdict CheckStreamRequest(const std::vector<std::string>& hosts, const std::string& hostHeader,
                               const std::string& origin, const std::string& fetchSite,
                               const std::string& expected, const std::string& cookieToken,
                               const std::string& headerToken) {
    PageVerdict verdict = CheckPageRequest(hosts, hostHeader, expected, cookieToken, headerToken);
    if (verdict == PageVerdict::kWrongHost) {
        return verdict;
    }
    if ((!origin.empty() && origin != "http://" + hostHeader) ||
        (!fetchSite.empty() && fetchSite != "same-origin" && fetchSite != "none")) {
        return PageVerdict::kWrongOrigin;
    }
    return verdict;
}

PageVerdict CheckDialRequest(const std::vector<std::string>& hosts, const std::string& hostHeader,
                             const std::string& origin, const std::string& expected,
                             const std::string& cookieToken, const std::string& headerToken) {
    if (!PageHostAllowed(hosts, hostHeader)) {
        return PageVerdict::kWrongHost;
    }
    if (origin != "http://" + hostHeader) {
        return PageVerdict::kWrongOrigin;
    }
    return CheckPageRequest(hosts, hostHeader, expected, cookieToken, headerToken);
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

const char* PageVerdictText(PageVerdict verdict) {
    switch (verdict) {
        case PageVerdict::kWrongHost:
            return "wrong host";
        case PageVerdict::kWrongOrigin:
            return "not from the page's own origin";
        case PageVerdict::kNoToken:
            return "no token";
        case PageVerdict::kWrongToken:
            return "wrong token";
        case PageVerdict::kAllowed:
            break;
    }
    return "allowed";
}
