// SPDX-License-Identifier: MIT
// A plugging storm: simulated boxes of every model come and go on fixed paths, often faster
// than the settle time, beside boxes that stay plugged, while host threads call the exports
// all the while. Once the detections have settled, the host's view must match what is
// plugged: per slot the events alternate 1, 2, 1, ..., at most one event 1 per appearance and
// one event 2 per removal, the last one says whether the box is there, and the slots are the
// ones the store holds for the paths. Kept in a file of its own so that it can be run alone
// (under TSan, for instance) with a longer storm: LINEBOX_STORM_ACTIONS sets the number of
// plugs and unplugs, LINEBOX_STORM_SEED the sequence they follow.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "tests/e2e/host_session.h"

namespace {

constexpr int kModels = 4;
constexpr int kBoxesPerModel = 4;  // every second one stays plugged
constexpr int kDefaultActions = 300;
constexpr int kLongestPauseMs = 25;
// Quiet this long means every detection the last change gives (50 ms and 150 ms after it)
// has run, with room for a loaded machine.
constexpr int kQuietMs = 700;
// Plugs and unplugs one at a time after the storm: more removals than a decode block was
// ever kept for.
constexpr int kTeardownCycles = 48;

const unsigned char kCallerIdFrame[] = {0xFF, 0x0B, 0xD1, 0x00, 0x10, 0x0C, 0x19,
                                        0x0E, 0x1E, 0x13, 0x80, 0x05, 0x55};

struct StormBox {
    int model;
    std::string path;
    bool stays;
    int id = 0;  // while plugged
    int appearances = 0;
    int removals = 0;
};

constexpr unsigned kDefaultSeed = 20261224;

int EnvironmentNumber(const char* name, int otherwise) {
    const char* text = std::getenv(name);
    int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : otherwise;
}

bool Plug(StormBox* box) {
    box->id = ReplugBox(box->model, box->path);
    if (box->id == 0) {
        return false;
    }
    if (box->model == 2) {
        // A real key-2 box acknowledges every report it takes.
        LbSimSetAckMode(box->id, LB_SIM_ACK_EACH, 2);
    }
    ++box->appearances;
    return true;
}

void Unplug(StormBox* box) {
    if (LbSimUnplug(box->id) == 1) {
        ++box->removals;
    }
    box->id = 0;
}

// The slot the store holds for each path.
std::map<std::string, int> StoredSlots() {
    std::map<std::string, int> slots;
    PlatSlotStore store = PlatOpenSlotStore();
    for (int i = 0; store != nullptr; ++i) {
        char name[512];
        unsigned char data[512];
        size_t length = sizeof data;
        uint32_t type = 0;
        if (!PlatSlotStoreEnum(store, i, name, sizeof name, &type, data, &length)) {
            break;
        }
        if (type == PLAT_REG_DWORD && length == 4) {
            slots[name] = data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24;
        }
    }
    PlatCloseSlotStore(store);
    return slots;
}

// Host threads calling the exports until told to stop, texts and decode blocks included.
class HostCallers {
public:
    HostCallers() {
        threads_.emplace_back([this] {
            const unsigned char payload[] = {0x12, 0x34};
            while (!stop_.load()) {
                SendCmd(27, sizeof payload, payload);
                UsbPnpDector();
                Pause();
            }
        });
        threads_.emplace_back([this] {
            unsigned char text[512];
            while (!stop_.load()) {
                ReadCallId(text);
                ReadStatus(1, text);
                GetQKUsbDeviceStatus();
                Pause();
            }
        });
        threads_.emplace_back([this] {
            unsigned char text[LB_TEXT_CAPACITY];
            unsigned char name[32];
            while (!stop_.load()) {
                ReadCallId(text);
                ReadCIDName(name);
                Pause();
            }
        });
        // Holds every decode block it was ever given, by slot, and reads them all while boxes
        // come and go: each must stay readable until the transport closes.
        threads_.emplace_back([this] {
            std::set<const LbDecodeBuffer*> held;
            while (!stop_.load()) {
                for (int index = -3; index <= kSlotsWatched; ++index) {
                    if (const LbDecodeBuffer* buffer = GetDecodeBuff(index)) {
                        held.insert(buffer);
                    }
                }
                for (const LbDecodeBuffer* buffer : held) {
                    ReadBlock(buffer);
                }
                GetQKUsbDeviceStatus();
                Pause();
            }
        });
    }
    ~HostCallers() { Stop(); }
    void Stop() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    // More than the storm's boxes can take.
    static constexpr int kSlotsWatched = kModels * kBoxesPerModel + 4;
    static void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(500)); }
    // As a careful host on another thread does: the decoder may be writing the block.
    static void ReadBlock(const LbDecodeBuffer* buffer) {
        auto* block = const_cast<LbDecodeBuffer*>(buffer);
        int32_t length = std::atomic_ref<int32_t>(block->numberLength).load();
        EXPECT_GE(length, 0);
        EXPECT_LE(length, LB_TEXT_CAPACITY);
        unsigned sum = 0;
        for (uint8_t& byte : block->numberText) {
            sum += std::atomic_ref<uint8_t>(byte).load(std::memory_order_relaxed);
        }
        g_sink.fetch_add(sum, std::memory_order_relaxed);
    }
    static inline std::atomic<unsigned> g_sink{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

class Storm : public HostSession {
protected:
    void SetUp() override {
        HostSession::SetUp();
        for (int model = 1; model <= kModels; ++model) {
            for (int i = 0; i < kBoxesPerModel; ++i) {
                bool stays = i % 2 == 1;
                std::string path = "/sim/storm/" + std::to_string(model) +
                                   (stays ? "/stays/" : "/moves/") + std::to_string(i);
                boxes_.push_back({model, path, stays});
            }
        }
    }

    // Pumps until no event 1 or 2 has arrived for kQuietMs.
    void PumpUntilQuiet() {
        size_t seen = DeviceEvents();
        HostClock::time_point quietSince = HostClock::now();
        while (HostClock::now() - quietSince < std::chrono::milliseconds(kQuietMs)) {
            PumpFor(20);
            if (DeviceEvents() != seen) {
                seen = DeviceEvents();
                quietSince = HostClock::now();
            }
        }
    }

    size_t DeviceEvents() const {
        return Events(LB_EVT_DEVICE_INSERTED).size() + Events(LB_EVT_DEVICE_REMOVED).size();
    }

    // The consistency check of the host's view against what is plugged.
    void CheckHostView() {
        std::map<std::string, int> stored = StoredSlots();
        std::map<intptr_t, const StormBox*> boxOfSlot;
        for (const StormBox& box : boxes_) {
            if (box.appearances == 0) {
                continue;
            }
            auto found = stored.find(box.path);
            if (found == stored.end()) {
                // Gone again before any detection saw it; one that is there must have a slot.
                EXPECT_EQ(box.id, 0) << box.path << " is plugged without a stored slot";
                continue;
            }
            ASSERT_TRUE(boxOfSlot.emplace(found->second, &box).second)
                << "two paths stored under slot " << found->second;
        }
        std::map<intptr_t, std::vector<uintptr_t>> history;
        for (const HostEvent& event : AllEvents()) {
            if (event.code == LB_EVT_DEVICE_INSERTED || event.code == LB_EVT_DEVICE_REMOVED) {
                history[event.value].push_back(event.code);
            }
        }
        for (const auto& [slot, codes] : history) {
            ASSERT_NE(boxOfSlot.count(slot), 0u)
                << "events for slot " << slot << ", stored for none";
        }
        int plugged = 0;
        for (const auto& [slot, box] : boxOfSlot) {
            SCOPED_TRACE(box->path + " under slot " + std::to_string(slot));
            const std::vector<uintptr_t>& codes = history[slot];
            int inserted = 0;
            int removed = 0;
            for (size_t i = 0; i < codes.size(); ++i) {
                uintptr_t expected = i % 2 == 0 ? LB_EVT_DEVICE_INSERTED : LB_EVT_DEVICE_REMOVED;
                EXPECT_EQ(codes[i], expected) << "event " << i << " of the slot";
                (codes[i] == LB_EVT_DEVICE_INSERTED ? inserted : removed) += 1;
            }
            EXPECT_LE(inserted, box->appearances);
            EXPECT_LE(removed, box->removals);
            bool announced = !codes.empty() && codes.back() == LB_EVT_DEVICE_INSERTED;
            EXPECT_EQ(announced, box->id != 0);
            EXPECT_EQ(FindUsbDvice(static_cast<int>(slot)), box->id != 0 ? slot : 0);
            LbSimInfo info{};
            if (box->id != 0 && LbSimGetInfo(box->id, &info) == 1) {
                // Opened for writing and for its reader: the box is read, not just listed.
                EXPECT_EQ(info.openHandles, 2) << "the plugged box is not open";
            }
            if (box->stays) {
                EXPECT_EQ(codes.size(), 1u) << "a box that stayed was removed or announced again";
            }
            plugged += box->id != 0 ? 1 : 0;
        }
        EXPECT_EQ(GetQKUsbDeviceStatus(), plugged - 1);  // the devices after the first
    }

    std::vector<StormBox> boxes_;
};

TEST_F(Storm, TheHostSeesWhatIsPluggedAfterEveryStorm) {
    // Boxes that will move come between boxes that stay in the enumeration.
    for (StormBox& box : boxes_) {
        ASSERT_TRUE(Plug(&box));
    }
    ASSERT_EQ(Start(), 1);
    PumpUntilQuiet();

    const int actions = EnvironmentNumber("LINEBOX_STORM_ACTIONS", kDefaultActions);
    const auto seed = static_cast<unsigned>(EnvironmentNumber("LINEBOX_STORM_SEED", kDefaultSeed));
    SCOPED_TRACE("storm of " + std::to_string(actions) + " changes, seed " + std::to_string(seed));
    std::atomic<bool> stormDone{false};
    std::thread plugger([&] {
        std::mt19937 random(seed);
        std::vector<StormBox*> movers;
        for (StormBox& box : boxes_) {
            if (!box.stays) {
                movers.push_back(&box);
            }
        }
        for (int action = 0; action < actions; ++action) {
            StormBox* box = movers[random() % movers.size()];
            if (box->id != 0) {
                Unplug(box);
            } else if (Plug(box) && random() % 3 == 0) {
                LbSimFeedBytes(box->id, kCallerIdFrame, sizeof kCallerIdFrame, 0);
            }
            // Some changes follow each other within the settle time, some leave it to pass.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % kLongestPauseMs));
        }
        stormDone = true;
    });
    {
        HostCallers callers;
        while (!stormDone.load()) {
            PumpFor(10);
        }
        plugger.join();
        PumpUntilQuiet();
        // Changes that each leave the detections time to pass: every one opens or tears down
        // a box while the host threads read its texts and hold its decode block.
        std::vector<StormBox*> movers;
        for (StormBox& box : boxes_) {
            if (!box.stays) {
                movers.push_back(&box);
            }
        }
        for (int cycle = 0; cycle < kTeardownCycles; ++cycle) {
            StormBox* box = movers[static_cast<size_t>(cycle) % movers.size()];
            const bool leaving = box->id != 0;
            const uintptr_t code = leaving ? LB_EVT_DEVICE_REMOVED : LB_EVT_DEVICE_INSERTED;
            const size_t before = Events(code).size();
            if (leaving) {
                Unplug(box);
            } else {
                ASSERT_TRUE(Plug(box));
            }
            ASSERT_TRUE(PumpUntilEvents(code, before + 1)) << "cycle " << cycle;
        }
        PumpUntilQuiet();
    }
    PumpUntilQuiet();
    CheckHostView();
}

}  // namespace
