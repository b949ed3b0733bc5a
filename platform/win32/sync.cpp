// SPDX-License-Identifier: MIT
// Events, waits, the named single-instance claim and the thread's last error on Windows.
// Every handle is the kernel object itself, so one CloseHandle serves them all.
#include "platform/win32/win32_internal.h"

PlatHandle PlatCreateEvent(const char* name) {
    if (PlatFaultHit(PLAT_FAULT_EVENT)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return CreateEventA(nullptr, TRUE, FALSE, name);
}

namespace {

// A null handle is refused as the system refuses a bad one, with ERROR_INVALID_PARAMETER.
bool Refused() {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

}  // namespace

bool PlatSetEvent(PlatHandle event) {
    return event != nullptr ? SetEvent(Win32Handle(event)) != FALSE : Refused();
}

bool PlatResetEvent(PlatHandle event) {
    return event != nullptr ? ResetEvent(Win32Handle(event)) != FALSE : Refused();
}

bool PlatEventIsSet(PlatHandle event) {
    if (event == nullptr) {
        return Refused();
    }
    return WaitForSingleObject(Win32Handle(event), 0) == WAIT_OBJECT_0;
}

PlatHandle PlatDuplicateEvent(PlatHandle event) {
    if (event == nullptr) {
        Refused();
        return nullptr;
    }
    if (PlatFaultHit(PLAT_FAULT_EVENT)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE process = GetCurrentProcess();
    HANDLE second = nullptr;
    if (!DuplicateHandle(process, Win32Handle(event), process, &second, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return second;
}

bool PlatCloseHandle(PlatHandle handle) {
    if (handle == nullptr) {
        return Refused();
    }
    Win32AbandonUnstartedThread(Win32Handle(handle));
    return CloseHandle(Win32Handle(handle)) != FALSE;
}

int PlatWaitAny(const PlatHandle* handles, int count, uint32_t timeoutMs) {
    if (handles == nullptr || count <= 0 || count > MAXIMUM_WAIT_OBJECTS) {
        Refused();
        return PLAT_WAIT_FAILED;
    }
    HANDLE waited[MAXIMUM_WAIT_OBJECTS];
    for (int i = 0; i < count; ++i) {
        if (handles[i] == nullptr) {
            Refused();
            return PLAT_WAIT_FAILED;
        }
        waited[i] = Win32Handle(handles[i]);
    }
    DWORD result = WaitForMultipleObjects(static_cast<DWORD>(count), waited, FALSE, timeoutMs);
    if (result < WAIT_OBJECT_0 + static_cast<DWORD>(count)) {
        return static_cast<int>(result - WAIT_OBJECT_0);
    }
    // A mutex left by an ended holder still counts as signalled.
    if (result >= WAIT_ABANDONED_0 && result < WAIT_ABANDONED_0 + static_cast<DWORD>(count)) {
        return static_cast<int>(result - WAIT_ABANDONED_0);
    }
    return result == WAIT_TIMEOUT ? PLAT_WAIT_TIMEOUT : PLAT_WAIT_FAILED;
}

PlatHandle PlatCreateNamedMutex(const char* name, bool* alreadyExisted) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    DWORD error = GetLastError();
    if (alreadyExisted != nullptr) {
        *alreadyExisted = mutex != nullptr && error == ERROR_ALREADY_EXISTS;
    }
    return mutex;
}

uint32_t PlatGetLastError() {
    return GetLastError();
}

void PlatSetLastError(uint32_t code) {
    SetLastError(code);
}
