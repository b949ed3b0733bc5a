// SPDX-License-Identifier: MIT
// A small check harness for the Windows test programs, which run under Wine without the
// GoogleTest runtime: cases register themselves, checks report the failing line and go on.
#ifndef LINEBOX_TESTS_WIN32_CHECK_H
#define LINEBOX_TESTS_WIN32_CHECK_H

#include <cstdint>
#include <string>

struct CheckCase {
    const char* name;
    void (*run)();
    CheckCase* next;
};

// Registers a case at start-up; cases run in the order of their files and lines.
struct CheckRegistration {
    CheckRegistration(CheckCase* entry);
};

void CheckFailed(const char* file, int line, const std::string& what);
// Marks the running case as skipped: a facility it needs is absent here.
void CheckSkip(const char* why);

#define SKIP_CASE(why)  \
    do {                \
        CheckSkip(why); \
        return;         \
    } while (0)

#define CHECK_CASE(name)                                        \
    static void name();                                         \
    static CheckCase name##_case = {#name, name, nullptr};      \
    static CheckRegistration name##_registration(&name##_case); \
    static void name()

#define CHECK(condition)                                              \
    do {                                                              \
        if (!(condition)) {                                           \
            CheckFailed(__FILE__, __LINE__, "CHECK(" #condition ")"); \
        }                                                             \
    } while (0)

#define CHECK_EQ(expected, actual)                                                           \
    do {                                                                                     \
        auto checkExpected_ = (expected);                                                    \
        auto checkActual_ = (actual);                                                        \
        if (!(checkExpected_ == checkActual_)) {                                             \
            CheckFailed(__FILE__, __LINE__,                                                  \
                        std::string(#expected " == " #actual ": expected ") +                \
                            CheckText(checkExpected_) + ", got " + CheckText(checkActual_)); \
        }                                                                                    \
    } while (0)

std::string CheckText(int64_t value);
std::string CheckText(uint64_t value);
inline std::string CheckText(int value) {
    return CheckText(static_cast<int64_t>(value));
}
inline std::string CheckText(long value) {
    return CheckText(static_cast<int64_t>(value));
}
inline std::string CheckText(unsigned value) {
    return CheckText(static_cast<uint64_t>(value));
}
inline std::string CheckText(unsigned long value) {
    return CheckText(static_cast<uint64_t>(value));
}
inline std::string CheckText(bool value) {
    return value ? "true" : "false";
}
std::string CheckText(const std::string& value);
inline std::string CheckText(const char* value) {
    return value == nullptr ? std::string("(null)") : CheckText(std::string(value));
}
std::string CheckText(const void* value);

// Runs the cases (all, or those named on the command line) and gives the exit code.
int RunCheckCases(int argc, char** argv);

#endif  // LINEBOX_TESTS_WIN32_CHECK_H
