// SPDX-License-Identifier: MIT
// Who may use the live page's server: requests must name the server by one of its own
// addresses (so that a web site whose name was pointed at this machine reads nothing) and carry
// the token the monitor printed at start (once in the address, then as a cookie); live streams
// and dials must come from the page's own origin.
#pragma once

#include <string>
#include <vector>

enum class PageVerdict { kAllowed, kWrongHost, kWrongOrigin, kNoToken, kWrongToken };

// The Host values under which the server at `host`:`port` answers: "host:port", and for a
// loopback address also "localhost:port".
std::vector<std::string> PageHosts(const std::string& host, int port);

// True when `hostHeader` is one of `hosts` (the whole value, compared exactly).
bool PageHostAllowed(const std::vector<std::string>& hosts, const std::string& hostHeader);

// The name of the cookie that carries the token: one per port, as cookies ignore ports.
std::string TokenCookieName(int port);

// Any request: the Host header must be one of `hosts` and the token (the cookie's or the
// X-Linebox-Token header's) must equal `expected`.
PageVerdict CheckPageRequest(const std::vector<std::string>& hosts, const std::string& hostHeader,
                             const std::string& expected, const std::string& cookieToken,
                             const std::string& headerToken);

// A live stream: as any request, and it must not come from another site. Origin, when sent,
// must be the page's own ("http://" + host); Sec-Fetch-Site, when sent, "same-origin" (or
// "none": typed into the address bar).
PageVerdict CheckStreamRequest(const std::vector<std::string>& hosts, const std::string& hostHeader,
                               const std::string& origin, const std::string& fetchSite,
                               const std::string& expected, const std::string& cookieToken,
                               const std::string& headerToken);

// A dial: as any request, and the Origin header must be the page's own origin under that very
// host ("http://" + host); a dial without Origin is refused.
PageVerdict CheckDialRequest(const std::vector<std::string>& hosts, const std::string& hostHeader,
                             const std::string& origin, const std::string& expected,
                             const std::string& cookieToken, const std::string& headerToken);

// Compares in time that depends only on the lengths, never on where the texts differ.
bool TokensEqual(const std::string& expected, const std::string& given);

// A dial string the box can dial: 1 to 48 of 0-9 * # P B C (either case).
bool DialStringValid(const std::string& digits);

// The verdict as the refusal names it ("wrong host", "no token", ...).
const char* PageVerdictText(PageVerdict verdict);
