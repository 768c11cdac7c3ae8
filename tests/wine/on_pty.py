#!/usr/bin/env python3
"""Runs a Windows program under Wine with COM1 on a fresh pty whose far end reads all that
comes (with --stalled: reads nothing) and never sends.

Usage: on_pty.py [--stalled] WINE_COM1_RUN PROGRAM.exe [ARGS...]

The program's output and exit status are passed on.
"""

import os
import select
import subprocess
import sys
import threading
import tty


def main():
    argv = sys.argv[1:]
    stalled = argv[:1] == ["--stalled"]
    if stalled:
        argv = argv[1:]
    if len(argv) < 2:
        print("usage: %s [--stalled] WINE_COM1_RUN PROGRAM.exe [ARGS...]" % sys.argv[0])
        return 2
    runner, program, args = argv[0], argv[1], argv[2:]
    if not os.path.isfile(program):
        print("FAILED: %s is missing (build the Windows build first)" % program)
        return 1
    master, slave = os.openpty()
    # A raw line without software flow control, as a serial port would start.
    tty.setraw(slave)
    stop = threading.Event()

    def drain():
        while not stop.is_set() and not stalled:
            if select.select([master], [], [], 0.05)[0]:
                try:
                    if not os.read(master, 65536):
                        return
                except OSError:
                    return

    drainer = threading.Thread(target=drain, daemon=True)
    drainer.start()
    status = subprocess.call([runner, os.ttyname(slave), program] + args)
    stop.set()
    drainer.join()
    os.close(master)
    os.close(slave)
    return status


if __name__ == "__main__":
    sys.exit(main())
