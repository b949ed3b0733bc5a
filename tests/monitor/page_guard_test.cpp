// SPDX-License-Identifier: MIT
// The live page's guard: who may read the page's data and who may dial.
#include "tools/monitor/page_guard.h"

#include <gtest/gtest.h>

namespace {

TEST(PageGuard, HostsOfTheServer) {
    EXPECT_EQ(PageHosts("127.0.0.1", 17803),
              (std::vector<std::string>{"127.0.0.1:17803", "localhost:17803"}));
    EXPECT_EQ(PageHosts("192.168.1.5", 80), (std::vector<std::string>{"192.168.1.5:80"}));
}

TEST(PageGuard, DialNeedsOwnHostOwnOriginAndTheToken) {
    const std::vector<std::string> hosts = PageHosts("127.0.0.1", 17803);
    const std::string token = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* host;
        const char* origin;
        const char* given;
        PageVerdict verdict;
    } const cases[] = {
        {"127.0.0.1:17803", "http://127.0.0.1:17803", token.c_str(), PageVerdict::kAllowed},
        {"localhost:17803", "http://localhost:17803", token.c_str(), PageVerdict::kAllowed},
        // A web site whose name resolves to this machine.
        {"evil.example:17803", "http://evil.example:17803", token.c_str(), PageVerdict::kWrongHost},
        {"127.0.0.1:17804", "http://127.0.0.1:17804", token.c_str(), PageVerdict::kWrongHost},
        {"", "http://127.0.0.1:17803", token.c_str(), PageVerdict::kWrongHost},
        // Another site open in the browser, another port of this machine, the other loopback
        // name, a file page, no Origin at all.
        {"127.0.0.1:17803", "http://evil.example", token.c_str(), PageVerdict::kWrongOrigin},
        {"127.0.0.1:17803", "http://127.0.0.1:8080", token.c_str(), PageVerdict::kWrongOrigin},
        {"127.0.0.1:17803", "http://localhost:17803", token.c_str(), PageVerdict::kWrongOrigin},
        {"127.0.0.1:17803", "https://127.0.0.1:17803", token.c_str(), PageVerdict::kWrongOrigin},
        {"127.0.0.1:17803", "null", token.c_str(), PageVerdict::kWrongOrigin},
        {"127.0.0.1:17803", "", token.c_str(), PageVerdict::kWrongOrigin},
        {"127.0.0.1:17803", "http://127.0.0.1:17803", "", PageVerdict::kNoToken},
        {"127.0.0.1:17803", "http://127.0.0.1:17803", "0123456789abcdef0123456789abcdee",
         PageVerdict::kWrongToken},
        {"127.0.0.1:17803", "http://127.0.0.1:17803", "0123456789abcdef", PageVerdict::kWrongToken},
        {"127.0.0.1:17803", "http://127.0.0.1:17803", "0123456789abcdef0123456789abcdef0",
         PageVerdict::kWrongToken},
    };
    for (const Case& c : cases) {
        // The token as the page's cookie or as a program's header counts the same.
        EXPECT_EQ(CheckDialRequest(hosts, c.host, c.origin, token, c.given, ""), c.verdict)
            << c.host << " " << c.origin << " " << c.given;
        EXPECT_EQ(CheckDialRequest(hosts, c.host, c.origin, token, "", c.given), c.verdict)
            << c.host << " " << c.origin << " " << c.given;
    }
}

TEST(PageGuard, EveryRequestNeedsTheTokenAsCookieOrHeader) {
    const std::vector<std::string> hosts = PageHosts("127.0.0.1", 17803);
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string other = "0123456789abcdef0123456789abcdee";
    struct Case {
        const char* host;
        std::string cookie;
        std::string header;
        PageVerdict verdict;
    } const cases[] = {
        {"127.0.0.1:17803", token, "", PageVerdict::kAllowed},
        {"127.0.0.1:17803", "", token, PageVerdict::kAllowed},
        // The cookie of an earlier start does not hide a right header.
        {"127.0.0.1:17803", other, token, PageVerdict::kAllowed},
        {"127.0.0.1:17803", "", "", PageVerdict::kNoToken},
        {"127.0.0.1:17803", other, "", PageVerdict::kWrongToken},
        {"evil.example:17803", token, "", PageVerdict::kWrongHost},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckPageRequest(hosts, c.host, token, c.cookie, c.header), c.verdict)
            << c.host << " " << c.cookie << " " << c.header;
    }
    EXPECT_EQ(TokenCookieName(17803), "linebox_17803");
}

TEST(PageGuard, LiveStreamsComeFromThePageItself) {
    const std::vector<std::string> hosts = PageHosts("127.0.0.1", 17803);
    const std::string token = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* origin;
        const char* fetchSite;
        std::string cookie;
        PageVerdict verdict;
    } const cases[] = {
        {"", "", token, PageVerdict::kAllowed},  // a program, not a browser
        {"http://127.0.0.1:17803", "same-origin", token, PageVerdict::kAllowed},
        {"", "same-origin", token, PageVerdict::kAllowed},
        {"http://evil.example", "cross-site", token, PageVerdict::kWrongOrigin},
        {"http://evil.example", "", token, PageVerdict::kWrongOrigin},
        {"", "cross-site", token, PageVerdict::kWrongOrigin},
        {"", "same-site", token, PageVerdict::kWrongOrigin},  // another port of this machine
        {"http://127.0.0.1:8080", "same-site", token, PageVerdict::kWrongOrigin},
        {"http://127.0.0.1:17803", "same-origin", "", PageVerdict::kNoToken},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckStreamRequest(hosts, "127.0.0.1:17803", c.origin, c.fetchSite, token,
                                     c.cookie, ""),
                  c.verdict)
            << c.origin << " " << c.fetchSite << " " << c.cookie;
    }
}

TEST(PageGuard, AnEmptyTokenNeverMatches) {
    EXPECT_FALSE(TokensEqual("", ""));
    EXPECT_TRUE(TokensEqual("ab", "ab"));
    EXPECT_FALSE(TokensEqual("ab", "aB"));
}

TEST(PageGuard, DialStrings) {
    struct Case {
        std::string digits;
        bool valid;
    } const cases[] = {
        {"10086", true},
        {"*#PBCpbc0", true},
        {std::string(48, '1'), true},
        {std::string(49, '1'), false},
        {"", false},
        {"12 34", false},
        {"12a", false},
        {std::string("12\0"
                     "3",
                     4),
         false},
        {"12\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DialStringValid(c.digits), c.valid) << c.digits;
    }
}

}  // namespace
