"""linebox for Python: a ctypes binding of the library, its message pump and the simulated box.

    with Linebox() as box:                 # loads liblinebox.so and starts it
        for event in box.events():         # pumps; Ctrl-C raises KeyboardInterrupt
            print(event)

Linebox("liblinebox-sim.so") loads the simulated-box library; its .sim gives the LbSim calls.
For Linux hosts: the window and its pump are the library's own (linebox_posix.h).
The thread that starts the library must be the one that iterates events(): the library's
device watch window lives on it. Commands (send, dial) may come from any thread.
"""

import ctypes
import os
import sys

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

# Messages of the pump.
_WM_USER = 0x0400
_WAIT_MS = 100  # the longest the pump sleeps before Python may handle Ctrl-C


class LineboxError(Exception):
    pass


class Event:
    """One event: code, value and, for text-bearing events, the text read in its handler.

    For events 14, 24, 25 and 26 the text is split into date ("MMDDHHMM") and number; for 35
    and 36 number is the whole text and date is empty."""

    __slots__ = ("code", "value", "text", "date", "number")

    def __init__(self, code, value, text=None):
        self.code = code
        self.value = value
        self.text = text
        self.date = None
        self.number = None
        if text is not None:
            if code in NUMBER_EVENTS and len(text) >= DATE_STAMP_LENGTH:
                self.date, self.number = text[:DATE_STAMP_LENGTH], text[DATE_STAMP_LENGTH:]
            else:
                self.date, self.number = "", text

    @property
    def name(self):
        return EVENT_NAMES.get(self.code, "event %d" % self.code)

    @property
    def symbol(self):
        """The key of a DTMF event (16, 34): "0".."9", "*", "#", or None."""
        if self.code not in (16, 34):
            return None
        if 0 <= self.value <= 9:
            return str(self.value)
        return DTMF_SYMBOLS.get(self.value)

    def __repr__(self):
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


class SimOutput(ctypes.Structure):
    """One output report the library wrote to a simulated box."""
    _fields_ = [("length", ctypes.c_uint32), ("result", ctypes.c_uint32),
                ("tick", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("timeUs", ctypes.c_int64), ("data", ctypes.c_ubyte * 64)]

    def bytes(self):
        return bytes(self.data[:min(self.length, 64)])


class SimBox:
    """The simulated boxes of liblinebox-sim.so."""

    def __init__(self, lib):
        self._lib = lib
        for name, args in (("LbSimPlugBox", [ctypes.c_int]),
                           ("LbSimUnplug", [ctypes.c_int]),
                           ("LbSimFeedBytes", [ctypes.c_int, ctypes.c_char_p, ctypes.c_int,
                                               ctypes.c_int]),
                           ("LbSimWaitReading", [ctypes.c_int, ctypes.c_int]),
                           ("LbSimWaitInputTaken", [ctypes.c_int, ctypes.c_int]),
                           ("LbSimWaitOutput", [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
                           ("LbSimTakeOutput", [ctypes.c_int, ctypes.POINTER(SimOutput),
                                                ctypes.c_int])):
            getattr(lib, name).argtypes = args
            getattr(lib, name).restype = ctypes.c_int

    def plug(self, model=1):
        """Plugs a standard box of model 1..4; returns its id."""
        box = self._lib.LbSimPlugBox(model)
        if box <= 0:
            raise LineboxError("LbSimPlugBox(%d) failed" % model)
        return box

    def unplug(self, box):
        return self._lib.LbSimUnplug(box) == 1

    def wait_reading(self, box, timeout_ms=5000):
        """True once the library reads the box."""
        return self._lib.LbSimWaitReading(box, timeout_ms) == 1

    def feed(self, box, frame, timeout_ms=5000):
        """Sends bytes from the box and waits until the library has read them."""
        frame = bytes(frame)
        if self._lib.LbSimFeedBytes(box, frame, len(frame), 0) < 0:
            raise LineboxError("LbSimFeedBytes failed")
        return self._lib.LbSimWaitInputTaken(box, timeout_ms) == 1

    def take_output(self, box, count=1, timeout_ms=2000):
        """The output reports the library wrote, oldest first, after waiting for count."""
        self._lib.LbSimWaitOutput(box, count, timeout_ms)
        reports = (SimOutput * 64)()
        n = self._lib.LbSimTakeOutput(box, reports, 64)
        return [reports[i].bytes() for i in range(max(n, 0))]


class Linebox:
    """The library, its host window and pump. One per process (the library allows one)."""

    def __init__(self, library=None):
        library = library or os.environ.get("LINEBOX_LIBRARY", "liblinebox.so")
        self._lib = ctypes.CDLL(library)
        lib = self._lib
        lib.LbCreateWindow.argtypes = [_WindowProc, ctypes.c_void_p]
        lib.LbCreateWindow.restype = ctypes.c_void_p
        lib.LbDestroyWindow.argtypes = [ctypes.c_void_p]
        lib.LbPeekMessage.argtypes = [ctypes.POINTER(_Message)]
        lib.LbWaitMessage.argtypes = [ctypes.c_uint32]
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
        self.sim = SimBox(lib) if hasattr(lib, "LbSimPlugBox") else None
        self._proc = _WindowProc(self._window_proc)  # kept alive while the window lives
        self._window = None
        self._pending = []
        self._stopping = False

    # ---- start and stop

    def start(self):
        """Makes the host window and starts the library on this thread."""
        self._window = self._lib.LbCreateWindow(self._proc, None)
        if not self._window:
            raise LineboxError("no window")
        result = self._lib.InitQKUsb(0, self._window)
        if result != 1:
            if result == 0:
                self._lib.EndQKUsb()  # a 0 still holds the claim
            self._lib.LbDestroyWindow(self._window)
            self._window = None
            raise LineboxError("InitQKUsb returned %d%s" % (
                result, " (another program runs the library)" if result == -1 else ""))
        return self

    def stop(self):
        """Stops the library (blocks about a second) and destroys the window."""
        if self._window:
            self._lib.EndQKUsb()
            self._lib.LbDestroyWindow(self._window)
            self._window = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    # ---- events

    def _window_proc(self, window, message, wparam, lparam):
        if message == EVENT_MESSAGE:
            text = None
            if wparam in TEXT_EVENTS:
                buffer = ctypes.create_string_buffer(TEXT_CAPACITY)
                n = self._lib.ReadCallId(buffer)  # in the handler: this event's text
                text = buffer.raw[:n].decode("ascii", "replace")
            self._pending.append(Event(int(wparam), int(lparam), text))
        elif message == _WM_USER:
            self._stopping = True
        return 0

    def events(self, timeout=None):
        """Pumps messages and yields each Event. Ends after `timeout` seconds (None: never)
        or after interrupt() from another thread. Ctrl-C raises KeyboardInterrupt within
        a tenth of a second."""
        import time
        deadline = None if timeout is None else time.monotonic() + timeout
        message = _Message()
        self._stopping = False
        while not self._stopping:
            while self._lib.LbPeekMessage(ctypes.byref(message)) == 1:
                self._lib.LbDispatchMessage(ctypes.byref(message))
                while self._pending:
                    yield self._pending.pop(0)
            if deadline is not None and time.monotonic() >= deadline:
                return
            # Short waits, so that Python runs its signal handlers in between.
            self._lib.LbWaitMessage(_WAIT_MS)

    def interrupt(self):
        """Ends events() on the pumping thread; safe from any thread."""
        if self._window:
            self._lib.LbPostMessage(self._window, _WM_USER, 0, 0)

    # ---- commands and texts

    def send(self, index, payload=b""):
        """SendCmd: True when the first box took the whole frame."""
        payload = bytes(payload)
        if not 0 <= index <= 255 or len(payload) > 252:
            raise ValueError("index 0..255 and at most 252 payload bytes")
        return self._lib.SendCmd(index, len(payload), payload) == 1

    def dial(self, digits):
        """The dial command with a dial string (0-9 * # P B C, at most 48 are dialled)."""
        return self.send(CMD_DIAL, digits.encode("ascii"))

    def text_of_slot(self, slot):
        """The last text of the box in `slot` (for hosts with several boxes), or None."""
        address = self._lib.GetDecodeBuff(slot)
        if not address:
            return None
        length = ctypes.c_int32.from_address(address + 392).value
        length = max(0, min(length, TEXT_CAPACITY))
        return ctypes.string_at(address + 264, length).decode("ascii", "replace")


if __name__ == "__main__":
    sys.exit("linebox.py is a module; see example.py")
