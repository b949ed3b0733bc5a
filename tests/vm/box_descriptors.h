// SPDX-License-Identifier: MIT
// Report descriptors of virtual boxes, one per model, plus two that discovery must treat with
// care: a key-4 box with the wrong usage page and a key-1 box with two top-level collections.
// Each gives the report lengths (with the report-ID byte) that the model's routines use.
#ifndef LINEBOX_TOOLS_VM_BOX_DESCRIPTORS_H
#define LINEBOX_TOOLS_VM_BOX_DESCRIPTORS_H

#include <cstddef>
#include <cstdint>

namespace vmbox {

// Short items used below.
#define VMBOX_USAGE_PAGE(lo, hi) 0x06, lo, hi
#define VMBOX_USAGE(u) 0x09, u
#define VMBOX_APPLICATION 0xA1, 0x01
#define VMBOX_END 0xC0
#define VMBOX_BYTES(count) 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, count
#define VMBOX_INPUT 0x81, 0x02
#define VMBOX_OUTPUT 0x91, 0x02
#define VMBOX_REPORT_ID(id) 0x85, id

// Key 1: no report IDs, 8 bytes each way.
inline constexpr unsigned char kKey1[] = {VMBOX_USAGE_PAGE(0x00, 0xFF),
                                          VMBOX_USAGE(0x01),
                                          VMBOX_APPLICATION,
                                          VMBOX_USAGE(0x02),
                                          VMBOX_BYTES(8),
                                          VMBOX_INPUT,
                                          VMBOX_USAGE(0x03),
                                          VMBOX_BYTES(8),
                                          VMBOX_OUTPUT,
                                          VMBOX_END};

// Key 2: report ID 3, 8 bytes in, 7 bytes out.
inline constexpr unsigned char kKey2[] = {VMBOX_USAGE_PAGE(0x00, 0xFF),
                                          VMBOX_USAGE(0x01),
                                          VMBOX_APPLICATION,
                                          VMBOX_REPORT_ID(3),
                                          VMBOX_USAGE(0x02),
                                          VMBOX_BYTES(8),
                                          VMBOX_INPUT,
                                          VMBOX_USAGE(0x03),
                                          VMBOX_BYTES(7),
                                          VMBOX_OUTPUT,
                                          VMBOX_END};

// Key 3: consumer page, no report IDs, 4 bytes each way.
inline constexpr unsigned char kKey3[] = {
    0x05,           0x0C,        VMBOX_USAGE(0x01), VMBOX_APPLICATION, VMBOX_USAGE(0x02),
    VMBOX_BYTES(4), VMBOX_INPUT, VMBOX_USAGE(0x03), VMBOX_BYTES(4),    VMBOX_OUTPUT,
    VMBOX_END};

// Key 4: report ID 4, 8 bytes each way.
inline constexpr unsigned char kKey4[] = {VMBOX_USAGE_PAGE(0x01, 0xFF),
                                          VMBOX_USAGE(0x01),
                                          VMBOX_APPLICATION,
                                          VMBOX_REPORT_ID(4),
                                          VMBOX_USAGE(0x02),
                                          VMBOX_BYTES(8),
                                          VMBOX_INPUT,
                                          VMBOX_USAGE(0x03),
                                          VMBOX_BYTES(8),
                                          VMBOX_OUTPUT,
                                          VMBOX_END};

// Key 4's layout on the wrong usage page (0xFF00): not a key-4 box.
inline constexpr unsigned char kKey4WrongPage[] = {VMBOX_USAGE_PAGE(0x00, 0xFF),
                                                   VMBOX_USAGE(0x01),
                                                   VMBOX_APPLICATION,
                                                   VMBOX_REPORT_ID(4),
                                                   VMBOX_USAGE(0x02),
                                                   VMBOX_BYTES(8),
                                                   VMBOX_INPUT,
                                                   VMBOX_USAGE(0x03),
                                                   VMBOX_BYTES(8),
                                                   VMBOX_OUTPUT,
                                                   VMBOX_END};

// Two top-level collections on one node: report ID 1 on page 0xFF00 and report ID 2 on page
// 0xFFA0, 8 bytes each way in both.
inline constexpr unsigned char kTwoCollections[] = {VMBOX_USAGE_PAGE(0x00, 0xFF),
                                                    VMBOX_USAGE(0x01),
                                                    VMBOX_APPLICATION,
                                                    VMBOX_REPORT_ID(1),
                                                    VMBOX_USAGE(0x02),
                                                    VMBOX_BYTES(8),
                                                    VMBOX_INPUT,
                                                    VMBOX_USAGE(0x03),
                                                    VMBOX_BYTES(8),
                                                    VMBOX_OUTPUT,
                                                    VMBOX_END,
                                                    VMBOX_USAGE_PAGE(0xA0, 0xFF),
                                                    VMBOX_USAGE(0x01),
                                                    VMBOX_APPLICATION,
                                                    VMBOX_REPORT_ID(2),
                                                    VMBOX_USAGE(0x02),
                                                    VMBOX_BYTES(8),
                                                    VMBOX_INPUT,
                                                    VMBOX_USAGE(0x03),
                                                    VMBOX_BYTES(8),
                                                    VMBOX_OUTPUT,
                                                    VMBOX_END};

#undef VMBOX_USAGE_PAGE
#undef VMBOX_USAGE
#undef VMBOX_APPLICATION
#undef VMBOX_END
#undef VMBOX_BYTES
#undef VMBOX_INPUT
#undef VMBOX_OUTPUT
#undef VMBOX_REPORT_ID

struct BoxModel {
    const char* name;
    int opensAs;  // the model of the profile it must open as; 0 = none
    uint16_t vendorId;
    uint16_t productId;
    uint16_t usagePage;  // of the first collection
    const unsigned char* descriptor;
    size_t descriptorLength;
    uint8_t reportId;      // of input and output reports, 0 = none
    uint32_t readLength;   // the model's read size, with the report-ID byte
    uint32_t writeLength;  // the model's write size, with the report-ID byte
};

inline constexpr BoxModel kModels[] = {
    {"key1", 1, 0x04D9, 0xE002, 0xFF00, kKey1, sizeof(kKey1), 0, 9, 9},
    {"key2", 2, 0x04D9, 0x2832, 0xFF00, kKey2, sizeof(kKey2), 3, 9, 8},
    {"key3", 3, 0x0C76, 0x1685, 0x000C, kKey3, sizeof(kKey3), 0, 5, 5},
    {"key4", 4, 0x2488, 0x8003, 0xFF01, kKey4, sizeof(kKey4), 4, 9, 9},
    {"key4-wrong-page", 0, 0x2488, 0x8001, 0xFF00, kKey4WrongPage, sizeof(kKey4WrongPage), 4, 9, 9},
    {"key1-two-collections", 1, 0x04D9, 0xE002, 0xFF00, kTwoCollections, sizeof(kTwoCollections), 1,
     9, 9},
};

}  // namespace vmbox

#endif  // LINEBOX_TOOLS_VM_BOX_DESCRIPTORS_H
