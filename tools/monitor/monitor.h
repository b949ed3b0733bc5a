// SPDX-License-Identifier: MIT
// linebox-monitor's parts: the library calls it resolved, its options, its output and the
// pieces that run on their own threads (commands, the simulated session).
#ifndef LINEBOX_TOOLS_MONITOR_H
#define LINEBOX_TOOLS_MONITOR_H

#include <atomic>
#include <string>
#include <vector>

#include "linebox.h"
#include "linebox_posix.h"
#include "linebox_sim.h"

// The exports the monitor uses, resolved from whichever library it loaded.
struct LibraryCalls {
    void* module = nullptr;
    decltype(&InitQKUsb) initQKUsb = nullptr;
    decltype(&EndQKUsb) endQKUsb = nullptr;
    decltype(&SendCmd) sendCmd = nullptr;
    decltype(&ReadCallId) readCallId = nullptr;
    decltype(&FindUsbDvice) findUsbDvice = nullptr;
    decltype(&SetTraceLogCallback) setTraceLogCallback = nullptr;
    decltype(&LbCreateWindow) createWindow = nullptr;
    decltype(&LbDestroyWindow) destroyWindow = nullptr;
    decltype(&LbGetMessage) getMessage = nullptr;
    decltype(&LbPeekMessage) peekMessage = nullptr;
    decltype(&LbWaitMessage) waitMessage = nullptr;
    decltype(&LbDispatchMessage) dispatchMessage = nullptr;
    decltype(&LbPostMessage) postMessage = nullptr;
    decltype(&LbPostQuitMessage) postQuitMessage = nullptr;
    // Only in the simulated-box library.
    decltype(&LbSimPlugBox) simPlugBox = nullptr;
    decltype(&LbSimUnplug) simUnplug = nullptr;
    decltype(&LbSimFeedBytes) simFeedBytes = nullptr;
    decltype(&LbSimWaitReading) simWaitReading = nullptr;
    decltype(&LbSimWaitInputTaken) simWaitInputTaken = nullptr;
    decltype(&LbSimTakeOutput) simTakeOutput = nullptr;
    decltype(&LbSimWaitOutput) simWaitOutput = nullptr;
};

// Loads the library at path and resolves the calls (the LbSim ones too when wantSim); false
// with a message on standard error.
bool LoadLibraryCalls(const std::string& path, bool wantSim, LibraryCalls* calls);

struct Options {
    bool json = false;
    bool forceSim = false;
    bool forceReal = false;
    bool stay = false;
    std::string library;
    std::string simLibrary;
    std::string sysRoot = "/sys";  // where the box scan looks for hidraw nodes
    std::string devRoot = "/dev";
    std::vector<std::string> contacts;  // --contacts files, vCard or CSV
    std::string region;                 // --region; "" for the locale's
};

extern Options g_options;
extern LibraryCalls g_calls;
// The host window; null before the start and after the stop. Read by every thread that prints.
extern std::atomic<LbWindow> g_window;
// The simulated box the session plugged, 0 when none is plugged.
extern std::atomic<int> g_simBox;

// Host messages of the monitor's own window, besides the library's events.
constexpr uint32_t kMsgSessionDone = LB_WM_USER + 1;
constexpr uint32_t kMsgStdinClosed = LB_WM_USER + 2;
constexpr uint32_t kMsgQuit = LB_WM_USER + 3;
constexpr uint32_t kMsgPrint = LB_WM_USER + 4;  // lParam: an OutputLine to print and free

// ---- Output -------------------------------------------------------------------------------
// Every line goes out on the pumping thread, in the order it was handed over there, so that
// narration, command results and the library's events appear in the order they happened.
// Lines from other threads are posted to the monitor's window.

// Marks the calling thread as the one that pumps (and prints).
void SetPrintingThread();
// A narration line: "-- text" in text mode, {"type":"note"} in JSON, with `fields` (extra
// JSON members, already formatted) in JSON only.
void Note(const std::string& text, const std::string& fields = "");
// An error or refused command: "monitor: text" on standard error in text mode,
// {"type":"error"} on standard output in JSON. `fields` are extra JSON members, already
// formatted (",\"node\":\"...\"").
void Error(const std::string& text, const std::string& fields = "");
// A command's outcome: "-- COMMAND -> sent: frame ..." or, not sent, an error line with the
// reason in text mode; {"type":"command"} in JSON.
void CommandResult(const std::string& command, int index, int result,
                   const std::vector<unsigned char>& frame, const std::string& reason);
// One library event; runs in the window procedure, where ReadCallId gives this event's text.
void PrintEvent(int code, intptr_t value);
// Events printed so far, and a wait until at least `count` are (false on time-out), so that a
// speaker of the session says its next line only after the events of the last one.
int EventsPrinted();
bool WaitForEventsPrinted(int count, int timeoutMs);
// Prints an OutputLine posted with kMsgPrint.
void PrintPosted(intptr_t line);
// Flushes the output.
void FlushOutput();

// ---- Text helpers ---------------------------------------------------------------------------
std::string JsonEscape(const std::string& text);
std::string HexBytes(const unsigned char* bytes, size_t count);
// Events 14, 24, 25, 26, 35 and 36, whose text ReadCallId gives.
bool CarriesText(int code);

// ---- Commands -------------------------------------------------------------------------------
// Runs one command line (send, dial, plug, unplug, feed, help); false for "quit".
bool RunCommand(const std::string& line);
// Reads command lines from standard input until "quit" or its end, then tells the window.
void ReadCommands(LbWindow window);
// The dial command from the live page, printed as a command; returns SendCmd's result.
int DialFromPage(const std::string& digits);
// The frame the library last wrote (kept by the send-trace callback) and its result.
int LINEBOX_CALL KeepSentFrame(const unsigned char* bytes, int count);

// ---- Call log and live page (monitor_log.h) ---------------------------------------------------
// With the live page served, waits until a page has connected before the session plays, so the
// page sees it; false when the monitor is quitting meanwhile.
bool WaitForPageBeforeSession();

// ---- The simulated session --------------------------------------------------------------------
// Plugs a box and plays a telephone session on it; under --stay the box stays plugged.
void PlaySession(LbWindow window);
// Shows the output reports the box received for a frame of frameLength bytes (model 1).
void ShowBoxReports(int box, size_t frameLength);

// ---- Callers (monitor_callers.cpp) ------------------------------------------------------------
// Reads the --contacts files and sets up the caller book in the --region (else the locale's).
// 0 when done; else the exit status, with the error told.
int SetUpCallers();

// ---- Boxes the user may not open ------------------------------------------------------------
struct UnopenableBox {
    std::string node;
    unsigned vendor;
    unsigned product;
    std::string reason;
};
// hidraw nodes of supported boxes under sysRoot/devRoot that cannot be opened for reading and
// writing, with the reason.
std::vector<UnopenableBox> FindUnopenableBoxes(const std::string& sysRoot,
                                               const std::string& devRoot);

#endif  // LINEBOX_TOOLS_MONITOR_H
