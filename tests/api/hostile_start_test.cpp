// SPDX-License-Identifier: MIT
// InitQKUsb against hostile files and environments: what sits under the factory settings
// file's name, and a runtime directory that cannot serve. This program runs from a folder of
// its own, so that its settings file is no other test program's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/run_mode.h"
#include "linebox.h"
#include "platform/platform.h"
#include "protocol/command_table.h"
#include "tests/support/capture_output.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

LbWindow const kHostWindow = reinterpret_cast<LbWindow>(0x7003);

std::string SettingsPath() {
    char path[4096];
    EXPECT_TRUE(PlatPathBesideExecutable(kFactorySettingsFile, path, sizeof path));
    return path;
}

class HostileStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/linebox-hostile-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        setenv("XDG_RUNTIME_DIR", folder, 1);
        unsetenv(kRunModeVariable);
    }
    void TearDown() override {
        unsetenv(kRunModeVariable);
        std::filesystem::remove_all(folder_);
        unsetenv("XDG_RUNTIME_DIR");
    }

    // InitQKUsb, LoadCvrtTble and EndQKUsb on a thread of their own (the starting thread owns
    // the watch window, so it also ends the library). If they have not come back after a long
    // while, release is called to let them go, and false is returned.
    bool StartReadAndEnd(int* started, int* loaded, const std::function<void()>& release) {
        std::atomic<bool> done{false};
        std::thread host([&] {
            *started = InitQKUsb(0, kHostWindow);
            unsigned char raw[64];
            *loaded = LoadCvrtTble(raw, sizeof raw);
            EndQKUsb();
            done.store(true);
        });
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!done.load() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        bool returned = done.load();
        while (!done.load()) {
            release();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        host.join();
        return returned;
    }

    PlatformCapture capture_;
    std::string folder_;
};

// One test owns the settings file. Only a regular file is read; anything else under the name
// counts as no file, and is neither waited for nor read.
TEST_F(HostileStartTest, OnlyARegularSettingsFileIsRead) {
    const std::string path = SettingsPath();
    const Bytes settings = {0, 0, 9, 0x42, 0, 0};
    struct {
        const char* name;
        bool regular;
        void (*make)(const std::string& path, const Bytes& settings);
    } cases[] = {
        {"a regular file", true,
         [](const std::string& at, const Bytes& bytes) {
             std::FILE* file = std::fopen(at.c_str(), "wb");
             ASSERT_NE(file, nullptr);
             ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
             std::fclose(file);
         }},
        {"a FIFO with no writer", false,
         [](const std::string& at, const Bytes&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
        {"a folder", false,
         [](const std::string& at, const Bytes&) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }},
    };
    uint8_t defaults[256];
    std::memcpy(defaults, g_commandTable.bytes, sizeof defaults);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        std::memcpy(g_commandTable.bytes, defaults, sizeof defaults);
        c.make(path, settings);
        setenv(kRunModeVariable, kFactoryModeValue, 1);

        int started = 0;
        int loaded = 0;
        bool returned = StartReadAndEnd(&started, &loaded, [&] {
            // A reader held in the open of a FIFO is let go by a writer that comes and goes.
            int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                close(writer);
            }
        });
        EXPECT_TRUE(returned) << "InitQKUsb or LoadCvrtTble waited on the settings file";
        EXPECT_EQ(started, 1);
        EXPECT_EQ(loaded, c.regular ? static_cast<int>(settings.size()) : 0);
        EXPECT_EQ(g_commandTable.bytes[9], c.regular ? 0x42 : defaults[9]);
    }
    std::filesystem::remove_all(path);
    std::memcpy(g_commandTable.bytes, defaults, sizeof defaults);
}

// A runtime directory whose path leaves no room for the claim's file is passed over as a
// missing one is: the claim is taken in the private folder instead.
TEST_F(HostileStartTest, ARuntimeDirectoryTooLongToServeFallsBack) {
    std::string deep = folder_;
    while (deep.size() < 739) {
        deep += "/" + std::string(std::min<size_t>(60, 739 - deep.size() - 1), 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0) << deep;
    }
    ASSERT_EQ(deep.size(), 739u);
    setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);

    // The private folder is shared by every program of this user that falls back; another may
    // hold the claim there for a moment.
    int started = -1;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    do {
        int loaded = 0;
        ASSERT_TRUE(StartReadAndEnd(&started, &loaded, [] {}));
    } while (started == -1 && Clock::now() < deadline &&
             (std::this_thread::sleep_for(std::chrono::milliseconds(200)), true));
    if (started == -1) {
        bool existed = false;
        PlatHandle probe = PlatCreateNamedMutex("eTavloBoxMutex", &existed);
        if (probe != nullptr) {
            PlatCloseHandle(probe);
        }
        if (existed) {
            GTEST_SKIP() << "another program of this user holds the claim in the private folder "
                            "all along, so the fallback cannot be told from a refusal";
        }
    }
    EXPECT_EQ(started, 1);
    std::string fallback = "/tmp/linebox-" + std::to_string(geteuid());
    struct stat info;
    EXPECT_EQ(stat((fallback + "/eTavloBoxMutex.mutex").c_str(), &info), 0);
}

}  // namespace
