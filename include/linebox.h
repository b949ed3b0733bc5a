/* linebox: host-side driver library for the USB telephone-line box.
 *
 * This header is what a host application includes. Every call below is
 * exported with exactly this undecorated name. On 32-bit Windows the calls
 * and the callbacks a host passes in use the __stdcall convention.
 *
 * Events reach the host window as message LINEBOX_EVENT_MESSAGE (0x070B):
 * wParam is the event code, lParam its value.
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
#include <iostream>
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

#define LINEBOX_EVENT_MESSAGE 0x070B

/* Event codes, the wParam of LINEBOX_EVENT_MESSAGE. */
enum LbEventCode {
    LB_EVT_RESERVED = 0,
    LB_EVT_DEVICE_INSERTED = 1, /* lParam: slot number */
    LB_EVT_DEVICE_REMOVED = 2,  /* lParam: slot number, or 0 */
    LB_EVT_PC_OFFHOOK = 3,
    LB_EVT_PC_ONHOOK = 4,
    LB_EVT_HANDSET_OFFHOOK = 5,
    LB_EVT_HANDSET_ONHOOK = 6,
    LB_EVT_HANDSFREE_OFFHOOK = 7,
    LB_EVT_HANDSFREE_ONHOOK = 8,
    LB_EVT_PARALLEL_OFFHOOK = 9,
    LB_EVT_PARALLEL_ONHOOK = 10,
    LB_EVT_RINGING = 11,
    LB_EVT_KEY = 12,           /* lParam: key number 0..40 or 255 */
    LB_EVT_STATUS_QUERY = 13,  /* lParam: 0..3 or 255 */
    LB_EVT_INCOMING_CALL = 14, /* lParam: number length; text via ReadCallId */
    LB_EVT_DIAL_COMPLETE = 15,
    LB_EVT_OFFHOOK_DTMF = 16, /* lParam: digit value or 255 */
    LB_EVT_PLAY_START = 17,
    LB_EVT_PLAY_COMPLETE = 18,
    LB_EVT_PLAY_ENDED = 19,
    LB_EVT_RECORD_START = 20,
    LB_EVT_RECORD_STOP = 21,
    LB_EVT_BUSY_TONE = 22,
    LB_EVT_AUDIO_READY = 23,
    LB_EVT_MISSED_CALL_UPLOAD = 24,
    LB_EVT_ANSWERED_CALL_UPLOAD = 25,
    LB_EVT_DIALLED_NUMBER_UPLOAD = 26,
    LB_EVT_UPLOAD_COMPLETE = 27,
    LB_EVT_VERSION = 28,
    LB_EVT_CID_RESTART = 29,
    LB_EVT_REDIAL_UPLOAD = 30,
    LB_EVT_BATTERY_LOW = 31,
    LB_EVT_NETPHONE_OFFHOOK = 32,
    LB_EVT_NETPHONE_ONHOOK = 33,
    LB_EVT_PARALLEL_DIALLING = 34,
    LB_EVT_MANUFACTURER_CODE = 35,
    LB_EVT_SERIAL_NUMBER = 36,
    LB_EVT_HARDWARE_TYPE = 37,
    LB_EVT_VOLUME_CHANGE = 38,
    LB_EVT_VERIFY_SETTING = 39,
    LB_EVT_VERIFY_RESULT = 40, /* lParam: address of the 5-byte verification block */
    LB_EVT_PLAY_STARTED = 51,
    LB_EVT_PLAY_DONE = 52,
    LB_EVT_PLAY_STOPPED = 53,
    LB_EVT_RECORD_STARTED = 54,
    LB_EVT_RECORD_STOPPED = 55,
    LB_EVT_UNKNOWN = 255
};

/* The per-device receive and decode record, as GetDecodeBuff returns it. */
#define LB_DECODE_BUFFER_SIZE 436
typedef struct LbDecodeBuffer {
    int32_t assembledLength;  /* offset 0 */
    uint8_t assembly[256];    /* offset 4 */
    uint8_t reserved[4];      /* offset 260 */
    uint8_t numberText[128];  /* offset 264 */
    int32_t numberLength;     /* offset 392 */
    uint8_t nameText[32];     /* offset 396 */
    int32_t nameLength;       /* offset 428 */
    uint32_t lastReceiveTick; /* offset 432 */
} LbDecodeBuffer;

/* Byte queue handed out by CreateQunue. */
typedef struct ByteQueue ByteQueue;

typedef int(LINEBOX_CALL* LbTraceCallback)(const unsigned char* bytes, int count);
typedef int(LINEBOX_CALL* LbReceiveCallback)(int slot);

/* Library start and stop. */
LINEBOX_API int LINEBOX_CALL InitQKUsb(int reserved, LbWindow hostWindow);
LINEBOX_API int LINEBOX_CALL TestInitQKUsb(int reserved, LbWindow hostWindow);
LINEBOX_API void LINEBOX_CALL EndQKUsb(void);
LINEBOX_API int LINEBOX_CALL GetDeviceId(void);

/* Traces and small queries. */
LINEBOX_API LbTraceCallback LINEBOX_CALL SetTraceLogCallback(LbTraceCallback receiveTrace,
                                                             LbTraceCallback sendTrace);
LINEBOX_API int LINEBOX_CALL GetQKUsbDeviceStatus(void);
LINEBOX_API int LINEBOX_CALL UsbPnpDector(void);

/* Commands. */
LINEBOX_API int LINEBOX_CALL SendCmd(unsigned char index, unsigned char length,
                                     const unsigned char* data);
LINEBOX_API int LINEBOX_CALL SetDTMFDialTime(int value);
LINEBOX_API int LINEBOX_CALL g_GetID(int position);
LINEBOX_API int LINEBOX_CALL LoadCvrtTble(unsigned char* buffer, int length);

/* Audio jobs. */
LINEBOX_API int LINEBOX_CALL StartPlay(unsigned int length, unsigned char* buffer);
LINEBOX_API int LINEBOX_CALL StopPlay(void);
#ifdef __cplusplus
LINEBOX_API int LINEBOX_CALL StartRecord(std::iostream* stream);
#else
LINEBOX_API int LINEBOX_CALL StartRecord(void* stream);
#endif
LINEBOX_API int LINEBOX_CALL StopRecord(void);

/* Decoded texts and raw status bytes. */
LINEBOX_API int LINEBOX_CALL ReadCallId(unsigned char* buffer);
LINEBOX_API int LINEBOX_CALL ReadCIDName(unsigned char* buffer);
LINEBOX_API int LINEBOX_CALL ReadStatus(int flag, unsigned char* buffer);

/* Transport. */
LINEBOX_API LbHandle LINEBOX_CALL InitUsbDev(int decodeBufferSize, LbWindow hostWindow,
                                             LbReceiveCallback callback);
LINEBOX_API int LINEBOX_CALL UnInitUsbDev(LbHandle handle);
LINEBOX_API int LINEBOX_CALL ReadUSBDev(int index, unsigned char* buffer, int capacity,
                                        int timeoutMs, int reserved);
LINEBOX_API int LINEBOX_CALL WriteUSBDev(int index, const unsigned char* data, int length,
                                         int reserved);
LINEBOX_API LbDecodeBuffer* LINEBOX_CALL GetDecodeBuff(int index);
LINEBOX_API int LINEBOX_CALL GetDeviceStatus(void);
LINEBOX_API const char* LINEBOX_CALL GetStatusString(void);
LINEBOX_API int LINEBOX_CALL FindUsbDvice(int index);
LINEBOX_API int LINEBOX_CALL FindNextUsbDvice(int index);
LINEBOX_API int LINEBOX_CALL UsbPnpDevDetect(void);
LINEBOX_API int LINEBOX_CALL PrintDeviceConfigurations(void);
LINEBOX_API int LINEBOX_CALL USBReplay(LbHandle handle, unsigned char* buffer, int length,
                                       int timeoutMs, int reserved);
LINEBOX_API int LINEBOX_CALL USBRecord(LbHandle handle, unsigned char* buffer, int length,
                                       int timeoutMs, int reserved);
LINEBOX_API int LINEBOX_CALL USBHaltTransfer(LbHandle handle, unsigned char* buffer, int length,
                                             int timeoutMs, int reserved);

/* Byte queue. */
LINEBOX_API ByteQueue* LINEBOX_CALL CreateQunue(int size);
LINEBOX_API int LINEBOX_CALL GetQunueUsed(ByteQueue* queue);
LINEBOX_API int LINEBOX_CALL PeekFromQunue(ByteQueue* queue, unsigned char* destination, int count);
LINEBOX_API int LINEBOX_CALL PostToQunue(ByteQueue* queue, const unsigned char* source, int count);
LINEBOX_API unsigned char LINEBOX_CALL PurgeQunue(ByteQueue* queue);
LINEBOX_API void LINEBOX_CALL ReleaseQunue(ByteQueue** holder);

#ifdef __cplusplus
}
#endif

#endif /* LINEBOX_H */
