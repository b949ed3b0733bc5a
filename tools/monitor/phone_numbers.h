// SPDX-License-Identifier: MIT
// Telephone numbers read the way people write them, with Debian's libphonenumber: one key for
// every way of writing a number, its national or international form, its type and its area.
#pragma once

#include <string>

#include "tools/monitor/caller_info.h"

// The home region from the locale: LC_ALL, else LC_TELEPHONE, else LANG ("sv_SE.UTF-8" gives
// "SE"); "" when none names a region ("C", "POSIX").
std::string RegionFromLocale();
// The language the geocoder names areas in, from LC_ALL, LC_MESSAGES or LANG; "en" by default.
std::string LanguageFromLocale();
// True when libphonenumber knows `region` (two capital letters, "SE").
bool RegionSupported(const std::string& region);

// The number text `number` as read in `region` ("" for none: then only numbers written with
// their country code are understood): formatted, type, area and key. The name stays empty.
CallerInfo ReadPhoneNumber(const std::string& number, const std::string& region,
                           const std::string& language);
