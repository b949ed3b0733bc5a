/* SPDX-License-Identifier: MIT */
/* linebox on Linux: the message pump that stands in for the window manager.
 *
 * On Windows the library talks to the host through window messages. On Linux the host makes
 * its windows here and pumps their messages with these calls:
 *
 *   - The thread that calls InitQKUsb owns the library's hidden watch window and must pump
 *     (LbGetMessage + LbDispatchMessage) while the library runs; its device detections and
 *     timers run there.
 *   - Events reach the host window as LINEBOX_EVENT_MESSAGE (0x070B), wParam the event code,
 *     lParam its value, as on Windows.
 *
 * Each window belongs to the thread that created it; messages posted to it, from any thread,
 * wait in that thread's queue. A handle stays safe to pass after its window is destroyed:
 * LbIsWindow then answers 0 and posts to it are dropped.
 */
#ifndef LINEBOX_POSIX_H
#define LINEBOX_POSIX_H

#include <stdint.h>

#include "linebox.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Message numbers the pump itself produces or hosts commonly use (Windows numbering). */
#define LB_WM_CREATE 0x0001  /* sent during LbCreateWindow; lParam: the context */
#define LB_WM_DESTROY 0x0002 /* sent during LbDestroyWindow */
#define LB_WM_QUIT 0x0012    /* what LbPostQuitMessage leaves; wParam: the exit code */
#define LB_WM_TIMER 0x0113
#define LB_WM_DEVICECHANGE 0x0219
#define LB_WM_USER 0x0400 /* first number free for the host's own messages */

#define LB_INFINITE 0xFFFFFFFFu /* a wait without end */

typedef struct LbMessage {
    LbWindow window; /* null for LB_WM_QUIT */
    uint32_t message;
    uintptr_t wParam;
    intptr_t lParam;
} LbMessage;

/* A window procedure. Its result is what LbDispatchMessage returns. */
typedef intptr_t(LINEBOX_CALL* LbWindowProc)(LbWindow window, uint32_t message, uintptr_t wParam,
                                             intptr_t lParam);

/* Makes a window owned by the calling thread. proc may be null (messages are then only
 * fetched, never handled). proc receives LB_WM_CREATE before this returns; a result of -1
 * refuses the window. Null when no window can be made. */
LINEBOX_API LbWindow LINEBOX_CALL LbCreateWindow(LbWindowProc proc, void* context);
/* Destroys a window of the calling thread: proc receives LB_WM_DESTROY, then the window's
 * queued messages and timers go. 1 on success, 0 for a stale handle or another thread's. */
LINEBOX_API int LINEBOX_CALL LbDestroyWindow(LbWindow window);
/* 1 while the handle names a live window. */
LINEBOX_API int LINEBOX_CALL LbIsWindow(LbWindow window);
/* The context given to LbCreateWindow; null for a stale handle. */
LINEBOX_API void* LINEBOX_CALL LbWindowContext(LbWindow window);

/* Queues a message for the window's thread; never waits. 1 when queued, 0 when the window
 * does not exist or its queue is full. Safe from any thread. */
LINEBOX_API int LINEBOX_CALL LbPostMessage(LbWindow window, uint32_t message, uintptr_t wParam,
                                           intptr_t lParam);
/* Asks the calling thread's pump to stop: LbGetMessage answers 0 once the messages already
 * queued have been fetched. */
LINEBOX_API void LINEBOX_CALL LbPostQuitMessage(int exitCode);

/* Waits for the next message of the calling thread's windows: posted messages in order, then
 * the quit request, then due timers (LB_WM_TIMER, wParam the timer id). 1 with a message,
 * 0 with LB_WM_QUIT, -1 when out is null. Sleeps without using the processor. */
LINEBOX_API int LINEBOX_CALL LbGetMessage(LbMessage* out);
/* As LbGetMessage without waiting: 1 with a message (which may be LB_WM_QUIT), 0 when there
 * is none. */
LINEBOX_API int LINEBOX_CALL LbPeekMessage(LbMessage* out);
/* Waits until LbPeekMessage would find something (a posted message, the quit request or a
 * due timer), at most timeoutMs (LB_INFINITE: no limit). Takes nothing out. 1 when there is
 * something, 0 when the time ran out. For hosts that pump for a while, then do other work. */
LINEBOX_API int LINEBOX_CALL LbWaitMessage(uint32_t timeoutMs);
/* Calls the procedure of the message's window on the calling thread, which must own it.
 * Returns the procedure's result, or 0 when there is nothing to call. */
LINEBOX_API intptr_t LINEBOX_CALL LbDispatchMessage(const LbMessage* message);

/* Why the process's last InitQKUsb or TestInitQKUsb returned what it did: an LbStartError
 * of linebox.h (LB_START_OK after a start that returned 1), what Windows hosts read with
 * GetLastError. Any thread; EndQKUsb leaves it. */
LINEBOX_API uint32_t LINEBOX_CALL LbLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* LINEBOX_POSIX_H */
