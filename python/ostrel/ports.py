"""The serial ports present, as the library lists them."""

from __future__ import annotations

import ctypes
import os
import re
from typing import List, NamedTuple, Optional

from ._native import PortInfoStruct, lib

_USB_IDS = re.compile(r"(?:\bUSB ([0-9A-Fa-f]{4}):([0-9A-Fa-f]{4})\b|"
                      r"VID_([0-9A-Fa-f]{4})&PID_([0-9A-Fa-f]{4}))")


class PortInfo(NamedTuple):
    """One serial port: ``device`` to open it by, ``description`` (maker, product, bus or
    driver, a stable by-id name; may be empty), and the USB ids when it is a USB port."""

    device: str
    description: str
    vid: Optional[int]
    pid: Optional[int]

    @property
    def hwid(self) -> str:
        """The USB ids as pyserial writes them ("USB VID:PID=0403:6001"), or "n/a"."""
        if self.vid is None or self.pid is None:
            return "n/a"
        return f"USB VID:PID={self.vid:04X}:{self.pid:04X}"


def list_ports() -> List[PortInfo]:
    """The serial ports present, in name order; OSError when they cannot be listed."""
    size = 64
    while True:
        ports = (PortInfoStruct * size)()
        count = lib.com_list_ports(ports, size)
        if count < 0:
            errno = ctypes.get_errno()
            raise OSError(errno, os.strerror(errno) if errno else "cannot list serial ports")
        if count <= size:
            break
        size = count
    found = []
    for port in ports[:count]:
        description = port.about.decode("utf-8", "replace")
        ids = _USB_IDS.search(description)
        vid = pid = None
        if ids:
            vid_text, pid_text = (ids.group(1), ids.group(2)) if ids.group(1) else \
                (ids.group(3), ids.group(4))
            vid, pid = int(vid_text, 16), int(pid_text, 16)
        found.append(PortInfo(port.name.decode("utf-8", "surrogateescape"), description, vid, pid))
    return found
