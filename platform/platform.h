// SPDX-License-Identifier: MIT
// The operating-system layer. The portable core (trace/, base/, protocol/, decode/, transport/,
// api/) reaches the system only through this header; exactly one backend implements it per
// program:
//   platform/win32  - the real Windows calls
//   platform/posix  - Linux: threads, eventfd events, a message pump standing in for the window
//                     manager, a per-user volatile slot store, hidraw devices
//   platform/sim    - (with either) in-memory HID boxes in place of the system's HID devices,
//                     for tests and the demo
//
// Its shapes are those the Windows DLL must have, because hosts see them: window messages and
// timers (the host's window, the hidden watch window), overlapped transfers with their events
// and cancellation, named events, the registry key of the slot store, Windows error numbers.
// The Linux backend gives the same shapes (eventfd events, a message pump, a file for the
// key) and only what the core calls.
//
// Conventions: handles are opaque pointers, null means none; results are integers; nothing
// throws. Error codes use the Windows numbers on every platform, so that the transport can
// leave the same codes as the thread's last error everywhere.
//
// Each call says, where it matters, on which thread it may be made, whether it blocks, and what
// it leaves as the thread's last error ("last error"), in that order:
//   Thread:  "any" means from any thread, also at the same time as other calls on the object.
//   Blocks:  "no" means it returns without waiting for another thread, the device or a timer.
//   Last error: what a caller may rely on. Every backend refuses a null handle or a missing
//            argument with PLAT_ERROR_INVALID_PARAMETER (87); "kept" means the call leaves the
//            caller's code as it was; "system" means the system's own code, not one to test.
#ifndef LINEBOX_PLATFORM_PLATFORM_H
#define LINEBOX_PLATFORM_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "linebox.h"

typedef void* PlatHandle;  // event, thread, mutex
typedef LbWindow PlatWindow;

// Error codes (Windows numbering): every number a backend leaves as the last error, defined here
// once. The Windows backend leaves the system's own codes besides.
enum : uint32_t {
    PLAT_ERROR_SUCCESS = 0,
    PLAT_ERROR_FILE_NOT_FOUND = 2,
    PLAT_ERROR_TOO_MANY_OPEN_FILES = 4,
    PLAT_ERROR_ACCESS_DENIED = 5,
    PLAT_ERROR_NOT_ENOUGH_MEMORY = 8,
    PLAT_ERROR_GEN_FAILURE = 31,
    PLAT_ERROR_INVALID_PARAMETER = 87,
    PLAT_ERROR_BUSY = 170,
    PLAT_ERROR_ALREADY_EXISTS = 183,
    PLAT_ERROR_OPERATION_ABORTED = 995,
    PLAT_ERROR_IO_PENDING = 997,
    PLAT_ERROR_DEVICE_NOT_CONNECTED = 1167,
    PLAT_ERROR_INVALID_USER_BUFFER = 1784,
};

// Window messages the library uses (Windows numbering).
enum : uint32_t {
    PLAT_WM_CREATE = 0x0001,
    PLAT_WM_DESTROY = 0x0002,
    PLAT_WM_TIMER = 0x0113,
    PLAT_WM_POWERBROADCAST = 0x0218,
    PLAT_WM_DEVICECHANGE = 0x0219,
};
// The wParam of WM_DEVICECHANGE the library sends and reacts to: devices came or went.
enum : uintptr_t { PLAT_DBT_DEVNODES_CHANGED = 0x0007 };

// ---- Replaceable calls -------------------------------------------------------------------
// The few services whose behaviour tests must control (time, the debugger channel, posting to
// a window, the local clock) go through this table, in the manner of SQLite's system-call
// table. The backend fills it with the real calls; a test may swap an entry and must restore
// it. Every entry is set, but debugOutputActive, which may be null: null counts as always (a
// backend that cannot tell whether anyone listens leaves it null). Every entry: Thread: any.
// Last error: system.
struct PlatLocalTime {
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
};

struct PlatformCalls {
    // Milliseconds since system start, wrapping at 2^32 (GetTickCount).
    uint32_t (*tickCount)();
    // One whole line (or fixed text) to the debugger output channel; no newline is added.
    void (*debugOutput)(const char* text);
    // Text to the process's standard output.
    void (*standardOutput)(const char* text);
    // Queue a message for a window; never waits. Nonzero when queued.
    int (*postMessage)(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);
    // Nonzero when the handle names an existing window.
    int (*isWindow)(PlatWindow window);
    // The local wall-clock time.
    void (*localTime)(PlatLocalTime* out);
    // Nonzero when debugOutput takes text somewhere; the printers skip their formatting when it
    // would go nowhere. May be null (see above).
    int (*debugOutputActive)();
};

extern PlatformCalls g_platformCalls;

inline uint32_t PlatTickCount() {
    return g_platformCalls.tickCount();
}
inline void PlatDebugOutput(const char* text) {
    g_platformCalls.debugOutput(text);
}
inline bool PlatDebugOutputActive() {
    return g_platformCalls.debugOutputActive == nullptr || g_platformCalls.debugOutputActive() != 0;
}
inline void PlatStandardOutput(const char* text) {
    g_platformCalls.standardOutput(text);
}
inline int PlatPostMessage(PlatWindow w, uint32_t m, uintptr_t wp, intptr_t lp) {
    return g_platformCalls.postMessage(w, m, wp, lp);
}
inline int PlatIsWindow(PlatWindow w) {
    return g_platformCalls.isWindow(w);
}
inline void PlatGetLocalTime(PlatLocalTime* out) {
    g_platformCalls.localTime(out);
}

// ---- Time -------------------------------------------------------------------------------
// Thread: any. Blocks: for at least the time. Last error: kept.
void PlatSleep(uint32_t milliseconds);
// Thread: any. Blocks: no. Last error: kept.
int64_t PlatPerformanceCounter();
int64_t PlatPerformanceFrequency();  // counts per second, > 0

// ---- Events and waits -------------------------------------------------------------------
// Events and threads: Thread: any. Blocks: no, unless said. Last error: 87 for a null or
// closed handle.
//
// Every event is manual-reset and starts clear, the only kind the library makes: it stays set
// until reset, whoever looks at it or waits on it. name may be null (unnamed). Named events
// are process-wide on Linux (one object per name within the process); on Windows they are
// kernel objects. Last error after a named creation: PLAT_ERROR_ALREADY_EXISTS when the event
// existed before (the handle then names it, as it is), else 0; on failure 87 for an overlong
// name (Linux), or the system's code.
PlatHandle PlatCreateEvent(const char* name);
bool PlatSetEvent(PlatHandle event);
bool PlatResetEvent(PlatHandle event);
// Polls without waiting. False for null.
bool PlatEventIsSet(PlatHandle event);
// A second handle to the same event, closed on its own; null on failure or for null.
PlatHandle PlatDuplicateEvent(PlatHandle event);
// Event, thread or mutex; false for null. Another thread may be waiting on, setting or polling
// the handle at the time: its call finishes safely, and the object lives until it is over.
// Closing a thread's handle leaves a running thread running. A thread made suspended and
// never resumed is abandoned on every backend: it ends without running its procedure, and
// nothing of it is left (on Linux the close waits the moment it takes to end).
bool PlatCloseHandle(PlatHandle handle);

enum : int {
    PLAT_WAIT_TIMEOUT = -1,
    PLAT_WAIT_FAILED = -2,
};
enum : uint32_t { PLAT_INFINITE = 0xFFFFFFFFu };
// Waits until any of the handles is signalled (an event set, a device transfer's completion
// ready; a thread is joined with PlatJoinThread, not waited on here). Returns the index of the
// first signalled one, or PLAT_WAIT_TIMEOUT, or PLAT_WAIT_FAILED. Never polls in a loop.
// Thread: any. Blocks: up to timeoutMs. Last error: 87 with PLAT_WAIT_FAILED for no handles,
// too many, or a null one among them (on Linux also for a thread or the claim).
int PlatWaitAny(const PlatHandle* handles, int count, uint32_t timeoutMs);

// A fixed set of handles waited on again and again (a reader's completion and its stop
// events). On Linux it is one kernel wait set made once, so that a wait costs the same however
// many handles it holds. Waits answer as PlatWaitAny does. The handles must stay open while
// the set exists. Null when it cannot be made (then PlatWaitAny serves).
// Thread: any; the set's owner destroys it once no wait on it is under way. Blocks: only the
// wait, up to timeoutMs. Last error: 87 for bad handles or a null set, 8 without memory.
// Linux, hidraw: a wait without a time-out on a set of a read's completion (first) and
// manual-reset events blocks in the read itself, one system call per report, where io_uring
// may be used (the waiting thread makes a small ring of its own, again when another thread
// waits next); setting one of the events, or cancelling the read from another thread, ends it
// at once. Where io_uring is refused, or the library was built without liburing, it waits on
// the node and then reads. Either way it answers as above, a report already waiting before a
// set event, and the report is PlatFinishTransfer's to take.
typedef struct PlatWaitSetRecord* PlatWaitSet;
PlatWaitSet PlatCreateWaitSet(const PlatHandle* handles, int count);
int PlatWaitSetWait(PlatWaitSet set, uint32_t timeoutMs);
// Whether one of the set's events from index `first` on is set now, as PlatEventIsSet of each
// would answer (a reader's stop events after each report). On Linux it asks no system call and
// no handle look-up.
// Thread: any. Blocks: no. Last error: 87 for a null set (then false).
bool PlatWaitSetAnySet(PlatWaitSet set, int first);
void PlatDestroyWaitSet(PlatWaitSet set);  // null: nothing

// ---- Threads ----------------------------------------------------------------------------
// Thread: any. Blocks: no, unless said. Last error: 87 for a null handle or procedure.
typedef int (*PlatThreadProc)(void* argument);
// stackSize 0 = default. suspended: the thread does not run until PlatResumeThread; closing
// its handle first abandons it (see PlatCloseHandle). Last error on failure: 87, 8 without
// memory, or the system's.
PlatHandle PlatCreateThread(PlatThreadProc proc, void* argument, size_t stackSize, bool suspended);
// True for a thread that runs already as well.
bool PlatResumeThread(PlatHandle thread);
bool PlatThreadHasEnded(PlatHandle thread);
// Waits for the thread to end, at most timeoutMs; true when it has ended. Not from the thread
// itself. Blocks: up to timeoutMs (on Windows, at most 50 ms while the loader detaches the
// library, as an ending thread cannot finish then).
bool PlatJoinThread(PlatHandle thread, uint32_t timeoutMs);
// The calling thread's own last error, which every call here speaks of.
uint32_t PlatGetLastError();
void PlatSetLastError(uint32_t code);

// ---- Named single-instance claim --------------------------------------------------------
// Creates the process-wide named claim. Returns null on failure. *alreadyExisted is set when
// another holder (this or another process) already has it; the returned handle must then be
// closed. The claim goes away when its handle is closed or the process ends, even by a crash.
// Thread: any. Blocks: no. Last error: PLAT_ERROR_ALREADY_EXISTS when held elsewhere, else 0;
// on failure the system's (Linux: 5 when the claim's file cannot be had).
PlatHandle PlatCreateNamedMutex(const char* name, bool* alreadyExisted);

// ---- Environment and files --------------------------------------------------------------
// Thread: any. Blocks: no (the open never waits, see below). Last error: system.
// Copies the variable's value; false when absent or when it does not fit.
bool PlatGetEnvironment(const char* name, char* buffer, size_t capacity);
// Opens an existing regular file to read raw bytes ("rb"), never waiting in the open: a FIFO,
// a device or a folder under that path is refused, as is a missing file. Null when refused;
// the caller closes the file with fclose.
std::FILE* PlatOpenRegularFile(const char* path);
// The full path of the file `fileName` in the directory of the process's executable.
// false when the directory cannot be found or the path does not fit.
bool PlatPathBesideExecutable(const char* fileName, char* buffer, size_t capacity);

// ---- Windows and the message pump -------------------------------------------------------
// A hidden window belongs to the thread that made it: that thread's message pump runs its
// procedure (timers included), and only that thread destroys it. Blocks: no. Last error:
// system.
typedef intptr_t (*PlatWindowProc)(PlatWindow window, uint32_t message, uintptr_t wParam,
                                   intptr_t lParam);
// A hidden top-level window owned by the calling thread, with its own class name.
// WM_CREATE reaches proc before this returns. Null on failure.
PlatWindow PlatCreateHiddenWindow(const char* className, PlatWindowProc proc);
// Destroys the window (and its timers) and unregisters its class. Must run on the owner thread.
void PlatDestroyHiddenWindow(PlatWindow window, const char* className);
// True when the calling thread owns the window.
bool PlatIsWindowOwner(PlatWindow window);
void PlatSetTimer(PlatWindow window, uintptr_t id, uint32_t milliseconds);
void PlatKillTimer(PlatWindow window, uintptr_t id);
intptr_t PlatDefWindowProc(PlatWindow window, uint32_t message, uintptr_t wParam, intptr_t lParam);

// ---- HID devices ------------------------------------------------------------------------
// Enumeration and handles: Thread: any. Blocks: no. Last error: 87 for a null handle to the
// attribute calls, otherwise system.
typedef void* PlatDevice;                  // an open device handle
typedef struct PlatTransfer PlatTransfer;  // one outstanding transfer on a device handle

// Every present HID interface from one enumeration, in a stable order: *paths gets *count
// entries, each a path or null where the interface's path could not be read. Free with
// PlatFreePathList, or take an entry out of the list (leaving null) and free it with
// PlatFreePath. With no interface at all, true with *count 0. False, with nothing to free, for
// a missing argument or when the list cannot be built (no memory): what is present is then
// unknown.
bool PlatHidInterfacePaths(char*** paths, int* count);
void PlatFreePathList(char** paths, int count);
void PlatFreePath(char* path);
// Opens a device path for overlapped transfers. forWriting: read+write, else read only.
PlatDevice PlatHidOpen(const char* path, bool forWriting);
void PlatHidClose(PlatDevice device);
bool PlatHidAttributes(PlatDevice device, uint16_t* vendorId, uint16_t* productId);
// The usage page of the top-level collection; false when the capabilities cannot be read.
bool PlatHidUsagePage(PlatDevice device, uint16_t* usagePage);
// True when the device under an open handle has been unplugged (the handle stays open and
// every transfer on it fails); false while it is there, or when that cannot be told.
bool PlatHidGone(PlatDevice device);

// A transfer record belongs to one device handle and carries one completion event. It mirrors
// an OVERLAPPED with its event: at most one transfer is outstanding per record. One thread at
// a time starts and finishes a record's transfers; cancelling may come from any thread.
// Null without memory (last error 8 on Windows) or descriptors.
PlatTransfer* PlatCreateTransfer();
// Only when no transfer is outstanding (Windows cancels and drains one left all the same).
void PlatDestroyTransfer(PlatTransfer* transfer);
// The waitable handle of the record, for PlatWaitAny beside stop events.
PlatHandle PlatTransferEvent(PlatTransfer* transfer);

enum : int {
    PLAT_IO_DONE = 0,     // completed at once; *count holds the bytes moved
    PLAT_IO_PENDING = 1,  // outstanding; wait on PlatTransferEvent, then PlatFinishTransfer
    PLAT_IO_ERROR = 2,    // failed at once; PlatGetLastError holds the code
};
// Byte 0 is the report ID on every platform, as on Windows. Blocks: no. Last error: 87 for a
// missing device, record or buffer, or a record with a transfer outstanding; otherwise the
// failure's code with PLAT_IO_ERROR.
int PlatStartRead(PlatDevice device, PlatTransfer* transfer, unsigned char* buffer, uint32_t length,
                  uint32_t* count);
int PlatStartWrite(PlatDevice device, PlatTransfer* transfer, const unsigned char* data,
                   uint32_t length, uint32_t* count);
// Fetches the result of a transfer. Blocks: until the transfer completes. False on failure,
// with the code as the thread's last error: PLAT_ERROR_DEVICE_NOT_CONNECTED when the device has
// gone, PLAT_ERROR_OPERATION_ABORTED when cancelled, 87 when the record is missing.
bool PlatFinishTransfer(PlatDevice device, PlatTransfer* transfer, uint32_t* count);
// Cancels the record's outstanding transfer, whichever thread started it, and waits until the
// system no longer touches its buffer; other transfers on the device go on. Its finish then
// fails with PLAT_ERROR_OPERATION_ABORTED (or gives what had already arrived). A null record
// cancels nothing. On hidraw it also ends a wait set's blocking read of the record
// on another thread (see PlatWaitSetWait).
// Thread: any. Blocks: until the buffer is free. Last error: kept.
void PlatCancelTransfers(PlatDevice device, PlatTransfer* transfer);

// ---- Loader notices ---------------------------------------------------------------------
// The system's loader tells the module when it is loaded and unloaded (DllMain on Windows, the
// shared library's constructor and destructor on Linux). The backend hands each notice to the
// function the library registered, so that no backend calls up into the core; without one,
// nothing happens. The library registers from a constructor that runs before any notice can
// come. At process exit on Windows, with every other thread already gone, the backend writes
// the unload line itself and hands nothing on. Thread: any. Blocks: no. Last error: kept.
typedef void (*PlatLoaderNotice)(bool loading);
void PlatSetLoaderNotice(PlatLoaderNotice notice);

// ---- Slot store -------------------------------------------------------------------------
// The per-user volatile store of slot numbers by device path (the registry key
// HKEY_CURRENT_USER\Software\Kivora on Windows). Open creates it when missing. On Linux it
// also holds the store against every other thread and process until Close, and so blocks
// while another holds it; the Windows key excludes no one. Null when it cannot be opened.
// Thread: any; the holder makes the other calls and closes it. Last error: system.
typedef void* PlatSlotStore;
enum : uint32_t { PLAT_REG_DWORD = 4 };
PlatSlotStore PlatOpenSlotStore();
// Value number `index`: true with its name, type and data; false when there is none at this
// index or the name or data does not fit its buffer.
bool PlatSlotStoreEnum(PlatSlotStore store, int index, char* name, size_t nameCapacity,
                       uint32_t* type, unsigned char* data, size_t* dataLength);
bool PlatSlotStoreSetDword(PlatSlotStore store, const char* name, uint32_t value);
void PlatCloseSlotStore(PlatSlotStore store);

#endif  // LINEBOX_PLATFORM_PLATFORM_H
