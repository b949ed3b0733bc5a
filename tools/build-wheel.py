#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds the Python wheel of linebox from the binding and an installed library folder:

    tools/build-wheel.py LIBDIR OUTDIR

LIBDIR holds liblinebox.so.1 and liblinebox-sim.so.1 (the stripped libraries of an install);
the wheel carries them in linebox/_lib, so that `import linebox` finds them with no
LD_LIBRARY_PATH. Written with the standard library alone: no build backend is needed, and
nothing is downloaded. Prints the wheel's path.
"""

import base64
import hashlib
import os
import re
import sys
import sysconfig
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(ROOT, "examples", "python", "linebox")
LIBRARIES = ("liblinebox.so.1", "liblinebox-sim.so.1")


def version():
    with open(os.path.join(ROOT, "include", "linebox.h"), encoding="utf-8") as header:
        match = re.search(r'^#define LINEBOX_VERSION "([^"]+)"', header.read(), re.M)
    if not match:
        sys.exit("build-wheel: include/linebox.h gives no LINEBOX_VERSION")
    return match.group(1)


def record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (name, digest, len(data))


def main(argv):
    if len(argv) != 2:
        sys.exit("usage: tools/build-wheel.py LIBDIR OUTDIR")
    libdir, outdir = argv
    ver = version()
    tag = "py3-none-" + sysconfig.get_platform().replace("-", "_").replace(".", "_")
    info = "linebox-%s.dist-info" % ver
    files = []
    for name in sorted(os.listdir(PACKAGE)):
        if name.endswith(".py"):
            with open(os.path.join(PACKAGE, name), "rb") as source:
                files.append(("linebox/" + name, source.read(), 0o644))
    for name in LIBRARIES:
        path = os.path.join(libdir, name)
        if not os.path.isfile(path):
            sys.exit("build-wheel: no %s in %s" % (name, libdir))
        with open(os.path.realpath(path), "rb") as library:
            files.append(("linebox/_lib/" + name, library.read(), 0o755))
    with open(os.path.join(ROOT, "LICENSE"), "rb") as licence:
        files.append((info + "/LICENSE", licence.read(), 0o644))
    metadata = "\n".join([
        "Metadata-Version: 2.1",
        "Name: linebox",
        "Version: " + ver,
        "Summary: Host library for the USB telephone-line box, with its simulated box",
        "License: MIT",
        "Classifier: License :: OSI Approved :: MIT License",
        "Classifier: Operating System :: POSIX :: Linux",
        "Requires-Python: >=3.8",
        "",
        "linebox drives the USB telephone-line box: events (hook states, ringing, caller ID,",
        "keys, DTMF) as Event objects, commands, and a simulated box for tests. The wheel",
        "carries liblinebox.so.1 and liblinebox-sim.so.1.",
        ""])
    wheel = "\n".join(["Wheel-Version: 1.0", "Generator: linebox build-wheel.py",
                       "Root-Is-Purelib: false", "Tag: " + tag, ""])
    files.append((info + "/METADATA", metadata.encode(), 0o644))
    files.append((info + "/WHEEL", wheel.encode(), 0o644))
    files.append((info + "/top_level.txt", b"linebox\n", 0o644))
    record = [record_line(name, data) for name, data, _ in files]
    record.append(info + "/RECORD,,")
    files.append((info + "/RECORD", ("\n".join(record) + "\n").encode(), 0o644))

    os.makedirs(outdir, exist_ok=True)
    out = os.path.join(outdir, "linebox-%s-%s.whl" % (ver, tag))
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data, mode in files:
            entry = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            entry.external_attr = (0o100000 | mode) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(entry, data)
    print(out)


if __name__ == "__main__":
    main(sys.argv[1:])
