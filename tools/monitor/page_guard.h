// Who may use the live page's server: requests must name the server by one of its own
// addresses (so that a web site whose name was pointed at this machine reads nothing), a dial
// must come from the page's own origin and carry the token the monitor printed at start.
#pragma once

#include <string>
#include <vector>

enum class PageVerdict { kAllowed, kWrongHost, kWrongOrigin, kNoToken, kWrongToken };

// The Host values under which the server at `host`:`port` answers: "host:port", and for a
// loopback address also "localhost:port".
std::vector<std::string> PageHosts(const std::string& host, int port);

// True when `hostHeader` is one of `hosts` (the whole value, compared exactly).
bool PageHostAllowed(const std::vector<std::string>& hosts, const std::string& hostHeader);

// A dial: the Host header must be one of `hosts`, the Origin header must be the page's own
// origin under that very host ("http://" + host), and the token must equal `expected`.
PageVerdict CheckDialRequest(const std::vector<std::string>& hosts, const std::string& hostHeader,
                             const std::string& origin, const std::string& expected,
                             const std::string& given);

// Compares in time that depends only on the lengths, never on where the texts differ.
bool TokensEqual(const std::string& expected, const std::string& given);

// A dial string the box can dial: 1 to 48 of 0-9 * # P B C (either case).
bool DialStringValid(const std::string& digits);
