// SPDX-License-Identifier: MIT
// Run modes from the environment, and the factory settings file beside the host program.
#ifndef LINEBOX_API_RUN_MODE_H
#define LINEBOX_API_RUN_MODE_H

constexpr const char* kRunModeVariable = "SW_VER_PHONE_DEV";
constexpr const char* kTraceModeValue = "TRACE_ENABLE";
constexpr const char* kFactoryModeValue = "MANUFACTURER_WRITE";
constexpr const char* kFactorySettingsFile = "factory_setting.dat";
constexpr int kFactoryPathCapacity = 260;  // the factory file's path is held to MAX_PATH
constexpr int kFactoryHeaderSize = 2;
constexpr int kFactoryMaxPairs = 256;

enum RunMode : int {
    kNormalMode = 0,
    kTraceMode = 1,
    kFactoryMode = 2,
};

// Reads the variable afresh; the comparison is exact, byte by byte.
RunMode CurrentRunMode();
// Sets the traffic-dump switch from the run mode: on in trace and factory mode.
void EvaluateRunMode();
// In factory mode, overwrites command-table bytes from the settings file's (position, value)
// pairs. Anything else, or a file that cannot be read, leaves the table as it is.
void ApplyFactorySettings();

#endif  // LINEBOX_API_RUN_MODE_H
