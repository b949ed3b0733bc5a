// SPDX-License-Identifier: MIT
// The backend contract: cases written against platform/platform.h alone, compiled into a
// GoogleTest program for each posix backend set (simulated boxes, hidraw) and into the Windows
// backend's check program run under Wine, so that one text states what every backend does.
// The cases use only the macros below.
#ifndef LINEBOX_TESTS_CONTRACT_CONTRACT_H
#define LINEBOX_TESTS_CONTRACT_CONTRACT_H

#include <cstdint>
#include <string>

#include "platform/platform.h"

#if defined(LINEBOX_CONTRACT_GTEST)
#include <gtest/gtest.h>

#define CONTRACT_CASE(group, name) TEST(group, name)
#define CONTRACT_CHECK(condition) EXPECT_TRUE(condition)
#define CONTRACT_EQ(expected, actual) EXPECT_EQ(expected, actual)
// Ends the case when the condition fails: what follows needs it.
#define CONTRACT_REQUIRE(condition) ASSERT_TRUE(condition)
#define CONTRACT_FAIL(text) ADD_FAILURE() << (text)

#else
#include "tests/win32/check.h"

#define CONTRACT_CASE(group, name) CHECK_CASE(group##_##name)
#define CONTRACT_CHECK(condition) CHECK(condition)
#define CONTRACT_EQ(expected, actual) CHECK_EQ(expected, actual)
#define CONTRACT_REQUIRE(condition)                                     \
    do {                                                                \
        if (!(condition)) {                                             \
            CheckFailed(__FILE__, __LINE__, "REQUIRE(" #condition ")"); \
            return;                                                     \
        }                                                               \
    } while (0)
#define CONTRACT_FAIL(text) CheckFailed(__FILE__, __LINE__, (text))
#endif

// A device of the backend under test, opened for reading and writing, whose far end the case
// drives: it sends input reports of ContractInputSize() bytes (byte 0 the report ID) to the
// host. Each program that runs the device cases gives its backend's (a simulated box, a pipe
// on Windows).
struct ContractDevice;
ContractDevice* ContractOpenDevice();
PlatDevice ContractDeviceHandle(const ContractDevice* device);
uint32_t ContractInputSize();
// True when the far end sent the report (ContractInputSize() bytes).
bool ContractSendInput(ContractDevice* device, const unsigned char* report);
void ContractCloseDevice(ContractDevice* device);

#endif  // LINEBOX_TESTS_CONTRACT_CONTRACT_H
