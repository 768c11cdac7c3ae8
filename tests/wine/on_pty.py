#!/usr/bin/env python3
"""Runs a Windows program under Wine with COM1 on a fresh pty whose far end reads all that
comes and never sends.

Usage: on_pty.py WINE_COM1_RUN PROGRAM.exe [ARGS...]

The program's output and exit status are passed on.
"""

import os
import select
import subprocess
import sys
import threading
import tty


def main():
    if len(sys.argv) < 3:
        print("usage: %s WINE_COM1_RUN PROGRAM.exe [ARGS...]" % sys.argv[0])
        return 2
    runner, program, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    if not os.path.isfile(program):
        print("FAILED: %s is missing (build the Windows build first)" % program)
        return 1
    master, slave = os.openpty()
    # A raw line without software flow control, as a serial port would start.
    tty.setraw(slave)
    stop = threading.Event()

    def drain():
        while not stop.is_set():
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
