// SPDX-License-Identifier: MIT
#include "tests/win32/child_process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstring>

namespace {

bool StartChild(const char* scenario, DWORD flags, PROCESS_INFORMATION* process) {
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    std::string command = std::string("\"") + self + "\" --child " + scenario;
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    return CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                          &startup, process) != FALSE;
}

void ReadDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info,
                     std::vector<DebugLine>* lines) {
    DWORD tick = GetTickCount();
    if (info.fUnicode || info.nDebugStringLength == 0) {
        return;
    }
    std::string text(info.nDebugStringLength, '\0');
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, info.lpDebugStringData, &text[0], text.size(), &read)) {
        return;
    }
    text.resize(read);
    size_t end = text.find('\0');
    if (end != std::string::npos) {
        text.resize(end);
    }
    lines->push_back(DebugLine{tick, text});
}

}  // namespace

ChildResult RunChild(const char* scenario, uint32_t timeoutMs) {
    ChildResult result = {false, 0, {}};
    PROCESS_INFORMATION process = {};
    if (!StartChild(scenario, 0, &process)) {
        return result;
    }
    if (WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.ran = true;
        result.exitCode = code;
    } else {
        TerminateProcess(process.hProcess, 99);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

ChildResult RunChildDebugged(const char* scenario, uint32_t timeoutMs) {
    ChildResult result = {false, 0, {}};
    PROCESS_INFORMATION process = {};
    if (!StartChild(scenario, DEBUG_ONLY_THIS_PROCESS, &process)) {
        return result;
    }
    DWORD deadline = GetTickCount() + timeoutMs;
    for (;;) {
        DWORD now = GetTickCount();
        DWORD left = static_cast<int32_t>(deadline - now) > 0 ? deadline - now : 0;
        DEBUG_EVENT event;
        if (!WaitForDebugEvent(&event, left)) {
            TerminateProcess(process.hProcess, 99);
            break;
        }
        DWORD status = DBG_CONTINUE;
        bool ended = false;
        switch (event.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                if (event.u.CreateProcessInfo.hFile != nullptr) {
                    CloseHandle(event.u.CreateProcessInfo.hFile);
                }
                break;
            case LOAD_DLL_DEBUG_EVENT:
                if (event.u.LoadDll.hFile != nullptr) {
                    CloseHandle(event.u.LoadDll.hFile);
                }
                break;
            case OUTPUT_DEBUG_STRING_EVENT:
                ReadDebugString(process.hProcess, event.u.DebugString, &result.lines);
                break;
            case EXCEPTION_DEBUG_EVENT:
                // The loader's breakpoint is expected; anything else is the child's own.
                if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                    status = DBG_EXCEPTION_NOT_HANDLED;
                }
                break;
            case EXIT_PROCESS_DEBUG_EVENT:
                result.ran = true;
                result.exitCode = event.u.ExitProcess.dwExitCode;
                ended = true;
                break;
            default:
                break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (ended) {
            break;
        }
    }
    WaitForSingleObject(process.hProcess, 5000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

int FindLine(const std::vector<DebugLine>& lines, const std::string& text, int from) {
    for (int i = from < 0 ? 0 : from; i < static_cast<int>(lines.size()); ++i) {
        if (lines[static_cast<size_t>(i)].text.find(text) != std::string::npos) {
            return i;
        }
    }
    return -1;
}

int RunChildScenario(int argc, char** argv, const ChildScenarioEntry* scenarios, int count) {
    if (argc < 3 || std::strcmp(argv[1], "--child") != 0) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(argv[2], scenarios[i].name) == 0) {
            return scenarios[i].run();
        }
    }
    return 98;
}
