// SPDX-License-Identifier: MIT
// What the backend needs from a HID report descriptor: the top-level collections with their
// usage pages, which report IDs belong to each, and the report lengths Windows would give.
#include <cstring>

#include "platform/posix/hidraw/hidraw_internal.h"

namespace {

enum ItemType { kMain = 0, kGlobal = 1, kLocal = 2 };
enum MainTag {
    kInput = 0x8,
    kOutput = 0x9,
    kCollection = 0xA,
    kFeature = 0xB,
    kEndCollection = 0xC
};
enum GlobalTag {
    kUsagePage = 0x0,
    kReportSize = 0x7,
    kReportId = 0x8,
    kReportCount = 0x9,
    kPush = 0xA,
    kPop = 0xB
};
enum LocalTag { kUsage = 0x0 };

constexpr int kPushDepth = 8;
constexpr uint64_t kMaxReportBits = 1u << 20;  // far beyond any real report; stops overflow

struct Globals {
    uint32_t usagePage;
    uint32_t reportSize;
    uint32_t reportCount;
    uint32_t reportId;
};

// Bits per report, by direction and report ID, for the collection being read.
struct ReportBits {
    uint64_t input[256];
    uint64_t output[256];
};

uint32_t ItemValue(const unsigned char* data, int size) {
    uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
        value |= static_cast<uint32_t>(data[i]) << (8 * i);
    }
    return value;
}

uint32_t LengthWithIdByte(const uint64_t* bits, const HidrawCollection& c) {
    uint64_t longest = 0;
    for (unsigned id = 0; id < 256; ++id) {
        if (HidrawCollectionHasReport(c, id) && bits[id] > longest) {
            longest = bits[id];
        }
    }
    return longest == 0 ? 0 : static_cast<uint32_t>(1 + (longest + 7) / 8);
}

void CloseCollection(HidrawCollection* c, ReportBits* bits) {
    c->inputReportLength = LengthWithIdByte(bits->input, *c);
    c->outputReportLength = LengthWithIdByte(bits->output, *c);
    std::memset(bits, 0, sizeof(*bits));
}

}  // namespace

bool HidrawParseDescriptor(const unsigned char* bytes, size_t length, HidrawDescriptor* out) {
    std::memset(out, 0, sizeof(*out));
    if (bytes == nullptr) {
        return false;
    }
    ReportBits bits{};
    Globals globals{};
    Globals stack[kPushDepth];
    int pushed = 0;
    uint32_t firstUsage = 0;  // the first local usage since the last main item
    bool firstUsageHasPage = false;
    bool haveUsage = false;
    int depth = 0;
    HidrawCollection* open = nullptr;  // the top-level collection being read

    size_t at = 0;
    while (at < length) {
        unsigned char prefix = bytes[at];
        if (prefix == 0xFE) {  // long item: size, tag, data; nothing here uses one
            if (at + 2 >= length || at + 3 + bytes[at + 1] > length) {
                std::memset(out, 0, sizeof(*out));
                return false;
            }
            at += 3 + bytes[at + 1];
            continue;
        }
        static const int kSizes[4] = {0, 1, 2, 4};
        int size = kSizes[prefix & 3];
        if (at + 1 + size > length) {
            std::memset(out, 0, sizeof(*out));
            return false;
        }
        int type = (prefix >> 2) & 3;
        int tag = prefix >> 4;
        uint32_t value = ItemValue(bytes + at + 1, size);
        at += 1 + size;

        if (type == kGlobal) {
            switch (tag) {
                case kUsagePage:
                    globals.usagePage = value & 0xFFFF;
                    break;
                case kReportSize:
                    globals.reportSize = value;
                    break;
                case kReportCount:
                    globals.reportCount = value;
                    break;
                case kReportId:
                    if (value >= 1 && value <= 255) {
                        globals.reportId = value;
                        out->usesReportIds = true;
                    }
                    break;
                case kPush:
                    if (pushed < kPushDepth) {
                        stack[pushed++] = globals;
                    }
                    break;
                case kPop:
                    if (pushed > 0) {
                        globals = stack[--pushed];
                    }
                    break;
                default:
                    break;
            }
            continue;
        }
        if (type == kLocal) {
            if (tag == kUsage && !haveUsage) {
                firstUsage = value;
                firstUsageHasPage = size == 4;
                haveUsage = true;
            }
            continue;
        }
        if (type != kMain) {
            continue;  // reserved item type
        }
        switch (tag) {
            case kCollection:
                if (depth == 0 && out->collectionCount < kHidrawMaxCollections) {
                    open = &out->collections[out->collectionCount++];
                    // A four-byte usage carries its own page in the high half; a shorter one
                    // takes the page in force at this main item, as the kernel and Windows do.
                    uint32_t usage = !haveUsage ? globals.usagePage << 16
                                     : firstUsageHasPage
                                         ? firstUsage
                                         : (globals.usagePage << 16) | (firstUsage & 0xFFFF);
                    open->usagePage = static_cast<uint16_t>(usage >> 16);
                    open->usage = static_cast<uint16_t>(usage & 0xFFFF);
                }
                ++depth;
                break;
            case kEndCollection:
                if (depth > 0 && --depth == 0 && open != nullptr) {
                    CloseCollection(open, &bits);
                    open = nullptr;
                }
                break;
            case kInput:
            case kOutput:
            case kFeature:
                if (open != nullptr) {
                    uint32_t id = globals.reportId;
                    open->reportIds[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
                    uint64_t add = static_cast<uint64_t>(globals.reportSize) * globals.reportCount;
                    uint64_t* slot = tag == kInput    ? &bits.input[id]
                                     : tag == kOutput ? &bits.output[id]
                                                      : nullptr;
                    if (slot != nullptr) {
                        *slot = *slot + add > kMaxReportBits ? kMaxReportBits : *slot + add;
                    }
                }
                break;
            default:
                break;
        }
        haveUsage = false;  // local items last until the next main item
    }
    if (open != nullptr) {  // unterminated last collection: keep what it declared
        CloseCollection(open, &bits);
    }
    return out->collectionCount > 0;
}
