// SPDX-License-Identifier: MIT
// The command table: command bytes by index, ID bytes, key codes, the caller-ID letter pairs,
// and the DTMF dial time.
#ifndef LINEBOX_PROTOCOL_COMMAND_TABLE_H
#define LINEBOX_PROTOCOL_COMMAND_TABLE_H

#include <atomic>
#include <cstdint>

constexpr int kCommandCount = 54;      // positions 0..53: command bytes
constexpr int kIdBytesPosition = 56;   // 56..87: ID bytes read by g_GetID
constexpr int kKeyCodesPosition = 88;  // 88..128: key codes, key number = position - 88
constexpr int kKeyCodeCount = 41;
constexpr int kLetterPairsPosition = 132;  // 132..139: (match byte, letter) pairs
constexpr int kLetterPairsEnd = 140;
constexpr uint8_t kDisabledCommand = 0xFF;
constexpr uint8_t kDialCommand = 0x11;
constexpr int kDefaultDialTime = 100;

struct CommandTable {
    std::atomic<int> dialTime;
    // Written only while the transport is closed (factory settings) and read by every thread.
    uint8_t bytes[256];
};

extern CommandTable g_commandTable;

#endif  // LINEBOX_PROTOCOL_COMMAND_TABLE_H
