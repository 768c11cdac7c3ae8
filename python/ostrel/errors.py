"""The library's result codes and the exception raised for each."""

from __future__ import annotations

import enum
from typing import Dict, Optional, Type

from ._native import lib


class Result(enum.IntEnum):
    """The library's result codes: 0 is done, every failure a distinct negative code."""

    OK = 0
    NEGATIVE = -1
    TIMEOUT = -2
    NOT_SENT = -3
    NOT_OPEN = -4
    LOST = -5
    TOO_SMALL = -6
    BAD_ARGUMENT = -7
    WOKEN = -8
    OPEN_FAILED = -9
    NO_MEMORY = -10
    EVENTS_LOST = -11
    SYSTEM = -12


def strerror(code: int) -> str:
    """The library's words for a result code ("timed out", ...)."""
    text: bytes = lib.ostrel_strerror(code)
    return text.decode("utf-8", "replace")


class Error(Exception):
    """Base of every error of the library; ``code`` is the result code, ``name`` its name,
    ``device`` the panel's device (None when no panel was concerned). The classes that are
    also an OSError carry the system's reason as ``strerror`` and its number as ``errno``
    when the system gave one, and the device as ``filename``."""

    code: int = 0

    def __init__(self, message: Optional[str] = None, *, code: Optional[int] = None,
                 device: Optional[str] = None, os_text: str = "",
                 errno: Optional[int] = None) -> None:
        if code is not None:
            self.code = code
        if message is None:
            message = strerror(self.code)
        super().__init__(message)
        self.message = message
        self.device = device
        if isinstance(self, OSError):  # as OSError(errno, strerror, filename) fills them
            setattr(self, "errno", errno)
            setattr(self, "strerror", os_text or None)
            setattr(self, "filename", device)

    @property
    def name(self) -> str:
        """The code's name as the C header spells it ("OSTREL_TIMEOUT")."""
        try:
            return "OSTREL_" + Result(self.code).name
        except ValueError:
            return f"OSTREL_{self.code}"

    def __str__(self) -> str:
        return self.message


class NegativeReply(Error):
    """The panel answered a query with a negative status; ``value`` is what it sent."""

    code = Result.NEGATIVE

    def __init__(self, message: Optional[str] = None, *, value: str = "",
                 code: Optional[int] = None, device: Optional[str] = None) -> None:
        super().__init__(message, code=code, device=device)
        self.value = value


class Timeout(Error, TimeoutError):
    """No reply, or no event, within the time; a reopen that gave up says why its last try
    failed (``strerror``, ``errno``)."""

    code = Result.TIMEOUT


class NotSent(Error, TimeoutError):
    """The line did not go out whole within the write time-out."""

    code = Result.NOT_SENT


class NotOpen(Error, ConnectionError):
    """The port is not open (never opened, closed, or lost earlier)."""

    code = Result.NOT_OPEN


class PortLost(Error, ConnectionError):
    """The port went away during the call; ``strerror`` and ``errno`` say why."""

    code = Result.LOST


class TooSmall(Error, BufferError):
    """A buffer was too small for what the panel sent; nothing was cut."""

    code = Result.TOO_SMALL


class BadArgument(Error, ValueError):
    """An argument the library refuses: NUL, CR or LF where they cannot go, a query line too long,
    a text set_text cannot carry, a second query while one is awaited; the message says
    which."""

    code = Result.BAD_ARGUMENT


class Woken(Error):
    """Panel.wake() ended the wait."""

    code = Result.WOKEN


class OpenFailed(Error, OSError):
    """The port could not be opened; ``strerror`` is the system's reason, ``errno`` its
    number, ``filename`` the device."""

    code = Result.OPEN_FAILED


class NoMemory(Error, MemoryError):
    """The handle could not be allocated."""

    code = Result.NO_MEMORY


class EventsLost(Error):
    """Events were lost before the next one (a full queue, an event too long)."""

    code = Result.EVENTS_LOST


class SystemRefused(Error, OSError):
    """The system refused a resource such as descriptors; ``strerror`` is its reason."""

    code = Result.SYSTEM


class EventsLostWarning(UserWarning):
    """Told when the panel's events were lost before the next one was handed over."""


_ALL: "tuple[Type[Error], ...]" = (NegativeReply, Timeout, NotSent, NotOpen, PortLost, TooSmall,
                                   BadArgument, Woken, OpenFailed, NoMemory, EventsLost,
                                   SystemRefused)
_CLASSES: Dict[int, Type[Error]] = {cls.code: cls for cls in _ALL}


def error_class(code: int) -> Type[Error]:
    """The exception class for a result code (Error itself for an unknown one)."""
    return _CLASSES.get(code, Error)
