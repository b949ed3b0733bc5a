// SPDX-License-Identifier: MIT
#include "tools/monitor/caller_book.h"

#include <mutex>

#include "tools/monitor/caller_info.h"
#include "tools/monitor/phone_numbers.h"

namespace {

struct CallerBook {
    std::mutex lock;
    std::string region;
    std::string language = "en";
    std::map<std::string, std::string> contactNames;  // by key
    std::map<std::string, std::string> storedNames;   // by key
};

CallerBook& Book() {
    static CallerBook book;
    return book;
}

}  // namespace

int SetUpCallerBook(const CallerBookSettings& settings) {
    std::map<std::string, std::string> names;
    for (const Contact& contact : settings.contacts) {
        std::string key = ReadPhoneNumber(contact.number, settings.region, "en").key;
        names.emplace(key, contact.name);
    }
    CallerBook& book = Book();
    std::lock_guard<std::mutex> hold(book.lock);
    book.region = settings.region;
    book.language = settings.language;
    book.contactNames = std::move(names);
    book.storedNames.clear();
    return static_cast<int>(book.contactNames.size());
}

void SetStoredCallerNames(const std::map<std::string, std::string>& names) {
    CallerBook& book = Book();
    std::lock_guard<std::mutex> hold(book.lock);
    book.storedNames = names;
}

void SetStoredCallerName(const std::string& key, const std::string& name) {
    CallerBook& book = Book();
    std::lock_guard<std::mutex> hold(book.lock);
    if (name.empty()) {
        book.storedNames.erase(key);
    } else {
        book.storedNames[key] = name;
    }
}

std::string ContactNameOf(const std::string& key) {
    CallerBook& book = Book();
    std::lock_guard<std::mutex> hold(book.lock);
    auto found = book.contactNames.find(key);
    return found != book.contactNames.end() ? found->second : "";
}

CallerInfo LookUpCaller(const std::string& number) {
    CallerBook& book = Book();
    std::string region;
    std::string language;
    {
        std::lock_guard<std::mutex> hold(book.lock);
        region = book.region;
        language = book.language;
    }
    CallerInfo info = ReadPhoneNumber(number, region, language);
    if (number.empty() || number == "P" || number == "O") {
        return info;  // no number, nobody's name
    }
    std::lock_guard<std::mutex> hold(book.lock);
    auto stored = book.storedNames.find(info.key);
    if (stored != book.storedNames.end()) {
        info.name = stored->second;
    } else {
        auto contact = book.contactNames.find(info.key);
        if (contact != book.contactNames.end()) {
            info.name = contact->second;
        }
    }
    return info;
}
