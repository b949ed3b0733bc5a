// SPDX-License-Identifier: MIT
#include "tools/monitor/phone_numbers.h"

#include <phonenumbers/geocoding/phonenumber_offline_geocoder.h>
#include <phonenumbers/phonenumberutil.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberOfflineGeocoder;
using i18n::phonenumbers::PhoneNumberUtil;

// The first of the variables that is set and not empty.
std::string FirstSet(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') {
            return value;
        }
    }
    return "";
}

const char* TypeName(PhoneNumberUtil::PhoneNumberType type) {
    switch (type) {
        case PhoneNumberUtil::FIXED_LINE:
            return "fixed";
        case PhoneNumberUtil::MOBILE:
            return "mobile";
        case PhoneNumberUtil::FIXED_LINE_OR_MOBILE:
            return "fixed-or-mobile";
        case PhoneNumberUtil::TOLL_FREE:
            return "toll-free";
        case PhoneNumberUtil::PREMIUM_RATE:
            return "premium-rate";
        case PhoneNumberUtil::SHARED_COST:
            return "shared-cost";
        case PhoneNumberUtil::VOIP:
            return "voip";
        case PhoneNumberUtil::PERSONAL_NUMBER:
            return "personal";
        case PhoneNumberUtil::PAGER:
            return "pager";
        case PhoneNumberUtil::UAN:
            return "uan";
        case PhoneNumberUtil::VOICEMAIL:
            return "voicemail";
        case PhoneNumberUtil::UNKNOWN:
            break;
    }
    return "";
}

// The geocoder loads its tables on first use and is not documented as safe on several threads
// at once: one, behind a lock.
std::mutex g_geocoderLock;
std::unique_ptr<PhoneNumberOfflineGeocoder> g_geocoder;

std::string AreaOf(const PhoneNumber& number, const std::string& region,
                   const std::string& language) {
    std::lock_guard<std::mutex> hold(g_geocoderLock);
    if (!g_geocoder) {
        g_geocoder = std::make_unique<PhoneNumberOfflineGeocoder>();
    }
    icu::Locale locale(language.c_str());
    // With the home region, a number of another country is named by its country.
    return region.empty() ? g_geocoder->GetDescriptionForNumber(number, locale)
                          : g_geocoder->GetDescriptionForNumber(number, locale, region);
}

}  // namespace

std::string RegionFromLocale() {
    // ll_CC.charset@modifier
    std::string locale = FirstSet({"LC_ALL", "LC_TELEPHONE", "LANG"});
    size_t underscore = locale.find('_');
    if (underscore == std::string::npos || underscore + 3 > locale.size()) {
        return "";
    }
    std::string region = locale.substr(underscore + 1, 2);
    return RegionSupported(region) ? region : "";
}

std::string LanguageFromLocale() {
    std::string locale = FirstSet({"LC_ALL", "LC_MESSAGES", "LANG"});
    size_t end = locale.find_first_of("_.@");
    std::string language = locale.substr(0, end);
    if (language.size() < 2 || language.size() > 3 || language == "C") {
        return "en";
    }
    return language;
}

bool RegionSupported(const std::string& region) {
    return region.size() == 2 &&
           PhoneNumberUtil::GetInstance()->GetCountryCodeForRegion(region) != 0;
}

CallerInfo ReadPhoneNumber(const std::string& number, const std::string& region,
                           const std::string& language) {
    CallerInfo info;
    info.key = number;
    info.formatted = number;
    if (number == "P") {
        info.formatted = "withheld";
        return info;
    }
    if (number == "O") {
        info.formatted = "unavailable";
        return info;
    }
    const PhoneNumberUtil* util = PhoneNumberUtil::GetInstance();
    PhoneNumber parsed;
    if (number.empty() || util->Parse(number, region.empty() ? "ZZ" : region, &parsed) !=
                              PhoneNumberUtil::NO_PARSING_ERROR) {
        return info;
    }
    util->Format(parsed, PhoneNumberUtil::E164, &info.key);
    // A number the tables do not know as one in use (a short code, a cut number, a range not
    // given out) keeps the way it was written: formatted by the nearest pattern it could lose
    // a digit ("02188877" in China would read "218 8877"). Only its key is shared with the
    // other forms.
    if (!util->IsValidNumber(parsed)) {
        return info;
    }
    bool home = !region.empty() &&
                static_cast<int>(parsed.country_code()) == util->GetCountryCodeForRegion(region);
    util->Format(parsed, home ? PhoneNumberUtil::NATIONAL : PhoneNumberUtil::INTERNATIONAL,
                 &info.formatted);
    info.type = TypeName(util->GetNumberType(parsed));
    info.area = AreaOf(parsed, region, language);
    return info;
}
