# SPDX-License-Identifier: MIT
"""Prints the library's events until Ctrl-C.

    python3 example.py [LIBRARY]          # the real library (the wheel's, $LINEBOX_LIBRARY or
                                          # the system's), or the one named
    python3 example.py --sim [LIBRARY]    # the simulated-box library: plays a call on a
                                          # simulated box, dials, and ends when it is unplugged
"""

import sys
import threading
import time

from linebox import HANDSET, Linebox, LineboxError


def play_call(host):
    """A ring, a caller ID, the handset lifted, the # key, then the host dials and the box goes."""
    sim = host.sim
    box = sim.plug(1)
    if not sim.wait_reading(box):
        return
    time.sleep(0.3)  # the box is read just before event 1 is posted: let the host see it first
    sim.send_ring(box)
    sim.send_caller_id(box, "12251430", "13800555")  # 25 December 14:30, number 13800555
    sim.send_hook(box, HANDSET, off_hook=True)
    sim.send_dtmf(box, "#")
    print("dial 10086:", "sent" if host.dial("10086") else "not sent", flush=True)
    # A model-1 output report is 00, a count, then that many bytes of the frame.
    frame = b"".join(r[2:2 + r[1]] for r in sim.take_output(box, 2))
    print("box received:", frame.hex(" "), flush=True)
    sim.unplug(box)


def main(argv):
    simulate = "--sim" in argv
    argv = [a for a in argv if a != "--sim"]
    try:
        host = Linebox(argv[0] if argv else None, sim=simulate)
        host.start()
    except LineboxError as error:
        print("linebox:", error, file=sys.stderr)
        return 1
    print("listening; Ctrl-C ends", flush=True)
    try:
        if simulate:
            threading.Thread(target=play_call, args=(host,), daemon=True).start()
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
