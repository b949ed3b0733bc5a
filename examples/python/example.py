"""Prints the library's events until Ctrl-C.

    python3 example.py [LIBRARY]          # liblinebox.so by default (or $LINEBOX_LIBRARY)
    python3 example.py --sim [LIBRARY]    # liblinebox-sim.so: plays a call on a simulated box,
                                          # dials, and ends when the box is unplugged
"""

import sys
import threading
import time

from linebox import Linebox, LineboxError


def play_call(sim, host):
    """A ring, a caller ID, the # key, then the host dials and the box goes."""
    box = sim.plug(1)
    if not sim.wait_reading(box):
        return
    time.sleep(0.3)  # the box is read just before event 1 is posted: let the host see it first
    sim.feed(box, [0xFF, 0x01, 0xE5])
    # 25 December 14:30, number 13800555
    sim.feed(box, [0xFF, 0x0B, 0xD1, 0x00, 0x16, 12, 25, 14, 30, 0x13, 0x80, 0x05, 0x55])
    sim.feed(box, [0xFF, 0x02, 0xD8, 0x0B])
    print("dial 10086:", "sent" if host.dial("10086") else "not sent", flush=True)
    # A model-1 output report is 00, a count, then that many bytes of the frame.
    frame = b"".join(r[2:2 + r[1]] for r in sim.take_output(box, 2))
    print("box received:", frame.hex(" "), flush=True)
    sim.unplug(box)


def main(argv):
    simulate = "--sim" in argv
    argv = [a for a in argv if a != "--sim"]
    library = argv[0] if argv else ("liblinebox-sim.so" if simulate else None)
    host = Linebox(library)
    try:
        host.start()
    except LineboxError as error:
        print("linebox:", error, file=sys.stderr)
        return 1
    print("listening; Ctrl-C ends", flush=True)
    try:
        if simulate:
            threading.Thread(target=play_call, args=(host.sim, host), daemon=True).start()
        for event in host.events():
            print(event, flush=True)
            if event.symbol:
                print("  key", event.symbol, flush=True)
            if simulate and event.code == 2:
                break
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    finally:
        host.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
