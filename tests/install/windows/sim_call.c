/* The Windows example host (examples/windows/host.c) playing one incoming call: it is linked
 * against linebox.dll's import library as any host, and runs with linebox-sim.dll in the place
 * of linebox.dll. A thread plugs a simulated box through the DLL's LbSim calls and feeds it a
 * caller-ID frame; a message hook closes the host window once the call's event has been taken
 * off the queue, so that the host prints the number and then ends. */
#define main HostMain
#include "host.c"
#undef main

#include "linebox_sim.h"

typedef int(LINEBOX_CALL* PlugBoxCall)(int model);
typedef int(LINEBOX_CALL* WaitCall)(int id, int timeoutMs);
typedef int(LINEBOX_CALL* FeedBytesCall)(int id, const unsigned char* bytes, int length,
                                         uint32_t flags);

static HHOOK g_hook;

/* Called for every message the host's loop takes: after the incoming-call event, close. */
static LRESULT CALLBACK AfterCall(int code, WPARAM wParam, LPARAM lParam) {
    const MSG* m = (const MSG*)lParam;
    if (code == HC_ACTION && wParam == PM_REMOVE && m->message == LINEBOX_EVENT_MESSAGE &&
        m->wParam == LB_EVT_INCOMING_CALL) {
        PostMessageA(m->hwnd, WM_CLOSE, 0, 0);
    }
    return CallNextHookEx(g_hook, code, wParam, lParam);
}

static DWORD WINAPI PlayCall(LPVOID unused) {
    (void)unused;
    HMODULE library = GetModuleHandleA("linebox.dll");
    PlugBoxCall plugBox = (PlugBoxCall)(void*)GetProcAddress(library, "LbSimPlugBox");
    WaitCall waitReading = (WaitCall)(void*)GetProcAddress(library, "LbSimWaitReading");
    FeedBytesCall feedBytes = (FeedBytesCall)(void*)GetProcAddress(library, "LbSimFeedBytes");
    if (plugBox == NULL || waitReading == NULL || feedBytes == NULL) {
        printf("linebox.dll is not the simulated-box build\n");
        ExitProcess(2);
    }
    int box = plugBox(1);
    if (box <= 0 || waitReading(box, 10000) != 1) {
        printf("the simulated box was not opened\n");
        ExitProcess(3);
    }
    /* Caller-ID frame: date stamp 12-24 21:30, number 13800555. */
    static const unsigned char call[] = {0xFF, 0x0B, 0xD1, 0x00, 0x16, 12,  24,
                                         21,   30,   0x13, 0x80, 0x05, 0x55};
    feedBytes(box, call, (int)sizeof call, 0);
    return 0;
}

int main(void) {
    g_hook = SetWindowsHookExA(WH_GETMESSAGE, AfterCall, NULL, GetCurrentThreadId());
    HANDLE player = CreateThread(NULL, 0, PlayCall, NULL, 0, NULL);
    if (g_hook == NULL || player == NULL) {
        printf("no hook or thread\n");
        return 4;
    }
    int result = HostMain();
    WaitForSingleObject(player, 10000);
    CloseHandle(player);
    UnhookWindowsHookEx(g_hook);
    return result;
}
