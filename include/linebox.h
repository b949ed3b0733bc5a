/* SPDX-License-Identifier: MIT */
/* linebox: host-side driver library for the USB telephone-line box.
 *
 * This header is what a host application includes, from C or C++. It is the reference for
 * every call: arguments, buffer sizes, results, threads, blocking and the events each call
 * leads to.
 *
 * Words, each for one thing only
 * ------------------------------
 *   box            one telephone-line box, one USB device.
 *   model          the kind of a box, 1..4 (GetDeviceId); each model has its own reports and
 *                  pacing.
 *   keypad key     a key on a box's keypad; event 12 gives its key number 0..40, found from the
 *                  box's key code in the key codes of the ID table (g_GetID).
 *   DTMF symbol    a tone symbol heard on the line or sent by the parallel set: the digits, '*',
 *                  '#' and the box's codes 12..14 (events 16 and 34, LbDtmfValue).
 *   registry key   the per-user store that keeps each device path's slot number (Windows:
 *                  HKEY_CURRENT_USER\Software\Kivora; Linux: a file standing in for it).
 *   slot           the number 1..128 an open box gets, kept with its device path while the host
 *                  runs (events 1 and 2).
 *   device index   the argument of the calls that name a box: a slot, or 0, -2 or -3 (below).
 *   device record  the library's own record of an open box; the host sees only its decode
 *                  buffer (LbDecodeBuffer, GetDecodeBuff).
 *
 * Names: every call below is exported with exactly this undecorated name, and the trace lines
 * the library writes are fixed texts. Both are what hosts link against and filter on, so they
 * keep their spelling, odd ones included (CreateQunue, FindUsbDvice, UsbPnpDector,
 * LoadCvrtTble, "Usb drvier", "unkown??"). On 32-bit Windows the calls and the callbacks a host
 * passes in use the __stdcall convention (LINEBOX_CALL).
 *
 * How a host runs the library
 * ---------------------------
 *   1. Make a window on a thread that will pump its messages (on Linux with LbCreateWindow of
 *      linebox_posix.h; on Windows any HWND) and call InitQKUsb(0, window) on that thread.
 *   2. Pump messages on that thread for as long as the library runs: the library's hidden
 *      device watch window lives there, so device detection, events 1 and 2 and the decoding
 *      for model-3 boxes run inside the host's dispatch.
 *   3. Events arrive at the window as message LINEBOX_EVENT_MESSAGE (0x070B): wParam is the
 *      event code (LbEventCode), lParam its value. Events are posted, never sent: the library
 *      never waits for the host. For events 14, 24, 25, 26, 35 and 36 the value is the length
 *      of a text that ReadCallId copies out (layout below).
 *   4. Drive the box with SendCmd (LbCommandIndex), from any thread.
 *   5. EndQKUsb on the same thread stops everything; the library can then be started again.
 *
 * Boxes are found about 200 ms after InitQKUsb and whenever one is plugged in; each open box
 * gets a slot number 1..128 that stays with its device path while the host runs (event 1
 * gives it, event 2 takes it back).
 *
 * One box at a time: events do not say which box sent them, and the calls that read or write
 * a box without an index (SendCmd, ReadCallId, ReadCIDName, ReadStatus, GetDeviceId) use the
 * first open box. A host with several boxes reads each box's last text from its decode buffer
 * by slot: GetDecodeBuff(slot)->numberText, numberLength bytes (see LbDecodeBuffer), and
 * writes to a chosen box with WriteUSBDev(slot, frame, length, 0).
 *
 * Device index: the calls that take an index accept 1..128 for the box of that slot number,
 * and 0, -2 or -3 for the first open box (the library itself uses -3). WriteUSBDev with -2
 * writes to every open box: the first one, then each other in slot order, and returns what
 * the write to the first one returned. Anything else, or a slot without a box, names no box:
 * such calls return -1, 0 or null as each says below.
 */
#ifndef LINEBOX_H
#define LINEBOX_H

#include <stdint.h>

/* The library's version. Hosts built against one major version run with any later library of
 * the same major version (liblinebox.so.1 on Linux). */
#define LINEBOX_VERSION_MAJOR 1
#define LINEBOX_VERSION_MINOR 0
#define LINEBOX_VERSION_PATCH 0
#define LINEBOX_VERSION "1.0.0"

#ifdef __cplusplus
#include <iosfwd> /* std::iostream, for StartRecord */
#endif

/* Calling convention of every export and of every callback a host passes in. */
#if defined(_WIN32) && !defined(_WIN64)
#define LINEBOX_CALL __stdcall
#else
#define LINEBOX_CALL
#endif

/* Symbol visibility: on Windows the names come from the module definition file. */
#if defined(LINEBOX_BUILDING) && !defined(_WIN32)
#define LINEBOX_API __attribute__((visibility("default")))
#else
#define LINEBOX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A window handle: HWND on Windows, a host window of the message pump on Linux. */
typedef void* LbWindow;
/* An opaque handle of the library (the transport handle). */
typedef void* LbHandle;

/* The one message the library posts to the host window. */
#define LINEBOX_EVENT_MESSAGE 0x070B

/* Event codes, the wParam of LINEBOX_EVENT_MESSAGE, with the meaning of lParam. Codes not
 * marked "posted" have a name but never arrive. Events of one thread arrive in the order
 * posted, so the events of one box reach the host in the order the box sent them; between
 * boxes there is no order.
 * Audio events (51..55) come from other threads and may overtake each other (52 before 51). */
enum LbEventCode {
    LB_EVT_RESERVED = 0,              /* never posted */
    LB_EVT_DEVICE_INSERTED = 1,       /* posted: a box was opened; lParam: its slot number 1..128 */
    LB_EVT_DEVICE_REMOVED = 2,        /* posted: a box went; lParam: the slot it held, or 0 */
    LB_EVT_PC_OFFHOOK = 3,            /* never posted */
    LB_EVT_PC_ONHOOK = 4,             /* never posted */
    LB_EVT_HANDSET_OFFHOOK = 5,       /* posted; lParam 0 */
    LB_EVT_HANDSET_ONHOOK = 6,        /* posted; lParam 0 */
    LB_EVT_HANDSFREE_OFFHOOK = 7,     /* posted; lParam 0 */
    LB_EVT_HANDSFREE_ONHOOK = 8,      /* posted; lParam 0 */
    LB_EVT_PARALLEL_OFFHOOK = 9,      /* posted: a telephone in parallel on the line; lParam 0 */
    LB_EVT_PARALLEL_ONHOOK = 10,      /* posted; lParam 0 */
    LB_EVT_RINGING = 11,              /* posted once per ring; lParam 0 */
    LB_EVT_KEY = 12,                  /* posted: a keypad key; lParam: key number 0..40, or 255
                                         for a key code the ID table's key codes do not hold */
    LB_EVT_STATUS_QUERY = 13,         /* posted: the answer to a status query; lParam 0, 1, 2 or 3,
                                         or 255 for any other answer */
    LB_EVT_INCOMING_CALL = 14,        /* posted: caller ID; lParam: text length; text: ReadCallId */
    LB_EVT_DIAL_COMPLETE = 15,        /* posted: the box has dialled; lParam 0 */
    LB_EVT_OFFHOOK_DTMF = 16,         /* posted: a DTMF digit heard off-hook; lParam: LbDtmfValue */
    LB_EVT_PLAY_START = 17,           /* never posted; playback reports with 51..53 */
    LB_EVT_PLAY_COMPLETE = 18,        /* never posted */
    LB_EVT_PLAY_ENDED = 19,           /* never posted */
    LB_EVT_RECORD_START = 20,         /* never posted; recording reports with 54 and 55 */
    LB_EVT_RECORD_STOP = 21,          /* never posted */
    LB_EVT_BUSY_TONE = 22,            /* posted: busy tone from the far end; lParam 0 */
    LB_EVT_AUDIO_READY = 23,          /* never posted */
    LB_EVT_MISSED_CALL_UPLOAD = 24,   /* posted: a stored missed call; lParam: text length */
    LB_EVT_ANSWERED_CALL_UPLOAD = 25, /* posted: a stored answered call; lParam: text length */
    LB_EVT_DIALLED_NUMBER_UPLOAD = 26, /* posted: a stored dialled number; lParam: length */
    LB_EVT_UPLOAD_COMPLETE = 27,       /* posted: the box has sent all its records; lParam 0 */
    LB_EVT_VERSION = 28,               /* posted; lParam: the version byte 0..255 */
    LB_EVT_CID_RESTART = 29,           /* posted: the caller-ID controller restarted; lParam 0 */
    LB_EVT_REDIAL_UPLOAD = 30,         /* posted; lParam: the box's byte 0..255 */
    LB_EVT_BATTERY_LOW = 31,           /* posted; lParam 0 */
    LB_EVT_NETPHONE_OFFHOOK = 32,      /* posted; lParam 0 */
    LB_EVT_NETPHONE_ONHOOK = 33,       /* posted; lParam 0 */
    LB_EVT_PARALLEL_DIALLING = 34,     /* posted: the parallel set dials; lParam: LbDtmfValue */
    LB_EVT_MANUFACTURER_CODE = 35,     /* posted; lParam: text length; text: ReadCallId */
    LB_EVT_SERIAL_NUMBER = 36,         /* posted; lParam: text length; text: ReadCallId */
    LB_EVT_HARDWARE_TYPE = 37,         /* posted; lParam: hardware type 1..5, or 0 unlisted */
    LB_EVT_VOLUME_CHANGE = 38,         /* posted; lParam: the box's byte 0..255 */
    LB_EVT_VERIFY_SETTING = 39,        /* posted; lParam: the box's byte 0..255 */
    LB_EVT_VERIFY_RESULT = 40,  /* posted; lParam: address of the 5-byte verification block, one
                                   block in the library for the whole process, rewritten by the
                                   next verification frame of any box; always followed by 255 */
    LB_EVT_PLAY_STARTED = 51,   /* posted by StartPlay; lParam: bytes to play */
    LB_EVT_PLAY_DONE = 52,      /* posted: every chunk handed over; lParam: bytes written */
    LB_EVT_PLAY_STOPPED = 53,   /* posted: playback stopped early; lParam: bytes written */
    LB_EVT_RECORD_STARTED = 54, /* posted by StartRecord; lParam 0 */
    LB_EVT_RECORD_STOPPED = 55, /* posted: recording ended; lParam: bytes recorded */
    LB_EVT_UNKNOWN = 255        /* posted: a frame no rule recognises; lParam 0 */
};

/* Values of events 16 and 34 (lParam): the digits 0..9 as themselves, the box's symbol codes
 * 10..14 as the values below, anything else as 255. */
enum LbDtmfValue {
    LB_DTMF_STAR = 41,    /* '*', the box's code 10 */
    LB_DTMF_HASH = 42,    /* '#', the box's code 11 */
    LB_DTMF_CODE_13 = 44, /* the box's symbol code 13 */
    LB_DTMF_CODE_14 = 45, /* the box's symbol code 14 */
    LB_DTMF_CODE_12 = 46, /* the box's symbol code 12 */
    LB_DTMF_NONE = 255    /* any other code (15..255) */
};

/* Texts of events 14, 24, 25, 26, 35 and 36
 * ------------------------------------------
 * The event's lParam is the text's length n (0..128); ReadCallId copies the n bytes, ASCII,
 * with no terminating zero. Value 0 means an empty text.
 *
 *   14, 24, 25 (caller ID, missed and answered calls):
 *       "MMDDHHMM" then the number's digits 0-9: the box's date stamp (month, day, hour,
 *       minute, two digits each) followed by the number, e.g. "1225143013800555" is
 *       25 December 14:30, number 13800555. A call without a number gives the local time
 *       "MMDDHHMM" and one letter of the box's letter list (by default P, O or E): 9
 *       characters. The text is at least 8 characters when it is not empty.
 *   26 (dialled number): "MMDDHHMM" then the digits, which may include * # P B C.
 *   35, 36 (manufacturer code, serial number): digits 0-9 and letters A-E; "NULL" (4) when
 *       the box sent none.
 *
 * The text read in the handler of an event is that event's text. It stays the box's last text
 * until its next text-bearing event replaces it, so a host that reads later may find a later
 * event's text: read it in the handler. This holds however many records the box sends while
 * the host handles one, and for events handled after their box went or after EndQKUsb.
 *
 * Events waiting for the host
 * ---------------------------
 * The library hands a box's events to the host window a few at a time (a text event only once
 * the host has handled the box's previous one), so a host that does not pump for a while (a
 * modal dialog, a slow database write, a debugger) loses nothing and finds its queue holding
 * few of the library's messages; one box's burst does not hold other boxes' events back. The
 * rest waits in the library: up to 2 MiB of events per box (over 65,000 uploads; a box at its
 * fastest sends about 600 a second) plus, for a model-3 box, 512 KiB of received bytes, and
 * 16 MiB for all boxes together. Past that, further events (or bytes) are dropped and the
 * trace says so: "---- events held for the host past %u KiB: dropping" when it starts and
 * "---- %u events dropped while the host did not take them" (or "... received bytes ...")
 * once the host takes them again. */
#define LB_TEXT_CAPACITY 128        /* bytes a ReadCallId buffer must hold */
#define LB_TEXT_DATE_STAMP_LENGTH 8 /* "MMDDHHMM" at the start of the texts of 14, 24, 25, 26 */

/* Small helpers defined in this header, for C89, C99 and C++ hosts alike; nothing is exported. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define LINEBOX_INLINE static inline
#elif defined(__GNUC__) || defined(_MSC_VER)
#define LINEBOX_INLINE static __inline
#else
#define LINEBOX_INLINE static
#endif

/* What an event carries, for hosts, tools and bindings alike: whether its value is the length
 * of a text that ReadCallId copies out, whether that text starts with the date stamp, and a
 * short English gloss of each code that is posted or named (null for any other code). */
LINEBOX_INLINE int LbEventCarriesText(int code) {
    return code == LB_EVT_INCOMING_CALL || code == LB_EVT_MISSED_CALL_UPLOAD ||
           code == LB_EVT_ANSWERED_CALL_UPLOAD || code == LB_EVT_DIALLED_NUMBER_UPLOAD ||
           code == LB_EVT_MANUFACTURER_CODE || code == LB_EVT_SERIAL_NUMBER;
}
LINEBOX_INLINE int LbEventHasDateStamp(int code) {
    return code == LB_EVT_INCOMING_CALL || code == LB_EVT_MISSED_CALL_UPLOAD ||
           code == LB_EVT_ANSWERED_CALL_UPLOAD || code == LB_EVT_DIALLED_NUMBER_UPLOAD;
}
LINEBOX_INLINE const char* LbEventGloss(int code) {
    switch (code) {
        case LB_EVT_RESERVED:
            return "reserved message word";
        case LB_EVT_DEVICE_INSERTED:
            return "USB device inserted";
        case LB_EVT_DEVICE_REMOVED:
            return "USB device removed";
        case LB_EVT_PC_OFFHOOK:
            return "PC off-hook";
        case LB_EVT_PC_ONHOOK:
            return "PC on-hook";
        case LB_EVT_HANDSET_OFFHOOK:
            return "handset off-hook";
        case LB_EVT_HANDSET_ONHOOK:
            return "handset on-hook";
        case LB_EVT_HANDSFREE_OFFHOOK:
            return "hands-free off-hook";
        case LB_EVT_HANDSFREE_ONHOOK:
            return "hands-free on-hook";
        case LB_EVT_PARALLEL_OFFHOOK:
            return "parallel set off-hook";
        case LB_EVT_PARALLEL_ONHOOK:
            return "parallel set on-hook";
        case LB_EVT_RINGING:
            return "ringing";
        case LB_EVT_KEY:
            return "telephone key";
        case LB_EVT_STATUS_QUERY:
            return "telephone status query";
        case LB_EVT_INCOMING_CALL:
            return "incoming call";
        case LB_EVT_DIAL_COMPLETE:
            return "dialling complete";
        case LB_EVT_OFFHOOK_DTMF:
            return "off-hook DTMF";
        case LB_EVT_PLAY_START:
            return "playback start";
        case LB_EVT_PLAY_COMPLETE:
            return "playback complete";
        case LB_EVT_PLAY_ENDED:
            return "playback ended";
        case LB_EVT_RECORD_START:
            return "recording start";
        case LB_EVT_RECORD_STOP:
            return "recording stop";
        case LB_EVT_BUSY_TONE:
            return "busy tone from the far end";
        case LB_EVT_AUDIO_READY:
            return "audio channel ready";
        case LB_EVT_MISSED_CALL_UPLOAD:
            return "missed call upload";
        case LB_EVT_ANSWERED_CALL_UPLOAD:
            return "answered call upload";
        case LB_EVT_DIALLED_NUMBER_UPLOAD:
            return "dialled number upload";
        case LB_EVT_UPLOAD_COMPLETE:
            return "record upload complete";
        case LB_EVT_VERSION:
            return "version number";
        case LB_EVT_CID_RESTART:
            return "caller-ID controller restarted";
        case LB_EVT_REDIAL_UPLOAD:
            return "redial number upload";
        case LB_EVT_BATTERY_LOW:
            return "battery low";
        case LB_EVT_NETPHONE_OFFHOOK:
            return "network phone off-hook";
        case LB_EVT_NETPHONE_ONHOOK:
            return "network phone on-hook";
        case LB_EVT_PARALLEL_DIALLING:
            return "parallel set dialling";
        case LB_EVT_MANUFACTURER_CODE:
            return "manufacturer code information";
        case LB_EVT_SERIAL_NUMBER:
            return "serial number information";
        case LB_EVT_HARDWARE_TYPE:
            return "hardware type information";
        case LB_EVT_VOLUME_CHANGE:
            return "volume change";
        case LB_EVT_VERIFY_SETTING:
            return "verification setting";
        case LB_EVT_VERIFY_RESULT:
            return "verification result";
        case LB_EVT_PLAY_STARTED:
            return "playback started";
        case LB_EVT_PLAY_DONE:
            return "playback finished";
        case LB_EVT_PLAY_STOPPED:
            return "playback stopped";
        case LB_EVT_RECORD_STARTED:
            return "recording started";
        case LB_EVT_RECORD_STOPPED:
            return "recording stopped";
        case LB_EVT_UNKNOWN:
            return "unknown frame";
        default:
            return 0;
    }
}

/* Command indexes, the first argument of SendCmd. SendCmd takes an index, looks up the box's
 * command byte and sends the frame FF, length, command byte, payload. The command bytes of the
 * 54 indexes (a factory settings file can change them; a byte of 0xFF disables its index):
 *
 *   index  0- 5: 61 62 63 64 65 66      index 30-35: 18 26 27 28 29 2A
 *   index  6-11: 67 68 69 6A 6B 6D      index 36-41: 2C 2D 2E 2F 19 1A
 *   index 12-17: 6E 21 11 12 01 02      index 42-47: 45 13 03 1B 1C 40
 *   index 18-23: 16 6C 22 60 6F 23      index 48-53: 41 42 43 44 4E 4F
 *   index 24-29: 24 25 14 15 16 17
 *
 * Indexes 18 and 28 send the same byte. Two kinds of index treat their payload specially: */
enum LbCommandIndex {
    /* Byte 0x11: the payload is a dial string, at most 48 characters are dialled, each turned
     * into the box's code: 0-9, '*', '#', 'P', 'B', 'C' (either case); any other character is
     * sent upper-cased as it is (',' as 0x2C). The dial time (SetDTMFDialTime) goes first. */
    LB_CMD_DIAL = 14,
    /* Bytes 0x15 and 0x17: the payload is a string of nibbles closed by an F nibble; when the
     * last byte does not end in F, the byte F0 is appended. */
    LB_CMD_NIBBLES_15 = 27,
    LB_CMD_NIBBLES_17 = 29,
    /* Indexes are 0..53; 54 and above are refused. */
    LB_CMD_COUNT = 54
};

/* The per-device receive and decode record, as GetDecodeBuff returns it. Its layout is fixed
 * (436 bytes). The host reads numberText/numberLength of a box by slot; the library writes the
 * record on the thread that decodes the box's bytes.
 *
 * When a direct read of numberText/numberLength is a whole text, never a mix of two records:
 *   - in the handler of a text event (14, 24, 25, 26, 35, 36) of that box, on the thread that
 *     called InitQKUsb with its window there: the library writes the box's next text only
 *     after that handler has returned;
 *   - anywhere else (another thread, or outside such a handler), read it under textSequence:
 *     load textSequence (acquire), copy numberLength and numberText, load textSequence again;
 *     the copy is whole when both loads gave the same even number, otherwise copy again.
 *     ReadCallId does this for the first box.
 * After its box has gone the record keeps the last text it had. */
#define LB_DECODE_BUFFER_SIZE 436
typedef struct LbDecodeBuffer {
    int32_t assembledLength; /* offset 0: bytes held in assembly, not yet a whole frame */
    uint8_t assembly[256];   /* offset 4 */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
    union {                    /* offset 260 */
        uint32_t textSequence; /* odd while the texts are being replaced */
        uint8_t reserved[4];   /* the word's earlier name, for hosts that name it */
    };
#else
    uint32_t textSequence; /* offset 260: odd while the texts are being replaced */
#endif
    uint8_t numberText[128];  /* offset 264: the box's last text (layout above) */
    int32_t numberLength;     /* offset 392: its length, 0..128 */
    uint8_t nameText[32];     /* offset 396: always empty */
    int32_t nameLength;       /* offset 428: always 0 */
    uint32_t lastReceiveTick; /* offset 432 */
} LbDecodeBuffer;

/* Byte queue handed out by CreateQunue. */
typedef struct ByteQueue ByteQueue;

/* A trace callback: bytes and a count. Its result is ignored. */
typedef int(LINEBOX_CALL* LbTraceCallback)(const unsigned char* bytes, int count);
/* The decoder entry InitUsbDev calls with a slot number when a box's bytes have arrived. */
typedef int(LINEBOX_CALL* LbReceiveCallback)(int slot);

/* ---- Library start and stop ------------------------------------------------------------ */

/* Starts the library with the host window that receives every event. reserved is not used.
 * Call it on the thread that owns hostWindow and will pump its messages (see above); never
 * from a callback running on a library thread. Returns at once, without waiting for boxes:
 * the first detection runs about 200 ms later, and each box found leads to event 1.
 *   1   started.
 *   0   refused: hostWindow is null or not a window, the call came from a library thread, or
 *       the library's watch window or stop event could not be made. The library is claimed
 *       all the same: call EndQKUsb before calling InitQKUsb again.
 *  -1   already claimed: this process has called InitQKUsb without EndQKUsb since, or another
 *       process runs the library (or the claim could not be made). Nothing changes.
 * The cause (LbStartError) is the thread's last error on Windows (GetLastError right after the
 * call) and LbLastError() of linebox_posix.h on Linux.
 * Only one process at a time can run the library; the claim goes with EndQKUsb or with the
 * process. The simulated library (linebox_sim.h) claims under a name of its own, so it runs
 * beside a host of the real library. Blocks: no. */
LINEBOX_API int LINEBOX_CALL InitQKUsb(int reserved, LbWindow hostWindow);
/* Why the last start returned what it did; the values are Windows error codes. */
enum LbStartError {
    LB_START_OK = 0,                 /* started (1) */
    LB_START_NO_RESOURCES = 8,       /* 0: the transport's stop event could not be made */
    LB_START_CLAIM_FAILED = 5,       /* -1: the claim could not be made (on Linux: no private
                                        runtime folder, $XDG_RUNTIME_DIR or /tmp/linebox-UID) */
    LB_START_CLAIMED = 183,          /* -1: another process runs the library */
    LB_START_ALREADY_STARTED = 1247, /* -1: this process runs it (InitQKUsb without EndQKUsb) */
    LB_START_NO_WINDOW = 1400,       /* 0: hostWindow is null or not a window */
    LB_START_NO_WATCH_WINDOW = 1407, /* 0: the library's hidden window could not be made (on
                                        Windows or Wine without a display driver) */
    LB_START_LIBRARY_THREAD = 1444   /* 0: called on a thread of the library (a callback) */
};
/* Identical to InitQKUsb, arguments, results, thread and cause included. */
LINEBOX_API int LINEBOX_CALL TestInitQKUsb(int reserved, LbWindow hostWindow);
/* Stops the library: ends the audio jobs (events 53 and 55 when they were running), closes
 * every box (no event 2 is posted) and releases the claim. Events the boxes sent before the
 * stop still reach the host window afterwards as its thread pumps, each text readable with
 * ReadCallId in its handler; the library's hidden window on the InitQKUsb thread stays until
 * then. Call it on the thread that called InitQKUsb. It blocks for at least 1.1 s when the
 * library was started; after a start that returned 0 (claimed, transport not open) for its
 * final pause of 1 s; called from another thread while the owner thread is not pumping, about
 * 1 s longer, as the owner's watch window is waited for. Safe at any time and repeatedly:
 * without a claim it returns at once. The library runs it itself when it is unloaded. */
LINEBOX_API void LINEBOX_CALL EndQKUsb(void);
/* The model 1..4 of the first open box, or 0 when none is open. Any thread; never blocks. */
LINEBOX_API int LINEBOX_CALL GetDeviceId(void);

/* ---- Traces and small queries ---------------------------------------------------------- */

/* Sets the two trace callbacks (null switches one off) and returns sendTrace. Any thread, also
 * before InitQKUsb; never blocks; they stay until the next call.
 *   receiveTrace(bytes, count): every block of bytes read from a box, before it is decoded.
 *       It runs on the thread that decodes that box: a reader thread of the library (models 1,
 *       2 and 4), or the InitQKUsb thread inside its dispatch (model 3). It must return soon
 *       and must not call EndQKUsb or InitQKUsb.
 *   sendTrace(frame, result): every command frame SendCmd wrote, with the write's result (the
 *       bytes written, or -1 without a box), on the thread that called SendCmd, before
 *       SendCmd returns. Here count is the write's result, not the frame length. */
LINEBOX_API LbTraceCallback LINEBOX_CALL SetTraceLogCallback(LbTraceCallback receiveTrace,
                                                             LbTraceCallback sendTrace);
/* The number of open boxes after the first (0 with one box or none). After InitQKUsb; any
 * thread; never blocks. */
LINEBOX_API int LINEBOX_CALL GetQKUsbDeviceStatus(void);
/* Does nothing; the result carries no meaning. Detection runs by itself. Any thread. */
LINEBOX_API int LINEBOX_CALL UsbPnpDector(void);

/* ---- Commands -------------------------------------------------------------------------- */

/* Sends command `index` (LbCommandIndex) with the first `length` bytes of data as payload to
 * the first open box. Any thread, after InitQKUsb; one command at a time per box. Blocks until
 * the frame's output reports are written: the box's pacing takes a few to a few tens of
 * milliseconds per report (a 48-digit dial string on a slow model takes up to a few seconds).
 * The payload fits a 256-byte frame: at most 252 bytes (dial strings are cut to 48).
 *   1   the box took the whole frame.
 *   0   anything else: index 54 or above, a disabled index, no box, a failed or short write.
 * The sendTrace callback hears of every frame written, whatever the result. Events follow
 * from the box, not from SendCmd (for the dial command: 15 when the box has dialled). */
LINEBOX_API int LINEBOX_CALL SendCmd(unsigned char index, unsigned char length,
                                     const unsigned char* data);
/* Sets the dial time, the first payload byte of every dial command: value clamped to 80..150
 * (default 100). Any thread, any time, also before InitQKUsb; never blocks. Always returns 80. */
LINEBOX_API int LINEBOX_CALL SetDTMFDialTime(int value);
/* Byte `position` (0..199) of the library's ID table: positions 0..31 are the ID bytes
 * 00 01 02 E1 ... EF, 32..72 the key codes (key number = position - 32), 73..199 the bytes
 * after them; -1 for a position below 0 or from 200 on. Any thread; never blocks. */
LINEBOX_API int LINEBOX_CALL g_GetID(int position);
/* In factory mode (environment SW_VER_PHONE_DEV=MANUFACTURER_WRITE), reads up to `length`
 * bytes of factory_setting.dat beside the host executable into buffer and returns how many;
 * 0 in any other mode, when the file cannot be opened, or for a null buffer. Changes nothing.
 * Any thread; blocks for the file read. */
LINEBOX_API int LINEBOX_CALL LoadCvrtTble(unsigned char* buffer, int length);

/* ---- Audio jobs ------------------------------------------------------------------------ *
 * The audio calls move bytes, in no format of their own: the box gives none, so rate, sample
 * size and coding are the host's to agree with its box. Playback hands the buffer in chunks of
 * 800 bytes to the transport's audio entry (USBReplay), recording writes what the entry
 * delivers (USBRecord) to the host's stream in blocks of up to 64 bytes. This library's entry
 * moves no data (USBReplay takes each chunk at once and reports 1 byte, USBRecord delivers
 * nothing): a playback runs through its chunks at once, a recording stays empty.
 * Each job runs on a thread of the library; the calls never wait for it, apart from StopPlay. */

/* Starts playing `length` bytes of buffer on a thread of the library, ending a playback that
 * runs. The library reverses the bit order of every byte in place and reads the buffer until
 * event 52 or 53: keep it alive until then. Posts 51, then 52 when all is handed over or 53
 * when stopped. 1 when started, 0 for a null buffer with a length or no thread. After
 * InitQKUsb; any thread; never blocks. */
LINEBOX_API int LINEBOX_CALL StartPlay(unsigned int length, unsigned char* buffer);
/* Stops a playback (event 53 when one was running; waits up to about 50 ms for it). 1. Any
 * thread. */
LINEBOX_API int LINEBOX_CALL StopPlay(void);
/* Starts recording into the host's stream (a C++ std::iostream*, written on a thread of the
 * library until event 55; keep it alive until then). Posts 54. 1 when started, 0 for a null
 * stream or no thread. C hosts pass a pointer they got from C++ code. After InitQKUsb; any
 * thread; never blocks. */
#ifdef __cplusplus
LINEBOX_API int LINEBOX_CALL StartRecord(std::iostream* stream);
#else
LINEBOX_API int LINEBOX_CALL StartRecord(void* stream);
#endif
/* Stops a recording (event 55 when one was running). 1. Any thread; never blocks. */
LINEBOX_API int LINEBOX_CALL StopRecord(void);

/* ---- Decoded texts and raw status bytes ------------------------------------------------ */

/* Copies the first open box's last text (layout above) into buffer, which must hold
 * LB_TEXT_CAPACITY (128) bytes, with no terminating zero; returns its length 0..128. 0 when no
 * box is open or buffer is null. Any thread; never blocks; always a text the box sent, never a
 * mix of two. Read it in the handler of the event to get that event's text. In the handler of
 * an event whose box has gone, or that arrives after EndQKUsb, it gives that event's text.
 * With several boxes, read GetDecodeBuff(slot) instead. */
LINEBOX_API int LINEBOX_CALL ReadCallId(unsigned char* buffer);
/* The caller's name: the boxes send none, so this copies nothing and returns 0. buffer: 32
 * bytes. Any thread; never blocks. */
LINEBOX_API int LINEBOX_CALL ReadCIDName(unsigned char* buffer);
/* Takes the raw bytes waiting in the first open box's receive queue (up to 512, undecoded;
 * they never reach the decoder) into buffer, which must hold 512 bytes; returns their count.
 * 0 when the low byte of flag is 0, buffer is null, no box is open or nothing is waiting; with
 * nothing waiting it returns after one poll step of 10-20 ms. Any thread. */
LINEBOX_API int LINEBOX_CALL ReadStatus(int flag, unsigned char* buffer);

/* ---- Transport ------------------------------------------------------------------------- *
 * The layer InitQKUsb starts and EndQKUsb stops. Hosts that use InitQKUsb need only
 * GetDecodeBuff, FindUsbDvice and FindNextUsbDvice from here (and WriteUSBDev to reach a box
 * by slot); the rest is for hosts that run the transport themselves. */

/* Opens the transport: a watch window on the calling thread, which must pump, and detection
 * about 200 ms later; callback(slot) runs when a box's bytes arrive (on its reader thread, or
 * on this thread for model 3). Events 1 and 2 go to hostWindow. decodeBufferSize: the bytes of
 * each box's decode record (LbDecodeBuffer), which GetDecodeBuff hands out; InitQKUsb passes
 * LB_DECODE_BUFFER_SIZE (436); a smaller size gets 436, a larger one up to 64 KiB, of which
 * only the first 436 bytes are used. The handle, or null when hostWindow is not a window, the
 * call comes from a library thread or the watch window cannot be made (the cause, an
 * LbStartError, is the thread's last error). Blocks: no. InitQKUsb calls it. */
LINEBOX_API LbHandle LINEBOX_CALL InitUsbDev(int decodeBufferSize, LbWindow hostWindow,
                                             LbReceiveCallback callback);
/* Closes the transport and every box; blocks as EndQKUsb does, less its final 1 s pause. On
 * the thread that opened it. 1 when it was open, 0 when not or when called on a library
 * thread. */
LINEBOX_API int LINEBOX_CALL UnInitUsbDev(LbHandle handle);
/* Takes up to capacity bytes from the box's receive queue; the bytes are lost to the decoder.
 * With nothing queued it returns 0: at once for a timeoutMs of 0 or less (one look), and after
 * one poll step of 10-20 ms for any other timeoutMs, so never later than the time-out plus one
 * step. Bytes taken, 0 for none, -1 when index names no box. Any thread; the decoder takes from
 * the same queue, so two readers share the bytes between them. */
LINEBOX_API int LINEBOX_CALL ReadUSBDev(int index, unsigned char* buffer, int capacity,
                                        int timeoutMs, int reserved);
/* Writes length bytes (a command frame) to the box in its model's output reports, paced as
 * SendCmd describes; blocks until done. Bytes written, -1 when index names no box. Index -2
 * writes to every open box and gives the first one's result (see Device index above). Any
 * thread; one write at a time per box (SendCmd writes through here). */
LINEBOX_API int LINEBOX_CALL WriteUSBDev(int index, const unsigned char* data, int length,
                                         int reserved);
/* The box's decode record, or null when index names no box. It stays readable after the box
 * goes, with the box's last text until the transport closes. The library keeps the records of
 * the last 4096 boxes that went (about 1.7 MiB); past that a newly opened box takes the oldest
 * of them, whose pointer then shows that box's texts. Either way a pointer the library handed
 * out never reaches freed memory while the library is loaded (after the transport closes, its
 * record may serve a box of the next open). Any thread; never blocks.
 * The library writes the record on the thread that decodes the box's bytes, at any time: read
 * its texts as the record's own comment says (in the handler of the box's text event, or under
 * textSequence), so that a copy is never a mix of two texts. Never write to the record. */
LINEBOX_API LbDecodeBuffer* LINEBOX_CALL GetDecodeBuff(int index);
/* The number of open boxes after the first, as GetQKUsbDeviceStatus. Any thread. */
LINEBOX_API int LINEBOX_CALL GetDeviceStatus(void);
/* Always null. Any thread. */
LINEBOX_API const char* LINEBOX_CALL GetStatusString(void);
/* The slot number of the box that index names (0, -2, -3: the first box), or 0 for none. Any
 * thread; never blocks. */
LINEBOX_API int LINEBOX_CALL FindUsbDvice(int index);
/* The slot number of the box after the one index names, or 0 when there is none; here 0
 * means the first box itself. FindNextUsbDvice(0), then FindNextUsbDvice(slot) until 0,
 * walks every open box in the order they were opened. Any thread; never blocks. */
LINEBOX_API int LINEBOX_CALL FindNextUsbDvice(int index);
/* Do nothing; 0. Any thread. */
LINEBOX_API int LINEBOX_CALL UsbPnpDevDetect(void);
LINEBOX_API int LINEBOX_CALL PrintDeviceConfigurations(void);
/* The audio transfer entry, which moves no data: USBReplay and USBHaltTransfer return 1,
 * USBRecord 0. Any thread; they return at once, whatever timeoutMs says. */
LINEBOX_API int LINEBOX_CALL USBReplay(LbHandle handle, unsigned char* buffer, int length,
                                       int timeoutMs, int reserved);
LINEBOX_API int LINEBOX_CALL USBRecord(LbHandle handle, unsigned char* buffer, int length,
                                       int timeoutMs, int reserved);
LINEBOX_API int LINEBOX_CALL USBHaltTransfer(LbHandle handle, unsigned char* buffer, int length,
                                             int timeoutMs, int reserved);

/* ---- Byte queue ------------------------------------------------------------------------ *
 * A bounded byte ring for one producer thread and one consumer thread; no call blocks.
 * PurgeQunue and ReleaseQunue belong to a moment when neither side is working. */

/* A queue for at least size - 1 bytes, or null for a size of 0 or less. */
LINEBOX_API ByteQueue* LINEBOX_CALL CreateQunue(int size);
/* Bytes waiting. */
LINEBOX_API int LINEBOX_CALL GetQunueUsed(ByteQueue* queue);
/* Takes up to count bytes into destination; returns how many. */
LINEBOX_API int LINEBOX_CALL PeekFromQunue(ByteQueue* queue, unsigned char* destination, int count);
/* Appends count bytes; returns how many went in. */
LINEBOX_API int LINEBOX_CALL PostToQunue(ByteQueue* queue, const unsigned char* source, int count);
/* Empties the queue: takes out every byte stored so far, so the producer may go on appending
 * meanwhile (its bytes stay, in order); 1, or 0 for null. */
LINEBOX_API unsigned char LINEBOX_CALL PurgeQunue(ByteQueue* queue);
/* Frees *holder's queue and sets *holder to null. */
LINEBOX_API void LINEBOX_CALL ReleaseQunue(ByteQueue** holder);

#ifdef __cplusplus
}
#endif

#endif /* LINEBOX_H */
