"""ostrel: a display panel on a serial line, from Python.

The panel holds pages of named objects and speaks short text lines; a :class:`Panel` sets
their properties, asks for their values and hands over the panel's events::

    import ostrel

    with ostrel.Panel("/dev/ttyUSB0") as panel:
        panel.set_text("e1", "Hello")
        print(panel.query("a1", "value"))
        for event in panel.events(timeout=10):
            print(event.object, event.name, event.value)

Every failure raises a subclass of :class:`ostrel.Error`, which also derives from the
built-in exception a Python program catches (TimeoutError, ConnectionError, OSError,
ValueError). The trace goes to the logger "ostrel", silent until logging is configured.
The library itself (libostrel) is found through OSTREL_LIBRARY, beside the package, in
the prefix that installed the package, or by ctypes.util.find_library.
"""

from ._native import path as library_path
from .errors import (BadArgument, Error, EventsLost, EventsLostWarning, NegativeReply, NoMemory,
                     NotOpen, NotSent, OpenFailed, PortLost, Result, SystemRefused, Timeout,
                     TooSmall, Woken, strerror)
from .panel import Event, Panel, TraceKind
from .ports import PortInfo, list_ports
from ._native import lib as _lib

__all__ = [
    "Panel", "Event", "TraceKind", "list_ports", "PortInfo", "Result", "strerror", "Error",
    "NegativeReply", "Timeout", "NotSent", "NotOpen", "PortLost", "TooSmall", "BadArgument",
    "Woken", "OpenFailed", "NoMemory", "EventsLost", "SystemRefused", "EventsLostWarning",
    "library_version", "library_path", "__version__",
]

__version__ = "0.3.0"


def library_version() -> str:
    """The version of the libostrel loaded ("0.3.0")."""
    number = _lib.ostrel_version()
    return f"{number >> 16}.{(number >> 8) & 0xFF}.{number & 0xFF}"
