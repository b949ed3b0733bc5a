/* SPDX-License-Identifier: MIT */
/* linebox simulated box: in-memory HID telephone-line boxes for tests, demos and host programs.
 *
 * The calls below exist only in liblinebox-sim.so and linebox-sim.dll (and the test library
 * linebox_sim_static), which are the same library as liblinebox.so and linebox.dll with the
 * real HID backend replaced by these simulated devices. Nothing in the production libraries
 * turns them on.
 *
 * Model of the simulation
 * -----------------------
 * - An interface is one HID collection the library can enumerate and open: vendor ID, product
 *   ID, usage page, device path and the report sizes of its model. A box with several
 *   collections is several interfaces, each with its own path and usage page. Every plugged
 *   interface has an id (> 0) that the other calls take. Ids are never reused.
 * - Enumeration lists the plugged interfaces in plug order. A path stays the same while its
 *   interface stays plugged; opening a path that is not plugged fails.
 * - Reads return one whole input report, byte 0 the report ID, exactly as Windows delivers it.
 *   Input reports fed before the library reads are kept (up to LB_SIM_INPUT_QUEUE reports per
 *   interface) and handed out in order. Windows would drop reports that arrive before a
 *   handle is open; tests can wait with LbSimWaitReading before feeding to mirror that.
 *   The interface has one input queue: each report goes to one read, the oldest pending one
 *   of any of its handles (Windows gives every handle a copy; the library reads through one).
 * - Every write through a handle opened for writing, to a plugged interface, is recorded with
 *   its time stamps and its outcome, whether the box took it or not. A write must be exactly
 *   the model's output report size and start with the model's output report ID, or it fails
 *   with error 87 (ERROR_INVALID_PARAMETER), as on Windows.
 * - Plugging and unplugging tells the library's watch window, as the system tells every
 *   top-level window (WM_DEVICECHANGE, DBT_DEVNODES_CHANGED).
 *
 * Models (the `model` argument; 0 = report sizes given explicitly):
 *
 *   model  vendor  product  usage page  read size  write size  output report ID
 *   1      0x04D9  0xE002   0xFF00      9          9           0x00
 *   2      0x04D9  0x2832   0xFF00      9          8           0x03
 *   3      0x0C76  0x1685   0x000C      5          5           0x00
 *   4      0x2488  0x8001   0xFF01      9          9           0x04
 *
 * Input layouts the packing helpers produce (n = payload bytes in the report):
 *   1: 00 n payload[n] 00...           up to 7 bytes a report
 *   2: 00 (n | ack 0x80) payload[n] 00...   up to 7 bytes a report
 *   3: 00 b1 d0 d1 d2'                  3 bytes a report; b1 bit 7 = bit 0 of d2, and bit 0 of
 *                                      d2' is the index bit, which alternates from report to
 *                                      report; a last short report is filled with 0xFF
 *   4: 00 payload[n] FF...              up to 8 bytes a report
 *
 * Results: calls that return a count give -1 for an unknown id or a bad argument; calls that
 * return a status give 1 for success and 0 for failure. Every call is safe from any thread.
 */
#ifndef LINEBOX_SIM_H
#define LINEBOX_SIM_H

#include <stdint.h>

#include "linebox.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    LB_SIM_MAX_REPORT = 64,     /* largest report size, in bytes */
    LB_SIM_MAX_PATH = 256,      /* largest device path, terminating zero included */
    LB_SIM_MAX_INTERFACES = 32, /* interfaces remembered at a time; to make room, an unplugged
                                   one that nothing holds open is forgotten, oldest first */
    LB_SIM_INPUT_QUEUE = 128,   /* input reports kept per interface */
    LB_SIM_OUTPUT_LOG = 512     /* output reports kept per interface until taken */
};

/* ---- Plugging ------------------------------------------------------------------------- */

/* Plugs one interface. path: the device path (1..255 characters), or null for a generated
 * one in the Windows form "\\?\hid#vid_XXXX&pid_XXXX#sim&<id>&0#{...}". model 1..4 takes the
 * report sizes and output report ID of that model (the lengths are then ignored); model 0
 * takes inputReportLength and outputReportLength (1..LB_SIM_MAX_REPORT) and accepts any
 * output report ID. Returns the new id, or 0 when an argument is bad, the path is already
 * plugged, or LB_SIM_MAX_INTERFACES interfaces are in use. */
LINEBOX_API int LINEBOX_CALL LbSimPlug(uint16_t vendorId, uint16_t productId, uint16_t usagePage,
                                       const char* path, int model, int inputReportLength,
                                       int outputReportLength);

/* Plugs a standard box of model 1..4 (the table above) with a generated path. Returns its id,
 * or 0. */
LINEBOX_API int LINEBOX_CALL LbSimPlugBox(int model);

/* Unplugs the interface: queued input is dropped, a pending read fails with 1167
 * (ERROR_DEVICE_NOT_CONNECTED), and so does every later read or write through its handles.
 * Its output reports can still be taken. 1 when it was plugged, else 0. */
LINEBOX_API int LINEBOX_CALL LbSimUnplug(int id);

/* Unplugs every interface and forgets all of them, with their queued input and recorded
 * output. Handles the library still holds keep failing with 1167 until it closes them. For
 * test set-up and tear-down. */
LINEBOX_API void LINEBOX_CALL LbSimReset(void);

/* Copies the interface's device path with its terminating zero. Returns its length, or -1
 * when the id is unknown or the buffer is too small. Pass the path to LbSimPlug to plug the
 * same box again. */
LINEBOX_API int LINEBOX_CALL LbSimGetPath(int id, char* buffer, int capacity);

/* What the simulation knows of one interface. */
typedef struct LbSimInfo {
    int plugged;            /* 1 while plugged */
    int model;              /* 0..4 */
    int inputReportLength;  /* bytes a read returns */
    int outputReportLength; /* bytes a write must carry */
    int openHandles;        /* handles the library holds on it */
    int pendingReads;       /* reads waiting for a report */
    int queuedInputReports; /* fed reports not yet read */
    int outputReports;      /* recorded output reports not yet taken */
    uint32_t droppedOutput; /* records lost because the log was full */
} LbSimInfo;

/* Fills *info. 1, or 0 when the id is unknown or info is null. */
LINEBOX_API int LINEBOX_CALL LbSimGetInfo(int id, LbSimInfo* info);

/* ---- Faults on the way in ------------------------------------------------------------- */

enum LbSimFault {
    LB_SIM_FAULT_PATH_UNREADABLE = 0x01, /* enumeration sees the interface but not its path */
    LB_SIM_FAULT_OPEN_WRITE = 0x02,      /* opening for reading and writing fails (error 5) */
    LB_SIM_FAULT_OPEN_READ = 0x04,       /* opening for reading only fails (error 5) */
    LB_SIM_FAULT_ATTRIBUTES = 0x08,      /* vendor and product cannot be read */
    LB_SIM_FAULT_CAPABILITIES = 0x10,    /* the usage page cannot be read */
    LB_SIM_FAULT_READ_AT_ONCE = 0x20     /* every read fails at once with error 31 */
};

/* Sets the interface's faults (a combination of LbSimFault; 0 = none). 1, or 0. */
LINEBOX_API int LINEBOX_CALL LbSimSetFaults(int id, uint32_t faults);

/* ---- Input: reports the box sends ----------------------------------------------------- */

/* Queues one raw input report, byte 0 (the report ID) included, for the library to read. A
 * report shorter than the read size is delivered with its own length (a short read); length 0
 * gives a read that completes with no bytes. 1 when queued; 0 when the interface is not
 * plugged, the report is longer than the read size or the queue is full. */
LINEBOX_API int LINEBOX_CALL LbSimFeedReport(int id, const unsigned char* report, int length);

enum LbSimPackFlag {
    LB_SIM_PACK_ACK = 0x01,      /* model 2: set the acknowledge bit 7 in every header */
    LB_SIM_PACK_INDEX_ONE = 0x02 /* model 3: the first report carries index bit 1, not 0 */
};

/* Packs a byte stream into input reports of a model (1..4), written one after another into
 * reports (each the model's read size). An empty stream gives no report. Returns the number
 * of reports, or -1 when the model is not 1..4, an argument is null or capacity (bytes) is
 * too small. */
LINEBOX_API int LINEBOX_CALL LbSimPackInput(int model, const unsigned char* bytes, int length,
                                            int flags, unsigned char* reports, int capacity);

/* Packs the stream in the interface's model layout and queues all its reports, or none when
 * they do not all fit. For model 3 the index bit goes on alternating across calls. flags as
 * for LbSimPackInput, apart from LB_SIM_PACK_INDEX_ONE. Returns the number of reports
 * queued, or -1 (unknown id, model 0, not plugged, no room). */
LINEBOX_API int LINEBOX_CALL LbSimFeedBytes(int id, const unsigned char* bytes, int length,
                                            int flags);

/* Makes every pending read of the interface complete with errorCode (say 5, as Wine reports
 * an unplugged box). Returns the number of reads failed, or -1. */
LINEBOX_API int LINEBOX_CALL LbSimFailReads(int id, uint32_t errorCode);

/* Waits until a read is pending on the interface (the library's reader is waiting), at most
 * timeoutMs. 1 when one is, 0 on time-out or unknown id. */
LINEBOX_API int LINEBOX_CALL LbSimWaitReading(int id, int timeoutMs);

/* Waits until every queued input report of the interface has been read, at most timeoutMs.
 * 1 when the queue is empty, 0 on time-out or unknown id. */
LINEBOX_API int LINEBOX_CALL LbSimWaitInputTaken(int id, int timeoutMs);

/* ---- Input: the events a host handles ------------------------------------------------- *
 * Each call below builds the frame of one event and queues it in the box's reports for its
 * model (as LbSimFeedBytes), so that a host can be driven without knowing bytes. They return
 * 1 when queued, 0 for an unknown id, a bad argument, a box that is not plugged or of model 0,
 * or no room; they never wait for the library to read (LbSimWaitInputTaken does). A frame is
 * FF (lead byte), L (the bytes that follow), a type byte and its payload; 0xFF never occurs
 * after the lead byte.
 *
 *   event (code)                 frame                               call
 *   ringing (11)                 FF 01 E5                            LbSimSendRing
 *   handset off/on-hook (5, 6)   FF 01 E7 / FF 01 E8                 LbSimSendHook
 *   hands-free off/on (7, 8)     FF 01 E3 / FF 01 E4                 LbSimSendHook
 *   parallel set off/on (9, 10)  FF 01 E9 / FF 01 EA                 LbSimSendHook
 *   dialling complete (15)       FF 01 D3                            LbSimSendDialComplete
 *   caller ID (14)               FF L D1 00 C MM DD hh mm N...       LbSimSendCallerId
 *   missed call upload (24)      FF L D4 00 C MM DD hh mm N...       LbSimSendUpload
 *   answered call upload (25)    FF L D5 00 C MM DD hh mm N...       LbSimSendUpload
 *   dialled number upload (26)   FF L D6 MM DD hh mm N... 00 x 7     LbSimSendUpload
 *   upload complete (27)         FF 01 D7                            LbSimSendUploadComplete
 *   key (12)                     FF 02 E1 keycode                    LbSimSendKey
 *   DTMF digit off-hook (16)     FF 02 D8 digit                      LbSimSendDtmf
 *   parallel set dialling (34)   FF 02 D9 digit                      LbSimSendParallelDigit
 *
 *   MM DD hh mm: the date stamp, one byte a value (25 December 14:30 is 0C 19 0E 1E).
 *   C: two BCD digits, the number's digit count + 2 (the text is C + 6 characters).
 *   N...: the digits, two a byte, high nibble first, an odd count ended by an F nibble; in a
 *       dialled number 10..14 stand for * # P B C. L makes the text 2 L - 16 characters.
 *   keycode: the byte of the library's key table (g_GetID(32 + key number)).
 *   digit: 0..9, 10 for '*', 11 for '#'.
 * The host reads the texts of 14, 24, 25 and 26 back as "MMDDHHMM" and the number. */

/* Queues one whole frame (bytes[0] 0xFF, bytes[1] length - 2, no other 0xFF). */
LINEBOX_API int LINEBOX_CALL LbSimSendFrame(int id, const unsigned char* frame, int length);
/* One ring (event 11). */
LINEBOX_API int LINEBOX_CALL LbSimSendRing(int id);
/* A caller ID (event 14): dateStamp "MMDDHHMM" (eight digits), number 0..97 digits 0-9. */
LINEBOX_API int LINEBOX_CALL LbSimSendCallerId(int id, const char* dateStamp, const char* number);
/* An upload of the box's call records: eventCode 24 (missed) or 25 (answered) with a number as
 * for LbSimSendCallerId, or 26 (dialled) with up to 40 characters 0-9 * # P B C. */
LINEBOX_API int LINEBOX_CALL LbSimSendUpload(int id, int eventCode, const char* dateStamp,
                                             const char* number);
/* The end of an upload (event 27). */
LINEBOX_API int LINEBOX_CALL LbSimSendUploadComplete(int id);

enum LbSimHookSet {
    LB_SIM_HANDSET = 0,     /* events 5 and 6 */
    LB_SIM_HANDSFREE = 1,   /* events 7 and 8 */
    LB_SIM_PARALLEL_SET = 2 /* events 9 and 10 */
};
/* A hook change of one set (LbSimHookSet): offHook 1 lifts it, 0 hangs it up. */
LINEBOX_API int LINEBOX_CALL LbSimSendHook(int id, int set, int offHook);
/* A key of the box (event 12) by its number 0..40; the frame carries the key's code from the
 * library's key table, so the host receives keyNumber back. */
LINEBOX_API int LINEBOX_CALL LbSimSendKey(int id, int keyNumber);
/* A DTMF digit heard off-hook (event 16): digit '0'..'9', '*' or '#'. */
LINEBOX_API int LINEBOX_CALL LbSimSendDtmf(int id, int digit);
/* A digit the parallel set dials (event 34), as LbSimSendDtmf. */
LINEBOX_API int LINEBOX_CALL LbSimSendParallelDigit(int id, int digit);
/* The box has dialled (event 15). */
LINEBOX_API int LINEBOX_CALL LbSimSendDialComplete(int id);

/* ---- Output: reports the library writes ----------------------------------------------- */

/* One recorded write. */
typedef struct LbSimOutputReport {
    uint32_t length; /* bytes the write carried (data holds the first 64) */
    uint32_t result; /* 0: the box took it; else the error code the write ended with */
    uint32_t tick;   /* the library's millisecond tick at the write (PlatTickCount) */
    uint32_t reserved;
    int64_t timeUs; /* high-resolution counter at the write, in microseconds */
    unsigned char data[LB_SIM_MAX_REPORT];
} LbSimOutputReport;

/* Number of recorded writes not yet taken, or -1. */
LINEBOX_API int LINEBOX_CALL LbSimOutputCount(int id);

/* Moves up to capacity recorded writes, oldest first, into out. Returns how many, or -1. */
LINEBOX_API int LINEBOX_CALL LbSimTakeOutput(int id, LbSimOutputReport* out, int capacity);

/* Waits until at least count writes are recorded and not taken, at most timeoutMs. Returns
 * the number recorded (below count on time-out), or -1. */
LINEBOX_API int LINEBOX_CALL LbSimWaitOutput(int id, int count, int timeoutMs);

/* How the box answers each report it takes (model 2 waits for these). */
enum LbSimAckMode {
    LB_SIM_ACK_SILENT = 0, /* no answer (the default) */
    LB_SIM_ACK_EACH = 1    /* queue the input report 00 80 00..., delayMs after the write */
};

/* Sets the acknowledgement mode. delayMs (0..60000) 0 queues the answer before the write
 * returns, so it can overtake the writer's own bookkeeping; a real box answers a few
 * milliseconds later. Delayed answers are queued by a thread of the simulation, started the
 * first time one is needed. 1, or 0 for a bad id, mode or delay. */
LINEBOX_API int LINEBOX_CALL LbSimSetAckMode(int id, int mode, int delayMs);

/* What a write does. */
enum LbSimWriteMode {
    LB_SIM_WRITE_NORMAL = 0,       /* completes at once, the box takes the report */
    LB_SIM_WRITE_HANG = 1,         /* stays pending until cancelled (then 995) or unplugged */
    LB_SIM_WRITE_FAIL_AT_ONCE = 2, /* fails at once with errorCode */
    LB_SIM_WRITE_FAIL_LATER = 3,   /* reports pending, then completes with errorCode */
    LB_SIM_WRITE_GONE = 4          /* reports pending, then completes with 1167 */
};

/* Sets the write behaviour for the next `times` writes (0 = until changed), after which the
 * interface writes normally again. errorCode is used by the two failing modes and must not be
 * 0. 1, or 0 for a bad argument. */
LINEBOX_API int LINEBOX_CALL LbSimSetWriteMode(int id, int mode, uint32_t errorCode, int times);

#ifdef __cplusplus
}
#endif

#endif /* LINEBOX_SIM_H */
