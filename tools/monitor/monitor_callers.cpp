// SPDX-License-Identifier: MIT
// The callers' names and the home region, set up from the options before anything is logged.
#include <cctype>

#include "tools/monitor/caller_book.h"
#include "tools/monitor/monitor.h"
#include "tools/monitor/phone_numbers.h"

// Gathers the home region, language and contacts into one settings object and hands it to the
// caller book in a single call at the end. An unsupported region or a contacts file that fails to
// read returns 2 before that call, so the book is not set up from partial settings.
int SetUpCallers() {
    CallerBookSettings settings;
    settings.language = LanguageFromLocale();
    if (g_options.region.empty()) {
        settings.region = RegionFromLocale();
    } else {
        for (char ch : g_options.region) {
            // The inner cast keeps toupper defined for bytes above 127; "se" becomes "SE" before
            // the check.
            settings.region += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        }
        if (!RegionSupported(settings.region)) {
            Error("--region wants a two-letter region code (SE, DE, US), not \"" +
                  g_options.region + "\"");
            return 2;
        }
    }
    for (const std::string& path : g_options.contacts) {
        size_t before = settings.contacts.size();
        std::string message;
        if (!ReadContactsFile(path, &settings.contacts, &message)) {
            Error(message);
            return 2;
        }
        // The files share one list, so this file's share is its growth: 10 entries before and 14
        // after give 4.
        size_t found = settings.contacts.size() - before;
        Note(found > 0 ? std::to_string(found) + " numbers from contacts " + path
                       : "no numbers in contacts " + path +
                             " (vCard, or CSV of name,number with a name on each line)");
    }
    SetUpCallerBook(settings);
    if (settings.region.empty() && !g_options.contacts.empty()) {
        Note(
            "no home region (--region, or the locale's): only numbers with their country code "
            "are matched and formatted");
    }
    return 0;
}
