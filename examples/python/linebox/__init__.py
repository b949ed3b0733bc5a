# SPDX-License-Identifier: MIT
"""linebox for Python: the USB telephone-line box's events, commands and simulated box.

    from linebox import Linebox

    with Linebox() as host:            # loads the library and starts it
        for event in host.events():    # Ctrl-C raises KeyboardInterrupt within 0.1 s
            print(event)               # Event(14 incoming call, value 16, date ..., number ...)

The library runs on a thread of this module's own, which starts it, pumps its messages and
reads each event's text in its handler, so the calls may come in any order from any thread:
boxes are found and events collected from start() on, whether or not events() is iterating.
Events wait in a queue until events() takes them.

    Linebox(sim=True)                  # the simulated-box library; .sim plays calls on it:
    box = host.sim.plug(1)
    host.sim.send_caller_id(box, "12251430", "13800555")   # 25 Dec 14:30, number 13800555

The wheel carries liblinebox.so.1 and liblinebox-sim.so.1. Without them (a source tree), the
library is looked for as $LINEBOX_LIBRARY, then by the system's loader (liblinebox.so.1, as
the Debian package installs it).
"""

from __future__ import annotations

import ctypes
import os
import queue
import threading
import time
from typing import Iterator, List, Optional, Sequence, Union

__all__ = ["Linebox", "Event", "SimBox", "SimOutput", "LineboxError", "EVENT_NAMES",
           "HANDSET", "HANDSFREE", "PARALLEL_SET", "CMD_DIAL"]

EVENT_MESSAGE = 0x070B

EVENT_NAMES = {
    1: "device inserted", 2: "device removed", 5: "handset off-hook", 6: "handset on-hook",
    7: "hands-free off-hook", 8: "hands-free on-hook", 9: "parallel set off-hook",
    10: "parallel set on-hook", 11: "ringing", 12: "key", 13: "status query",
    14: "incoming call", 15: "dialling complete", 16: "off-hook DTMF", 22: "busy tone",
    24: "missed call upload", 25: "answered call upload", 26: "dialled number upload",
    27: "record upload complete", 28: "version", 29: "caller-ID controller restarted",
    30: "redial number upload", 31: "battery low", 32: "network phone off-hook",
    33: "network phone on-hook", 34: "parallel set dialling", 35: "manufacturer code",
    36: "serial number", 37: "hardware type", 38: "volume change", 39: "verification setting",
    40: "verification result", 51: "playback started", 52: "playback done",
    53: "playback stopped", 54: "recording started", 55: "recording stopped",
    255: "unknown frame",
}

# Events whose value is the length of a text that ReadCallId copies.
TEXT_EVENTS = (14, 24, 25, 26, 35, 36)
# Of those, the ones whose text is the date stamp MMDDHHMM followed by the number.
NUMBER_EVENTS = (14, 24, 25, 26)
DATE_STAMP_LENGTH = 8
TEXT_CAPACITY = 128

# Values of events 16 and 34 that are not digits.
DTMF_SYMBOLS = {41: "*", 42: "#"}

# Command indexes of SendCmd.
CMD_DIAL = 14

# The sets of SimBox.send_hook.
HANDSET, HANDSFREE, PARALLEL_SET = 0, 1, 2

# Why InitQKUsb refused (LbStartError of linebox.h).
START_CAUSES = {
    5: "the claim could not be made (no private runtime folder)",
    8: "the library's stop event could not be made",
    183: "another program runs the library",
    1247: "this process runs the library already",
    1400: "the host window is not a window",
    1407: "the library's hidden window could not be made",
    1444: "called on a thread of the library",
}

_WM_USER = 0x0400
_WM_STOP = _WM_USER + 1
_POLL_S = 0.1  # the longest events() waits before Python may handle Ctrl-C
_HERE = os.path.dirname(os.path.abspath(__file__))


class LineboxError(Exception):
    """The library could not be loaded or started."""


class Event:
    """One event: code, value and, for text-bearing events, the text read in its handler.

    For events 14, 24, 25 and 26 the text is split into date ("MMDDHHMM") and number; for 35
    and 36 number is the whole text and date is empty."""

    __slots__ = ("code", "value", "text", "date", "number")

    def __init__(self, code: int, value: int, text: Optional[str] = None) -> None:
        self.code = code
        self.value = value
        self.text = text
        self.date: Optional[str] = None
        self.number: Optional[str] = None
        if text is not None:
            if code in NUMBER_EVENTS and len(text) >= DATE_STAMP_LENGTH:
                self.date, self.number = text[:DATE_STAMP_LENGTH], text[DATE_STAMP_LENGTH:]
            else:
                self.date, self.number = "", text

    @property
    def name(self) -> str:
        """The event's name in English ("incoming call")."""
        return EVENT_NAMES.get(self.code, "event %d" % self.code)

    @property
    def symbol(self) -> Optional[str]:
        """The key of a DTMF event (16, 34): "0".."9", "*", "#", or None."""
        if self.code not in (16, 34):
            return None
        if 0 <= self.value <= 9:
            return str(self.value)
        return DTMF_SYMBOLS.get(self.value)

    def __repr__(self) -> str:
        parts = ["Event(%d %s, value %d" % (self.code, self.name, self.value)]
        if self.date:
            parts.append(", date %s" % self.date)
        if self.number is not None:
            parts.append(", number %r" % self.number)
        return "".join(parts) + ")"


class _Message(ctypes.Structure):
    _fields_ = [("window", ctypes.c_void_p), ("message", ctypes.c_uint32),
                ("wParam", ctypes.c_size_t), ("lParam", ctypes.c_ssize_t)]


_WindowProc = ctypes.CFUNCTYPE(ctypes.c_ssize_t, ctypes.c_void_p, ctypes.c_uint32,
                               ctypes.c_size_t, ctypes.c_ssize_t)


def _candidates(sim: bool) -> List[str]:
    name = "liblinebox-sim.so" if sim else "liblinebox.so"
    found = [os.path.join(_HERE, "_lib", name + ".1")]
    return found + [name + ".1", name]


def _load(library: Optional[str], sim: bool) -> ctypes.CDLL:
    """The library by its path or name; else the wheel's own, then the system's."""
    if library is None and not sim:
        library = os.environ.get("LINEBOX_LIBRARY") or None
    tried = [library] if library else _candidates(sim)
    reasons = []
    for candidate in tried:
        if os.sep in candidate and not os.path.exists(candidate):
            reasons.append("%s (no such file)" % candidate)
            continue
        try:
            return ctypes.CDLL(candidate)
        except OSError as error:
            reasons.append("%s (%s)" % (candidate, error))
    raise LineboxError("the linebox library was not found; looked for: " + "; ".join(reasons))


class SimOutput(ctypes.Structure):
    """One output report the library wrote to a simulated box."""
    _fields_ = [("length", ctypes.c_uint32), ("result", ctypes.c_uint32),
                ("tick", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("timeUs", ctypes.c_int64), ("data", ctypes.c_ubyte * 64)]

    def bytes(self) -> bytes:
        return bytes(self.data[:min(self.length, 64)])


_INT = ctypes.c_int
_TEXT = ctypes.c_char_p


class SimBox:
    """The simulated boxes of liblinebox-sim (Linebox(sim=True).sim).

    The send_* calls make a box send one event's frame, the way the box of its model sends it
    (the frame table of linebox_sim.h); each returns once the frame is queued and, with
    wait=True (the default), once the library has read it. A host sees the event when its
    thread of the library has posted it: take it from events()."""

    _SIGNATURES = {
        "LbSimPlugBox": [_INT], "LbSimUnplug": [_INT],
        "LbSimFeedBytes": [_INT, _TEXT, _INT, _INT],
        "LbSimWaitReading": [_INT, _INT], "LbSimWaitInputTaken": [_INT, _INT],
        "LbSimWaitOutput": [_INT, _INT, _INT],
        "LbSimTakeOutput": [_INT, ctypes.POINTER(SimOutput), _INT],
        "LbSimSendFrame": [_INT, _TEXT, _INT], "LbSimSendRing": [_INT],
        "LbSimSendCallerId": [_INT, _TEXT, _TEXT], "LbSimSendUpload": [_INT, _INT, _TEXT, _TEXT],
        "LbSimSendUploadComplete": [_INT], "LbSimSendHook": [_INT, _INT, _INT],
        "LbSimSendKey": [_INT, _INT], "LbSimSendDtmf": [_INT, _INT],
        "LbSimSendParallelDigit": [_INT, _INT], "LbSimSendDialComplete": [_INT],
    }

    def __init__(self, lib: ctypes.CDLL) -> None:
        self._lib = lib
        for name, args in self._SIGNATURES.items():
            getattr(lib, name).argtypes = args
            getattr(lib, name).restype = ctypes.c_int

    def plug(self, model: int = 1) -> int:
        """Plugs a standard box of model 1..4; returns its id."""
        box = self._lib.LbSimPlugBox(model)
        if box <= 0:
            raise LineboxError("LbSimPlugBox(%d) failed" % model)
        return box

    def unplug(self, box: int) -> bool:
        return self._lib.LbSimUnplug(box) == 1

    def wait_reading(self, box: int, timeout_ms: int = 5000) -> bool:
        """True once the library reads the box."""
        return self._lib.LbSimWaitReading(box, timeout_ms) == 1

    def _sent(self, result: int, box: int, wait: bool, what: str) -> bool:
        if result != 1:
            raise ValueError("the box cannot send " + what)
        return not wait or self._lib.LbSimWaitInputTaken(box, 5000) == 1

    def send_ring(self, box: int, wait: bool = True) -> bool:
        """One ring (event 11)."""
        return self._sent(self._lib.LbSimSendRing(box), box, wait, "a ring")

    def send_caller_id(self, box: int, date: str, number: str, wait: bool = True) -> bool:
        """A caller ID (event 14): date "MMDDHHMM", number of digits 0-9."""
        result = self._lib.LbSimSendCallerId(box, date.encode("ascii"), number.encode("ascii"))
        return self._sent(result, box, wait, "caller ID %r %r" % (date, number))

    def send_upload(self, box: int, code: int, date: str, number: str,
                    wait: bool = True) -> bool:
        """A stored call: code 24 (missed), 25 (answered) or 26 (dialled, also * # P B C)."""
        result = self._lib.LbSimSendUpload(box, code, date.encode("ascii"),
                                           number.encode("ascii"))
        return self._sent(result, box, wait, "upload %d %r %r" % (code, date, number))

    def send_upload_complete(self, box: int, wait: bool = True) -> bool:
        """The end of an upload (event 27)."""
        return self._sent(self._lib.LbSimSendUploadComplete(box), box, wait, "upload end")

    def send_hook(self, box: int, set: int, off_hook: bool, wait: bool = True) -> bool:
        """A hook change of HANDSET (5, 6), HANDSFREE (7, 8) or PARALLEL_SET (9, 10)."""
        result = self._lib.LbSimSendHook(box, set, 1 if off_hook else 0)
        return self._sent(result, box, wait, "hook of set %d" % set)

    def send_key(self, box: int, key: int, wait: bool = True) -> bool:
        """A key of the box by its number 0..40 (event 12)."""
        return self._sent(self._lib.LbSimSendKey(box, key), box, wait, "key %d" % key)

    def send_dtmf(self, box: int, digit: str, wait: bool = True) -> bool:
        """A DTMF digit heard off-hook (event 16): "0".."9", "*" or "#"."""
        return self._sent(self._lib.LbSimSendDtmf(box, ord(digit)), box, wait, repr(digit))

    def send_parallel_digit(self, box: int, digit: str, wait: bool = True) -> bool:
        """A digit the parallel set dials (event 34), as send_dtmf."""
        result = self._lib.LbSimSendParallelDigit(box, ord(digit))
        return self._sent(result, box, wait, repr(digit))

    def send_dial_complete(self, box: int, wait: bool = True) -> bool:
        """The box has dialled (event 15)."""
        return self._sent(self._lib.LbSimSendDialComplete(box), box, wait, "dialling complete")

    def send_frame(self, box: int, frame: Union[bytes, Sequence[int]], wait: bool = True) -> bool:
        """One whole frame of bytes: FF, length, type, payload."""
        frame = bytes(frame)
        return self._sent(self._lib.LbSimSendFrame(box, frame, len(frame)), box, wait,
                          "frame " + frame.hex(" "))

    def take_output(self, box: int, count: int = 1, timeout_ms: int = 2000) -> List[bytes]:
        """The output reports the library wrote, oldest first, after waiting for count."""
        self._lib.LbSimWaitOutput(box, count, timeout_ms)
        reports = (SimOutput * 64)()
        n = self._lib.LbSimTakeOutput(box, reports, 64)
        return [reports[i].bytes() for i in range(max(n, 0))]


class Linebox:
    """The library and its host window. One per process (the library allows one).

    Linebox() loads the real library, Linebox(sim=True) the simulated-box library (its .sim
    plays calls), Linebox("path/liblinebox.so") a library of your choice."""

    def __init__(self, library: Optional[str] = None, sim: bool = False) -> None:
        self._lib = _load(library, sim)
        lib = self._lib
        lib.LbCreateWindow.argtypes = [_WindowProc, ctypes.c_void_p]
        lib.LbCreateWindow.restype = ctypes.c_void_p
        lib.LbDestroyWindow.argtypes = [ctypes.c_void_p]
        lib.LbGetMessage.argtypes = [ctypes.POINTER(_Message)]
        lib.LbDispatchMessage.argtypes = [ctypes.POINTER(_Message)]
        lib.LbDispatchMessage.restype = ctypes.c_ssize_t
        lib.LbPostMessage.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_size_t,
                                      ctypes.c_ssize_t]
        lib.InitQKUsb.argtypes = [ctypes.c_int, ctypes.c_void_p]
        lib.EndQKUsb.restype = None
        lib.SendCmd.argtypes = [ctypes.c_ubyte, ctypes.c_ubyte, ctypes.c_char_p]
        lib.ReadCallId.argtypes = [ctypes.c_char_p]
        lib.GetDecodeBuff.argtypes = [ctypes.c_int]
        lib.GetDecodeBuff.restype = ctypes.c_void_p
        self.sim: Optional[SimBox] = SimBox(lib) if hasattr(lib, "LbSimPlugBox") else None
        self._proc = _WindowProc(self._window_proc)  # kept alive while the window lives
        self._window: Optional[int] = None
        self._thread: Optional[threading.Thread] = None
        self._events: "queue.Queue[Optional[Event]]" = queue.Queue()

    # ---- start and stop

    def start(self) -> "Linebox":
        """Starts the library on a thread of its own and returns once it runs.

        Raises LineboxError with InitQKUsb's cause when the library refuses."""
        if self._thread is not None:
            return self
        ready: "queue.Queue[Optional[str]]" = queue.Queue()
        self._thread = threading.Thread(target=self._run, args=(ready,), name="linebox pump",
                                        daemon=True)
        self._thread.start()
        refusal = ready.get()
        if refusal is not None:
            self._thread.join()
            self._thread = None
            raise LineboxError(refusal)
        return self

    def stop(self) -> None:
        """Stops the library (blocks about a second) and destroys the window."""
        thread, self._thread = self._thread, None
        if thread is not None:
            self._lib.LbPostMessage(self._window, _WM_STOP, 0, 0)
            thread.join()

    def __enter__(self) -> "Linebox":
        return self.start()

    def __exit__(self, *exc: object) -> bool:
        self.stop()
        return False

    # The library's thread: InitQKUsb, then the pump until stop(), then EndQKUsb.
    def _run(self, ready: "queue.Queue[Optional[str]]") -> None:
        lib = self._lib
        self._window = lib.LbCreateWindow(self._proc, None)
        if not self._window:
            ready.put("no window")
            return
        result = lib.InitQKUsb(0, self._window)
        if result != 1:
            cause = lib.LbLastError() if hasattr(lib, "LbLastError") else 0
            if result == 0:
                lib.EndQKUsb()  # a 0 still holds the claim
            lib.LbDestroyWindow(self._window)
            self._window = None
            ready.put("InitQKUsb returned %d: %s" % (result, START_CAUSES.get(cause, "no cause")))
            return
        ready.put(None)
        message = _Message()
        while lib.LbGetMessage(ctypes.byref(message)) == 1:
            if message.message == _WM_STOP:
                break
            lib.LbDispatchMessage(ctypes.byref(message))
        lib.EndQKUsb()
        lib.LbDestroyWindow(self._window)
        self._window = None

    # ---- events

    def _window_proc(self, window: int, message: int, wparam: int, lparam: int) -> int:
        if message == EVENT_MESSAGE:
            text = None
            if wparam in TEXT_EVENTS:
                buffer = ctypes.create_string_buffer(TEXT_CAPACITY)
                n = self._lib.ReadCallId(buffer)  # in the handler: this event's text
                text = buffer.raw[:n].decode("ascii", "replace")
            self._events.put(Event(int(wparam), int(lparam), text))
        return 0

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """Yields each Event, oldest first, as the library posts them. Ends after `timeout`
        seconds (None: never) or after interrupt(). Ctrl-C raises KeyboardInterrupt within a
        tenth of a second."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            wait = _POLL_S
            if deadline is not None:
                wait = min(wait, deadline - time.monotonic())
                if wait <= 0:
                    return
            try:
                event = self._events.get(timeout=wait)
            except queue.Empty:
                continue
            if event is None:
                return
            yield event

    def interrupt(self) -> None:
        """Ends an events() loop; safe from any thread."""
        self._events.put(None)

    # ---- commands and texts

    def send(self, index: int, payload: Union[bytes, Sequence[int]] = b"") -> bool:
        """SendCmd: True when the first box took the whole frame."""
        payload = bytes(payload)
        if not 0 <= index <= 255 or len(payload) > 252:
            raise ValueError("index 0..255 and at most 252 payload bytes")
        return self._lib.SendCmd(index, len(payload), payload) == 1

    def dial(self, digits: str) -> bool:
        """The dial command with a dial string (0-9 * # P B C, at most 48 are dialled)."""
        return self.send(CMD_DIAL, digits.encode("ascii"))

    def text_of_slot(self, slot: int) -> Optional[str]:
        """The last text of the box in `slot` (for hosts with several boxes), or None."""
        address = self._lib.GetDecodeBuff(slot)
        if not address:
            return None
        length = ctypes.c_int32.from_address(address + 392).value
        length = max(0, min(length, TEXT_CAPACITY))
        return ctypes.string_at(address + 264, length).decode("ascii", "replace")
