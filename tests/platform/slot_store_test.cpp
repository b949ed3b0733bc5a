// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/slot_store_format.h"
#include "tests/platform/temp_runtime_dir.h"
#include "tests/support/capture_output.h"

namespace {

struct Entry {
    std::string name;
    uint32_t type;
    std::vector<unsigned char> data;
};

std::vector<Entry> ReadAll(PlatSlotStore store) {
    std::vector<Entry> all;
    for (int i = 0;; ++i) {
        char name[512];
        unsigned char data[512];
        size_t length = sizeof data;
        uint32_t type = 0;
        if (!PlatSlotStoreEnum(store, i, name, sizeof name, &type, data, &length)) {
            return all;
        }
        all.push_back({name, type, std::vector<unsigned char>(data, data + length)});
    }
}

std::vector<unsigned char> Dword(uint32_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

bool Exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

class SlotStoreTest : public ::testing::Test {
protected:
    TempRuntimeDir runtime_;
    PlatformCapture capture_;
    std::string DataFile() const { return runtime_.File("Kivora.slots"); }
    std::string BadFile() const { return runtime_.File("Kivora.slots.bad"); }
};

TEST_F(SlotStoreTest, ValuesKeepInsertionOrderAndSurviveReopening) {
    PlatSlotStore store = PlatOpenSlotStore();
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(ReadAll(store).empty());
    EXPECT_TRUE(PlatSlotStoreSetDword(store, "/dev/hidraw3", 1));
    EXPECT_TRUE(PlatSlotStoreSetDword(store, "/dev/hidraw1", 2));
    EXPECT_TRUE(PlatSlotStoreSetDword(store, "/dev/hidraw3", 7));  // in place, not moved
    PlatCloseSlotStore(store);

    store = PlatOpenSlotStore();
    ASSERT_NE(store, nullptr);
    std::vector<Entry> all = ReadAll(store);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "/dev/hidraw3");
    EXPECT_EQ(all[0].type, PLAT_REG_DWORD);
    EXPECT_EQ(all[0].data, Dword(7));
    EXPECT_EQ(all[1].name, "/dev/hidraw1");
    EXPECT_EQ(all[1].data, Dword(2));
    PlatCloseSlotStore(store);
    EXPECT_TRUE(capture_.DebugLines().empty());
}

TEST_F(SlotStoreTest, NamesCompareWithoutCaseAsInTheRegistry) {
    PlatSlotStore store = PlatOpenSlotStore();
    EXPECT_TRUE(PlatSlotStoreSetDword(store, "Path-A", 1));
    EXPECT_TRUE(PlatSlotStoreSetDword(store, "path-a", 5));
    std::vector<Entry> all = ReadAll(store);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name, "Path-A");
    EXPECT_EQ(all[0].data, Dword(5));
    PlatCloseSlotStore(store);
}

TEST_F(SlotStoreTest, EnumRefusesAnIndexWhoseNameOrDataDoesNotFit) {
    PlatSlotStore store = PlatOpenSlotStore();
    std::string longName(600, 'x');
    EXPECT_TRUE(PlatSlotStoreSetDword(store, "short", 1));
    EXPECT_TRUE(PlatSlotStoreSetDword(store, longName.c_str(), 2));
    EXPECT_TRUE(PlatSlotStoreSetDword(store, "after", 3));

    char name[512];
    unsigned char data[4];
    size_t length = sizeof data;
    uint32_t type = 0;
    EXPECT_TRUE(PlatSlotStoreEnum(store, 0, name, sizeof name, &type, data, &length));
    EXPECT_FALSE(PlatSlotStoreEnum(store, 1, name, sizeof name, &type, data, &length));
    EXPECT_TRUE(PlatSlotStoreEnum(store, 2, name, sizeof name, &type, data, &length));
    // A name needs room for its terminating zero.
    EXPECT_TRUE(PlatSlotStoreEnum(store, 0, name, 6, &type, data, &length));
    EXPECT_FALSE(PlatSlotStoreEnum(store, 0, name, 5, &type, data, &length));
    length = 3;
    EXPECT_FALSE(PlatSlotStoreEnum(store, 0, name, sizeof name, &type, data, &length));
    EXPECT_EQ(length, 4u);  // the size it would take
    EXPECT_FALSE(PlatSlotStoreEnum(store, 3, name, sizeof name, &type, data, &length));
    EXPECT_FALSE(PlatSlotStoreEnum(store, -1, name, sizeof name, &type, data, &length));
    PlatCloseSlotStore(store);
}

TEST_F(SlotStoreTest, NullHandlesAndNamesAreRefused) {
    char name[16];
    EXPECT_FALSE(PlatSlotStoreEnum(nullptr, 0, name, sizeof name, nullptr, nullptr, nullptr));
    EXPECT_FALSE(PlatSlotStoreSetDword(nullptr, "x", 1));
    PlatCloseSlotStore(nullptr);
    PlatSlotStore store = PlatOpenSlotStore();
    EXPECT_FALSE(PlatSlotStoreSetDword(store, nullptr, 1));
    PlatCloseSlotStore(store);
}

// Every bad store file is set aside, the store starts empty, one line is traced.
struct BadFileCase {
    const char* what;
    bool (*make)(const std::string& path, const std::string& folder);  // false: cannot be made here
};

const BadFileCase kBadFiles[] = {
    {"garbage",
     [](const std::string& p, const std::string&) { return WriteFile(p, "not a store"), true; }},
    {"empty", [](const std::string& p, const std::string&) { return WriteFile(p, ""), true; }},
    {"truncated",
     [](const std::string& p, const std::string&) {
         std::vector<SlotValue> values = {{"/dev/hidraw0", PLAT_REG_DWORD, Dword(1)}};
         std::vector<unsigned char> bytes = EncodeSlotValues(values);
         WriteFile(p, std::string(bytes.begin(), bytes.end() - 2));
         return true;
     }},
    {"huge count",
     [](const std::string& p, const std::string&) {
         WriteFile(p, std::string("LBSLOT1\n\xff\xff\xff\x7f", 12));
         return true;
     }},
    {"huge name length",
     [](const std::string& p, const std::string&) {
         WriteFile(p, std::string("LBSLOT1\n\x01\0\0\0\xff\xff\xff\xff\x04\0\0\0\x04\0\0\0", 24));
         return true;
     }},
    {"oversized file",
     [](const std::string& p, const std::string&) {
         WriteFile(p, std::string(kSlotFileMax + 1, 'z'));
         return true;
     }},
    {"symlink",
     [](const std::string& p, const std::string& folder) {
         std::string target = folder + "/elsewhere";
         std::vector<unsigned char> good = EncodeSlotValues({});
         WriteFile(target, std::string(good.begin(), good.end()));
         return symlink(target.c_str(), p.c_str()) == 0;
     }},
    {"directory",
     [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0700) == 0; }},
    {"fifo", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0600) == 0; }},
    {"wrong owner",
     [](const std::string& p, const std::string&) {
         std::vector<unsigned char> good = EncodeSlotValues({});
         WriteFile(p, std::string(good.begin(), good.end()));
         return chown(p.c_str(), geteuid() + 1, static_cast<gid_t>(-1)) == 0;  // root only
     }},
};

TEST_F(SlotStoreTest, ABadStoreFileIsSetAsideAndTheStoreStartsEmpty) {
    for (const BadFileCase& bad : kBadFiles) {
        SCOPED_TRACE(bad.what);
        std::error_code ignored;
        std::filesystem::remove_all(DataFile(), ignored);
        std::filesystem::remove_all(BadFile(), ignored);
        capture_.Clear();
        if (!bad.make(DataFile(), runtime_.Path())) {
            continue;
        }

        PlatSlotStore store = PlatOpenSlotStore();
        ASSERT_NE(store, nullptr);
        EXPECT_TRUE(ReadAll(store).empty());
        std::vector<std::string> lines = capture_.DebugLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("slot store unreadable"), std::string::npos);
        EXPECT_TRUE(Exists(BadFile()));
        EXPECT_TRUE(PlatSlotStoreSetDword(store, "/dev/hidraw0", 4));
        PlatCloseSlotStore(store);

        store = PlatOpenSlotStore();
        std::vector<Entry> all = ReadAll(store);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].data, Dword(4));
        PlatCloseSlotStore(store);
    }
}

TEST_F(SlotStoreTest, AnythingLeftUnderTheScratchNameIsReplaced) {
    std::string scratch = runtime_.File("Kivora.slots.new");
    std::string victim = runtime_.File("victim");
    WriteFile(victim, "keep");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        if (round == 0) {
            ASSERT_EQ(symlink(victim.c_str(), scratch.c_str()), 0);
        } else {
            ASSERT_EQ(mkfifo(scratch.c_str(), 0600), 0);
        }
        PlatSlotStore store = PlatOpenSlotStore();
        EXPECT_TRUE(PlatSlotStoreSetDword(store, "/dev/hidraw0", static_cast<uint32_t>(round)));
        PlatCloseSlotStore(store);
        EXPECT_FALSE(Exists(scratch));
    }
    std::ifstream in(victim);
    std::string kept;
    in >> kept;
    EXPECT_EQ(kept, "keep");
}

TEST_F(SlotStoreTest, AnUnusableLockRefusesTheStoreWithOneLine) {
    ASSERT_EQ(mkdir(runtime_.File("Kivora.lock").c_str(), 0700), 0);
    EXPECT_EQ(PlatOpenSlotStore(), nullptr);
    std::vector<std::string> lines = capture_.DebugLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot be taken"), std::string::npos);
}

TEST_F(SlotStoreTest, AnOpenStoreHoldsOffASecondOpener) {
    PlatSlotStore first = PlatOpenSlotStore();
    ASSERT_NE(first, nullptr);
    std::atomic<bool> secondOpened{false};
    std::thread other([&] {
        PlatSlotStore second = PlatOpenSlotStore();
        secondOpened = true;
        // It sees what the first holder wrote before letting go.
        std::vector<Entry> all = ReadAll(second);
        EXPECT_EQ(all.size(), 1u);
        PlatCloseSlotStore(second);
    });
    PlatSleep(50);
    EXPECT_FALSE(secondOpened.load());
    EXPECT_TRUE(PlatSlotStoreSetDword(first, "/dev/hidraw9", 1));
    PlatCloseSlotStore(first);
    other.join();
    EXPECT_TRUE(secondOpened.load());
}

// Within the process an opener queues behind the holder for as long as it holds the store:
// the bounded wait is for other processes, and must not refuse the store to this one.
TEST_F(SlotStoreTest, AnOpenerInTheSameProcessWaitsPastTheBoundForOtherProcesses) {
    constexpr uint32_t kHeldMs = 2600;  // longer than the wait for another process's lock
    PlatSlotStore first = PlatOpenSlotStore();
    ASSERT_NE(first, nullptr);
    std::atomic<bool> firstClosed{false};
    std::atomic<bool> secondOpened{false};
    std::atomic<bool> secondSawClose{false};
    std::thread other([&] {
        PlatSlotStore second = PlatOpenSlotStore();
        secondSawClose = firstClosed.load();
        secondOpened = second != nullptr;
        PlatCloseSlotStore(second);
    });
    PlatSleep(kHeldMs);
    firstClosed = true;
    PlatCloseSlotStore(first);
    other.join();
    EXPECT_TRUE(secondOpened.load());
    EXPECT_TRUE(secondSawClose.load());
    EXPECT_TRUE(capture_.DebugLines().empty());
}

TEST_F(SlotStoreTest, TwoProcessesAssigningAtOnceLoseNoValue) {
    constexpr int kEach = 20;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    const char* who = child == 0 ? "child" : "parent";
    for (int i = 0; i < kEach; ++i) {
        PlatSlotStore store = PlatOpenSlotStore();
        if (store == nullptr) {
            if (child == 0) {
                _exit(1);
            }
            ADD_FAILURE() << "open failed";
            break;
        }
        std::string name = std::string(who) + std::to_string(i);
        bool stored = PlatSlotStoreSetDword(store, name.c_str(), static_cast<uint32_t>(i));
        PlatCloseSlotStore(store);
        if (!stored && child == 0) {
            _exit(1);
        }
    }
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    PlatSlotStore store = PlatOpenSlotStore();
    EXPECT_EQ(ReadAll(store).size(), 2u * kEach);
    PlatCloseSlotStore(store);
}

TEST(SlotStoreFormat, RoundTripsAndRejectsTrailingBytes) {
    std::vector<SlotValue> values = {{"a", PLAT_REG_DWORD, Dword(1)}, {"", 1, {}}};
    std::vector<unsigned char> bytes = EncodeSlotValues(values);
    std::vector<SlotValue> back;
    ASSERT_TRUE(DecodeSlotValues(bytes.data(), bytes.size(), &back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, "a");
    EXPECT_EQ(back[0].data, Dword(1));
    EXPECT_EQ(back[1].type, 1u);
    bytes.push_back(0);
    EXPECT_FALSE(DecodeSlotValues(bytes.data(), bytes.size(), &back));
    EXPECT_TRUE(back.empty());
}

TEST(SlotStoreFormat, RejectsANameWithAZeroByte) {
    std::vector<SlotValue> values = {{std::string("a\0b", 3), PLAT_REG_DWORD, Dword(1)}};
    std::vector<unsigned char> bytes = EncodeSlotValues(values);
    std::vector<SlotValue> back;
    EXPECT_FALSE(DecodeSlotValues(bytes.data(), bytes.size(), &back));
}

}  // namespace
