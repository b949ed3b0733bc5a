// SPDX-License-Identifier: MIT
// Run modes from the environment, and the factory settings file beside the program.
#include "api/run_mode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linebox.h"
#include "platform/platform.h"
#include "protocol/command_table.h"
#include "trace/trace.h"

namespace {

using Bytes = std::vector<unsigned char>;

void SetMode(const char* value) {
    if (value == nullptr) {
        unsetenv(kRunModeVariable);
    } else {
        setenv(kRunModeVariable, value, 1);
    }
}

TEST(RunMode, OnlyTheExactValuesSwitchModes) {
    std::string overlong(200, 'T');
    struct {
        const char* value;
        RunMode mode;
    } cases[] = {
        {nullptr, kNormalMode},
        {"", kNormalMode},
        {"TRACE_ENABLE", kTraceMode},
        {"MANUFACTURER_WRITE", kFactoryMode},
        {"trace_enable", kNormalMode},
        {"Trace_Enable", kNormalMode},
        {"TRACE_ENABLE ", kNormalMode},
        {" TRACE_ENABLE", kNormalMode},
        {"MANUFACTURER_WRITE ", kNormalMode},
        {"manufacturer_write", kNormalMode},
        {"TRACE", kNormalMode},
        {overlong.c_str(), kNormalMode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "(absent)" : c.value);
        SetMode(c.value);
        EXPECT_EQ(CurrentRunMode(), c.mode);
        SetTraceEnabled(c.mode == kNormalMode ? 1 : 0);  // the opposite of what is expected
        EvaluateRunMode();
        EXPECT_EQ(TraceEnabled(), c.mode == kNormalMode ? 0 : 1);
    }
    SetMode(nullptr);
}

TEST(LoadCvrtTble, RefusesBadArgumentsAndOtherModes) {
    unsigned char buffer[8];
    SetMode(kFactoryModeValue);
    EXPECT_EQ(LoadCvrtTble(nullptr, 8), 0);
    EXPECT_EQ(LoadCvrtTble(buffer, 0), 0);
    EXPECT_EQ(LoadCvrtTble(buffer, -5), 0);
    SetMode(kTraceModeValue);
    EXPECT_EQ(LoadCvrtTble(buffer, 8), 0);
    SetMode(nullptr);
    EXPECT_EQ(LoadCvrtTble(buffer, 8), 0);
}

struct FactoryCase {
    const char* name;
    const char* mode;
    std::optional<Bytes> file;                 // absent: no file
    std::vector<std::pair<int, int>> changes;  // (position, value) expected in the table
};

Bytes Header(Bytes pairs) {
    pairs.insert(pairs.begin(), {0xAA, 0xBB});
    return pairs;
}

Bytes ManyPairs() {
    Bytes pairs;
    for (int i = 0; i < kFactoryMaxPairs; ++i) {
        pairs.insert(pairs.end(), {150, static_cast<unsigned char>(i)});
    }
    pairs.insert(pairs.end(), {151, 0x55});  // the 257th pair is not read
    return Header(pairs);
}

std::string SettingsPath() {
    char path[4096];
    EXPECT_TRUE(PlatPathBesideExecutable(kFactorySettingsFile, path, sizeof path));
    return path;
}

void WriteSettings(const std::optional<Bytes>& contents) {
    std::string path = SettingsPath();
    std::remove(path.c_str());
    if (!contents) {
        return;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(contents->data(), 1, contents->size(), file), contents->size());
    std::fclose(file);
}

// One test owns the settings file, so that test processes running side by side never share it.
TEST(FactorySettingsFile, AppliedOnlyInFactoryModeAndReadRaw) {
    const Bytes usual = Header({5, 0xFF, 14, 0x99, 56, 0x42, 255, 0x77, 0, 0, 3, 3});
    const FactoryCase cases[] = {
        {"factory mode applies the pairs",
         kFactoryModeValue,
         usual,
         {{5, 0xFF}, {14, 0x99}, {56, 0x42}, {255, 0x77}}},
        {"trace mode ignores the file", kTraceModeValue, usual, {}},
        {"normal mode ignores the file", nullptr, usual, {}},
        {"no file", kFactoryModeValue, std::nullopt, {}},
        {"empty file", kFactoryModeValue, Bytes{}, {}},
        {"header only", kFactoryModeValue, Header({}), {}},
        {"first pair ends the list", kFactoryModeValue, Header({0, 5, 3, 7}), {}},
        {"later pair wins", kFactoryModeValue, Header({9, 1, 9, 2}), {{9, 2}}},
        {"half pair at the end", kFactoryModeValue, Header({3, 7, 4}), {{3, 7}}},
        {"position 0 with a value", kFactoryModeValue, Header({7, 8, 0, 0x61, 9, 9}), {{7, 8}}},
        {"at most 256 pairs", kFactoryModeValue, ManyPairs(), {{150, 255}}},
    };
    uint8_t defaults[256];
    std::memcpy(defaults, g_commandTable.bytes, sizeof defaults);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(g_commandTable.bytes, defaults, sizeof defaults);
        WriteSettings(c.file);
        SetMode(c.mode);

        ApplyFactorySettings();
        uint8_t expected[256];
        std::memcpy(expected, defaults, sizeof expected);
        for (auto [position, value] : c.changes) {
            expected[position] = static_cast<uint8_t>(value);
        }
        EXPECT_EQ(Bytes(g_commandTable.bytes, g_commandTable.bytes + 256),
                  Bytes(expected, expected + 256));
        EXPECT_EQ(g_commandTable.bytes[0], 0x61);

        // LoadCvrtTble reads the file raw, header included, and changes nothing.
        Bytes buffer(2048, 0xEE);
        bool readable = c.mode != nullptr && std::strcmp(c.mode, kFactoryModeValue) == 0 && c.file;
        int expectedLength = readable ? static_cast<int>(c.file->size()) : 0;
        ASSERT_EQ(LoadCvrtTble(buffer.data(), static_cast<int>(buffer.size())), expectedLength);
        if (readable) {
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + expectedLength), *c.file);
            EXPECT_EQ(buffer[expectedLength], 0xEE);
        }
        if (readable && c.file->size() > 3) {
            Bytes shortBuffer(4, 0xEE);
            EXPECT_EQ(LoadCvrtTble(shortBuffer.data(), 3), 3);
            EXPECT_EQ(Bytes(shortBuffer.begin(), shortBuffer.begin() + 3),
                      Bytes(c.file->begin(), c.file->begin() + 3));
            EXPECT_EQ(shortBuffer[3], 0xEE);
        }
        EXPECT_EQ(Bytes(g_commandTable.bytes, g_commandTable.bytes + 256),
                  Bytes(expected, expected + 256));
    }
    std::memcpy(g_commandTable.bytes, defaults, sizeof defaults);
    WriteSettings(std::nullopt);
    SetMode(nullptr);
}

}  // namespace
