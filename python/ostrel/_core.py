"""One handle's calls, waits and wake-ups, for every caller: the blocking calls, other threads
and the asyncio side all go through a Core, which nothing above it is imported by.

Rules kept here:
- one thread at a time in the library with a handle; a thread that wants it while another
  waits wakes the waiter, which lets it in and goes on;
- a handle is freed only when no call is inside the library with it, so a daemon thread
  still waiting at exit never has its handle freed under it (the handle is left to the exit);
- close() ends every wait, and a call that began before it ends with NotOpen, so that a
  waiting reopen never opens the port again after it;
- a wake-up nobody asked for (left over from a wait that ended otherwise) is never told: the
  wait goes on.
"""

from __future__ import annotations

import contextlib
import ctypes
import enum
import errno as errno_codes
import logging
import math
import os
import threading
import time
import warnings
import weakref
from typing import Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union

from . import errors
from ._native import LINE_MAX, TRACE_FN, UINT32_MAX, Options, lib
from .errors import Result

#: A text as the calls take it: str (UTF-8 with surrogateescape) or bytes.
Text = Union[str, bytes]

#: The package's logger; each panel logs to a child of it ("ostrel.lobby").
logger = logging.getLogger("ostrel")
# A library is silent until the program configures logging.
logger.addHandler(logging.NullHandler())

_BUFFER_SIZE = LINE_MAX + 1
# Windows ends a wait only at its read slices: waits are cut into slices so Ctrl-C is seen.
_SLICE_MS = 100 if os.name == "nt" else None
# The system's words for each errno, to give an OSError its number back from the text.
_ERRNO_BY_TEXT = {os.strerror(number): number for number in sorted(errno_codes.errorcode,
                                                                    reverse=True)}


def _no_check() -> int:  # an interpreter without the C API: signals are seen at the next step
    return 0


_check_signals: Callable[[], int] = _no_check
try:
    _pythonapi_check = ctypes.pythonapi.PyErr_CheckSignals
    _pythonapi_check.restype = ctypes.c_int
    _pythonapi_check.argtypes = []
    _check_signals = _pythonapi_check
except AttributeError:
    pass


def encode(text: Text, what: str) -> bytes:
    """The bytes of a text: a str as UTF-8 with surrogateescape, bytes as given; NUL refused."""
    if isinstance(text, str):
        data = text.encode("utf-8", "surrogateescape")
    elif isinstance(text, (bytes, bytearray, memoryview)):
        data = bytes(text)
    else:
        raise TypeError(f"{what} must be str or bytes, not {type(text).__name__}")
    if b"\0" in data:
        raise errors.BadArgument(f"{what} holds a NUL byte, which no line can carry")
    return data


def decode(data: bytes) -> str:
    """A text from the panel's bytes; bytes that are no UTF-8 become surrogate escapes."""
    return data.decode("utf-8", "surrogateescape")


def milliseconds(seconds: Optional[float], what: str, forever: int = UINT32_MAX) -> int:
    """Seconds as the library's milliseconds; None (or an infinite time) is for ever."""
    if seconds is None or seconds == math.inf:
        return forever
    if seconds != seconds or seconds < 0:
        raise ValueError(f"{what} must be a number of seconds of at least 0, not {seconds!r}")
    return min(int(seconds * 1000 + 0.5), UINT32_MAX - 1)


def deadline_of(timeout: Optional[float], what: str) -> Optional[float]:
    """The monotonic time a wait of timeout seconds ends at; None for ever."""
    if timeout is None or timeout == math.inf:
        return None
    milliseconds(timeout, what)
    return time.monotonic() + timeout


def left_ms(deadline: Optional[float]) -> int:
    """The milliseconds left until deadline, as one wait of the library may take them."""
    if deadline is None:
        ms = UINT32_MAX
    else:
        ms = max(0, min(int((deadline - time.monotonic()) * 1000 + 0.999), UINT32_MAX - 1))
    if _SLICE_MS is not None:
        ms = min(ms, _SLICE_MS)
    return ms


class TraceKind(enum.IntEnum):
    """What a trace line tells."""

    SENT = 1       #: a host line went out: "<-object.property=value"
    RECEIVED = 2   #: an event or reply line was taken in: "->E+b1.clicked=1"
    ERROR = 3      #: "Error: ..."
    WARNING = 4    #: "Warning: ..."


_LEVELS = {1: logging.DEBUG, 2: logging.DEBUG, 3: logging.ERROR, 4: logging.WARNING}
_KINDS = {int(kind): kind for kind in TraceKind}


class Event(NamedTuple):
    """One event from the panel: ``E+object.name=value``."""

    object: str
    name: str
    value: str

    @property
    def value_bytes(self) -> bytes:
        """The value's bytes as the panel sent them."""
        return self.value.encode("utf-8", "surrogateescape")


#: The program's trace callable: called as fn(kind, line).
TraceCallable = Callable[[TraceKind, str], object]


class TraceChoice:
    """Where a panel's trace goes: ``target`` or, when None, its logger. The Panel holds it;
    the handle's sink reaches it only by a weak reference, so a trace callable that refers
    back to the Panel's owner never keeps the Panel from being collected."""

    __slots__ = ("target", "__weakref__")

    def __init__(self, target: Optional[TraceCallable]) -> None:
        self.target = target


class _TraceSink:
    """Takes the handle's trace lines; holds nothing that leads back to its Panel."""

    __slots__ = ("choice", "error", "callback", "busy", "log", "extra", "last_error")

    def __init__(self, choice: TraceChoice, log: logging.Logger, extra: Dict[str, str]) -> None:
        self.choice: "Callable[[], Optional[TraceChoice]]" = weakref.ref(choice)
        self.error: Optional[BaseException] = None
        self.busy = False
        self.log = log
        self.extra = extra
        self.last_error = ""  # the last error line of the call under way: its reason
        self.callback = TRACE_FN(self._line)

    def _line(self, _user: object, kind: int, line: "ctypes._Pointer[ctypes.c_char]",
              length: int) -> None:
        self.emit(kind, decode(ctypes.string_at(line, length)))

    def emit(self, kind: int, text: str) -> None:
        """One trace line to the program's callable or the panel's logger."""
        if kind == TraceKind.ERROR:
            self.last_error = text
        choice = self.choice()
        target = choice.target if choice is not None else None
        if target is None:
            level = _LEVELS.get(kind, logging.INFO)
            if self.log.isEnabledFor(level):
                self.log.log(level, "%s", text, extra=self.extra)
            return
        self.busy = True
        try:
            target(_KINDS.get(kind, TraceKind.ERROR), text)
        except BaseException as error:  # raised from the call that was running
            if self.error is None:
                self.error = error
        finally:
            self.busy = False


def _reason(line: str) -> str:
    """An error trace line's reason, without its "Error: " and the exclamation mark."""
    if line.startswith("Error:"):
        line = line[len("Error:"):].strip()
    return line.rstrip("!").replace("! ", ": ")


class Abandoned(Exception):
    """Internal: the caller of a wait gave it up (a cancelled asyncio waiter)."""


class Core:
    """A handle of the library and the rules of its use by any number of callers."""

    def __init__(self, device: str, *, baud: int, xonxoff: bool, query_timeout: Optional[float],
                 write_timeout: float, trace: TraceChoice, name: Optional[str]) -> None:
        self.device = device
        self.name = name if name else device
        options = Options()
        lib.ostrel_options_init_size(ctypes.byref(options), ctypes.sizeof(options))
        device_bytes = encode(device, "device")
        options.device = device_bytes
        if not isinstance(baud, int) or isinstance(baud, bool) or not 0 < baud <= UINT32_MAX:
            raise ValueError(f"baud must be a whole number from 1 to {UINT32_MAX}, not {baud!r}")
        options.baud = baud
        options.xonxoff = 1 if xonxoff else 0
        self.query_timeout = None if query_timeout == math.inf else query_timeout
        options.query_timeout_ms = milliseconds(query_timeout, "query_timeout", UINT32_MAX - 1)
        options.write_timeout_ms = milliseconds(write_timeout, "write_timeout", UINT32_MAX - 1)
        self.write_timeout = None if write_timeout == math.inf else write_timeout
        self.log = logger.getChild(self.name)
        self.sink = _TraceSink(trace, self.log, {"device": device, "panel": self.name})
        handle = ctypes.c_void_p()
        code = lib.ostrel_new(ctypes.byref(handle), ctypes.byref(options))
        if code != Result.OK:
            self._ptr: Optional[ctypes.c_void_p] = None
            self.raise_for(code)
        self._ptr = handle
        lib.ostrel_set_trace(handle, self.sink.callback, None)

        # _state guards the counters; _lock is the handle's turn.
        self._state = threading.Condition(threading.Lock())
        self._lock = threading.Lock()
        self._owner: Optional[int] = None
        self._calls = 0           # callers inside a turn or the library
        self._waiting = 0         # threads that asked for the turn while a wait held it
        self._in_wait = False     # the turn's holder waits, and lets others in when woken
        self._since = 0           # the close count when the turn's holder began
        self._wake_asked = False
        self._closes = 0
        self._free_asked = False
        self._freed = False
        self._lost_told = 0
        self._opens = 0           # opens that succeeded: a new port, whatever its number
        self._port_seen: Tuple[int, int] = (-1, 0)
        self._port_end: Optional[str] = None  # why the port is not open: its loss, a close
        self._port_watchers: "weakref.WeakSet[PortWatcher]" = weakref.WeakSet()
        self._when_free: List[Callable[[], object]] = []
        self._object = ctypes.create_string_buffer(_BUFFER_SIZE)
        self._name = ctypes.create_string_buffer(_BUFFER_SIZE)
        self._value = ctypes.create_string_buffer(_BUFFER_SIZE)

    # ---- the handle's life

    def release(self) -> None:
        """The Panel is gone: the handle is freed now, or by the last call still inside the
        library with it. At exit a thread still waiting keeps it: it is left to the exit."""
        with self._state:
            if self._free_asked:
                return
            self._free_asked = True
            busy = self._calls > 0
            if busy and self._ptr is not None and threading.main_thread().is_alive():
                lib.ostrel_wake(self._ptr)  # its wait ends with NotOpen; the last one out frees
        if not busy:
            self._free()

    def _free(self) -> None:
        with self._state:
            if self._freed or self._ptr is None:
                return
            self._freed = True
            ptr, self._ptr = self._ptr, None
        lib.ostrel_free(ptr)

    @contextlib.contextmanager
    def native(self) -> Iterator[Optional[ctypes.c_void_p]]:
        """The handle for a call that needs no turn (is_open, fd, wake, ...), or None once it
        is freed; never freed while the call runs."""
        with self._state:
            ptr = None if self._free_asked else self._ptr
            if ptr is not None:
                self._calls += 1
        if ptr is None:
            yield None
            return
        try:
            yield ptr
        finally:
            self._leave()

    def _leave(self) -> None:
        with self._state:
            self._calls -= 1
            free = self._free_asked and self._calls == 0
        if free:
            self._free()

    # ---- turns

    def _enter(self, blocking: bool, closing: bool = False) -> bool:
        me = threading.get_ident()
        if self._owner == me:
            if self.sink.busy:
                raise RuntimeError("the trace callable may not call its own Panel")
            raise RuntimeError("the Panel is already in a call on this thread")
        with self._state:
            if self._ptr is None or self._free_asked:
                raise errors.NotOpen(f"{self.device}: the Panel's handle is gone",
                                     device=self.device)
            since = self._closes
            self._calls += 1
        try:
            if not self._lock.acquire(blocking=False):
                if not blocking:
                    self._leave()
                    return False
                with self._state:
                    self._waiting += 1
                    kick = self._in_wait
                try:
                    if kick:
                        lib.ostrel_wake(self._ptr)  # the waiting poll or reopen lets this in
                    self._lock.acquire()
                finally:
                    with self._state:
                        self._waiting -= 1
                        self._state.notify_all()
        except BaseException:
            self._leave()
            raise
        self._owner = me
        self._since = since
        self.sink.last_error = ""
        # A close, or the Panel's end, came while it waited for the turn.
        if (self._closes != since and not closing) or self._free_asked:
            self._exit()
            raise self._closed_error()
        return True

    def _exit(self) -> None:
        ptr = self._ptr
        assert ptr is not None
        port = (int(lib.ostrel_fd(ptr)), self._opens)
        changed = port != self._port_seen
        self._port_seen = port
        self._owner = None
        self._lock.release()
        with self._state:
            waiting_free, self._when_free = self._when_free, []
        self._leave()
        if changed:
            for watcher in list(self._port_watchers):
                watcher.port_changed()
        for callback in waiting_free:
            callback()

    @contextlib.contextmanager
    def turn(self, closing: bool = False) -> Iterator[ctypes.c_void_p]:
        """The handle for one thread: waits for its turn (waking a waiter that lets it in)."""
        self._enter(blocking=True, closing=closing)
        try:
            assert self._ptr is not None
            yield self._ptr
        finally:
            self._exit()

    @contextlib.contextmanager
    def try_turn(self) -> Iterator[Optional[ctypes.c_void_p]]:
        """The handle when no other thread has it, else None at once (an event loop never
        waits for a turn)."""
        if not self._enter(blocking=False):
            yield None
            return
        try:
            assert self._ptr is not None
            yield self._ptr
        finally:
            self._exit()

    def when_free(self, callback: Callable[[], object]) -> None:
        """Calls callback (on the thread that lets go) when the turn is next let go."""
        with self._state:
            self._when_free.append(callback)
        if not self._lock.locked():  # it was let go meanwhile
            with self._state:
                pending, self._when_free = self._when_free, []
            for waiting in pending:
                waiting()

    def _let_others_in(self) -> None:
        """Called holding the turn in a wait: lets the threads that asked for it have it."""
        since = self._since
        self._owner = None
        self._lock.release()
        try:
            with self._state:
                while self._waiting:
                    self._state.wait()
        finally:  # held again whatever ends the wait, as the caller's release expects
            self._lock.acquire()
            self._owner = threading.get_ident()
            self._since = since

    def _enter_wait(self) -> None:
        while True:
            with self._state:
                if not self._waiting:
                    self._in_wait = True
                    return
            self._let_others_in()

    # ---- waits and wake-ups

    def wake_native(self) -> None:
        """Ends the library's wait on this handle, for a reason the waiter finds itself."""
        with self.native() as ptr:
            if ptr is not None:
                lib.ostrel_wake(ptr)

    def wake(self) -> None:
        """The program's wake(): the waiting call (or the next) ends with Woken."""
        self._wake_asked = True
        self.wake_native()

    def closed_since_turn(self) -> bool:
        """True when close() came since the holder of the turn began its call."""
        return self._closes != self._since or self._free_asked

    def woken(self, *, may_yield: bool, stop: Optional[Callable[[], bool]] = None,
              abandon: Optional[Callable[[], bool]] = None) -> bool:
        """A wait ended woken. Raises what woke it: a signal's exception, NotOpen for a
        close, Woken for wake(), Abandoned for a caller that gave up; True for stop();
        otherwise (another thread's turn, a wake-up left over) False: the wait goes on."""
        if _check_signals() != 0:
            raise KeyboardInterrupt  # pragma: no cover - the pythonapi call raises itself
        if self.closed_since_turn():
            self._wake_asked = False  # the close took it
            raise self._closed_error()
        if self._wake_asked:
            self._wake_asked = False
            raise errors.Woken(f"{self.device}: woken by Panel.wake()", device=self.device)
        if stop is not None and stop():
            return True
        if abandon is not None and abandon():
            raise Abandoned()
        if may_yield and self._waiting:
            self._let_others_in()
        return False

    def wait(self, step: Callable[[int], int], deadline: Optional[float], *,
             kickable: bool = True, stop: Optional[Callable[[], bool]] = None,
             abandon: Optional[Callable[[], bool]] = None) -> int:
        """Runs step(ms) in the turn until it ends otherwise than woken or by a slice (the
        time left each time); returns its code (WOKEN only when stop() asked it)."""
        while True:
            ms = left_ms(deadline)
            if kickable and ms:
                self._enter_wait()
            try:
                code = step(ms)
            finally:
                self._in_wait = False
            code = self.after_call(code)
            if code == Result.WOKEN:
                if self.woken(may_yield=kickable, stop=stop, abandon=abandon):
                    return code
                continue
            if code == Result.TIMEOUT and (deadline is None or (
                    _SLICE_MS is not None and time.monotonic() < deadline)):
                if abandon is not None and abandon():
                    raise Abandoned()
                continue  # a slice ended
            return code

    def after_call(self, code: int) -> int:
        """Raises what the program's trace callable raised during the call; passes code on."""
        error = self.sink.error
        if error is not None:
            self.sink.error = None
            raise error
        return code

    # ---- the port

    def opened(self) -> None:
        """Called in the turn after an open that succeeded: a new port to watch."""
        self._opens += 1
        self._port_end = None

    def close(self) -> None:
        """Ends every wait and every call begun before it, then closes the port."""
        with self._state:
            if self._ptr is None or self._free_asked:
                return
            self._closes += 1
            busy = self._calls > 0
        if busy:
            self.wake_native()
        with self.turn(closing=True) as ptr:
            lib.ostrel_close(ptr)
            self._port_end = f"{self.device}: the Panel was closed"
            self.after_call(0)

    @property
    def close_count(self) -> int:
        """How many times close() came: a call that began before one ends."""
        return self._closes

    @property
    def port_opens(self) -> int:
        """How many opens succeeded: a port anew, even when its descriptor's number is not."""
        return self._opens

    def add_port_watcher(self, watcher: "PortWatcher") -> None:
        """watcher.port_changed() is called after each call that opened, closed or lost the
        port (on the thread that made it); it is held weakly."""
        self._port_watchers.add(watcher)

    @property
    def is_open(self) -> bool:
        with self.native() as ptr:
            return ptr is not None and lib.ostrel_is_open(ptr) == 1

    def fd(self) -> int:
        with self.native() as ptr:
            return int(lib.ostrel_fd(ptr)) if ptr is not None else -1

    def pending(self) -> bool:
        with self.native() as ptr:
            return ptr is not None and lib.ostrel_pending(ptr) == 1

    def events_lost(self) -> int:
        with self.native() as ptr:
            return int(lib.ostrel_events_lost(ptr)) if ptr is not None else 0

    def os_error(self) -> str:
        with self.native() as ptr:
            return decode(lib.ostrel_os_error(ptr) or b"") if ptr is not None else ""

    def port_end_error(self) -> errors.Error:
        """Why the port is not open, as the exception a waiter gets."""
        reason = self._port_end
        if reason is not None and "port lost" in reason:
            return errors.PortLost(reason, device=self.device)
        return errors.NotOpen(reason or f"{self.device}: the port is not open",
                              device=self.device)

    def _closed_error(self) -> errors.NotOpen:
        return errors.NotOpen(f"{self.device}: the Panel was closed", device=self.device)

    # ---- the calls both front ends make

    def open(self) -> None:
        """Opens the port (letting go of it first when open)."""
        with self.turn() as ptr:
            code = self.after_call(lib.ostrel_open(ptr))
            if code == Result.OK:
                self.opened()
            self.raise_for_open(code)

    def reopen_step(self, ptr: ctypes.c_void_p, ms: int) -> int:
        """One ostrel_reopen of at most ms in the turn; an open marks the new port."""
        code = int(lib.ostrel_reopen(ptr, ms))
        if code == Result.OK:
            self.opened()
        return code

    def set_line(self, ptr: ctypes.c_void_p, call: Callable[..., int], line: Tuple[bytes, ...],
                 abandon: Optional[Callable[[], bool]] = None) -> None:
        """A set in the turn. A wait for a stalled device that ended woken cannot go on without
        sending the line twice: close, wake() and signals end it with their own exception, a
        wake-up for nobody as a line not sent whole."""
        code = self.after_call(call(ptr, *line))
        if code == Result.WOKEN:
            self.woken(may_yield=False, abandon=abandon)
            raise errors.NotSent(f"{self.device}: the wait for the device to take the line "
                                 "ended; what went out of it is finished ahead of the next "
                                 "line", device=self.device)
        self.raise_for(code)

    def send_query(self, ptr: ctypes.c_void_p, line: Tuple[bytes, bytes]) -> None:
        """Sends a query's line in the turn and marks its reply awaited."""
        code = self.after_call(lib.ostrel_query_send(ptr, *line))
        if code == Result.WOKEN:
            self.woken(may_yield=False)
            raise errors.NotSent(f"{self.device}: the wait for the device to take the query "
                                 "ended", device=self.device)
        self.raise_for(code)

    def query(self, line: Tuple[bytes, bytes],
              abandon: Optional[Callable[[], bool]] = None) -> bytes:
        """A whole query: its time counts from the line going out, not from the wait for the
        turn before it."""
        with self.turn() as ptr:
            self.send_query(ptr, line)
            deadline = deadline_of(self.query_timeout, "query_timeout")
            try:
                code = self.wait(lambda ms: int(lib.ostrel_query_result(
                    ptr, self._value, _BUFFER_SIZE, ms)), deadline, kickable=False,
                    abandon=abandon)
            except BaseException:
                lib.ostrel_query_cancel(ptr)  # a late reply is dropped as an orphan
                raise
            if code == Result.TIMEOUT:
                lib.ostrel_query_cancel(ptr)
                self.timed_out(line)
            return self.reply(code)

    def query_result(self, ptr: ctypes.c_void_p) -> Optional[bytes]:
        """The awaited reply if it has come (never waits), else None."""
        code = self.after_call(lib.ostrel_query_result(ptr, self._value, _BUFFER_SIZE, 0))
        if code == Result.WOKEN:
            self.woken(may_yield=False)
            return None
        if code == Result.TIMEOUT:
            return None
        return self.reply(code)

    def cancel_query(self, ptr: ctypes.c_void_p) -> None:
        lib.ostrel_query_cancel(ptr)  # a late reply is dropped as an orphan

    def timed_out(self, line: Tuple[bytes, bytes]) -> None:
        """A query's time-out, told in the trace as the blocking C query tells it."""
        self.sink.emit(TraceKind.ERROR,
                       f"Error: query {decode(line[0])}.{decode(line[1])}? timed out")
        self.after_call(0)
        raise errors.Timeout(f"{self.device}: no reply to {decode(line[0])}.{decode(line[1])}?"
                             " within the query time-out", device=self.device)

    def reply(self, code: int) -> bytes:
        value: bytes = self._value.value
        if code == Result.NEGATIVE:
            raise errors.NegativeReply(f"{self.device}: negative reply from the panel: "
                                       f"{decode(value)!r}", value=decode(value),
                                       device=self.device)
        self.raise_for(code)
        return value

    def take(self, ptr: ctypes.c_void_p, ms: int) -> Tuple[int, Optional[Event]]:
        """One ostrel_poll in the turn: the code and the event; lost events told, a too-long
        one taken with larger buffers."""
        code = self.after_call(lib.ostrel_poll(ptr, self._object, len(self._object), self._name,
                                               len(self._name), self._value, len(self._value),
                                               ms))
        if code == Result.OK:
            return code, Event(decode(self._object.value), decode(self._name.value),
                               decode(self._value.value))
        if code == Result.EVENTS_LOST:
            self._tell_lost(ptr)
        elif code == Result.TOO_SMALL:
            return self._take_large(ptr)
        return code, None

    def _take_large(self, ptr: ctypes.c_void_p) -> Tuple[int, Optional[Event]]:
        sizes = [ctypes.c_size_t() for _ in range(3)]
        if lib.ostrel_event_sizes(ptr, *map(ctypes.byref, sizes)) != Result.OK:
            return Result.TIMEOUT, None
        buffers = [ctypes.create_string_buffer(max(1, size.value)) for size in sizes]
        code = self.after_call(lib.ostrel_poll(ptr, buffers[0], len(buffers[0]), buffers[1],
                                               len(buffers[1]), buffers[2], len(buffers[2]), 0))
        if code == Result.OK:
            return code, Event(*(decode(buffer.value) for buffer in buffers))
        if code == Result.TOO_SMALL:  # never stall on an event that cannot be taken
            lib.ostrel_drop_event(ptr)
            self._tell_lost(ptr)
            return Result.EVENTS_LOST, None
        return code, None

    def _tell_lost(self, ptr: ctypes.c_void_p) -> None:
        lost = int(lib.ostrel_events_lost(ptr))
        if lost > self._lost_told:
            count = lost - self._lost_told
            self._lost_told = lost
            warnings.warn(errors.EventsLostWarning(
                f"{self.device}: {count} event{'s' if count != 1 else ''} lost ({lost} in all)"),
                stacklevel=5)

    def poll(self, timeout: Optional[float], stop: Optional[Callable[[], bool]] = None,
             abandon: Optional[Callable[[], bool]] = None) -> Optional[Event]:
        """The oldest event within timeout seconds, or None; None also when stop() asked."""
        deadline = deadline_of(timeout, "timeout")
        with self.turn() as ptr:
            taken: List[Optional[Event]] = [None]

            def step(ms: int) -> int:
                code, taken[0] = self.take(ptr, ms)
                return Result.OK if taken[0] is not None else code

            while True:
                code = self.wait(step, deadline, stop=stop, abandon=abandon)
                if taken[0] is not None:
                    return taken[0]
                if code == Result.EVENTS_LOST:
                    continue  # the next poll hands the event
                if code in (Result.WOKEN, Result.TIMEOUT):
                    return None
                self.raise_for(code)

    def reopen(self, timeout: Optional[float],
               abandon: Optional[Callable[[], bool]] = None) -> None:
        """Opens the same device again within timeout seconds (None: for ever)."""
        deadline = deadline_of(timeout, "timeout")
        with self.turn() as ptr:
            code = self.wait(lambda ms: self.reopen_step(ptr, ms), deadline, abandon=abandon)
            if code == Result.TIMEOUT:
                self.raise_reopen_timeout(timeout)
            self.raise_for_open(code)

    def raise_reopen_timeout(self, timeout: Optional[float]) -> None:
        """A reopen that gave up: Timeout, with why the last try failed and its errno."""
        why = self.os_error()
        number = _ERRNO_BY_TEXT.get(why)
        raise errors.Timeout(f"{self.device}: not opened within {timeout:g} s"
                             + (f": {why}" if why else ""), device=self.device,
                             os_text=why, errno=number)

    # ---- results as exceptions

    def raise_for(self, code: int) -> None:
        """Raises the exception of a result code, with the device and the reason."""
        if code == Result.OK:
            return
        device = self.device
        cls = errors.error_class(code)
        if cls is errors.OpenFailed:
            text = self.os_error() if self._ptr is not None else ""
            raise errors.OpenFailed(f"cannot open {device}: {text or errors.strerror(code)}",
                                    os_text=text, device=device, errno=_ERRNO_BY_TEXT.get(text))
        if cls is errors.SystemRefused:
            text = decode(lib.ostrel_os_error(self._ptr) or b"")
            raise errors.SystemRefused(f"{device}: {errors.strerror(code)}: {text}",
                                       os_text=text, device=device,
                                       errno=_ERRNO_BY_TEXT.get(text))
        if cls is errors.PortLost:
            text = self.os_error()
            self._port_end = f"{device}: port lost" + (f": {text}" if text else "")
            raise errors.PortLost(self._port_end, device=device, os_text=text,
                                  errno=_ERRNO_BY_TEXT.get(text))
        if cls is errors.NotOpen:
            why = self._port_end
            raise errors.NotOpen(f"{device}: the port is not open" + (f" ({why})" if why else ""),
                                 device=device)
        reason = _reason(self.sink.last_error) if self.sink.last_error else errors.strerror(code)
        raise cls(f"{device}: {reason}", code=code, device=device)

    def raise_for_open(self, code: int) -> None:
        """An open's result: a device name that does not read says which part is wrong."""
        if code == Result.BAD_ARGUMENT:
            raise errors.BadArgument(f"bad device {self.device}: {self.os_error()}",
                                     device=self.device)
        self.raise_for(code)


class PortWatcher:
    """What Core.add_port_watcher takes: told when the port was opened, closed or lost."""

    def port_changed(self) -> None:
        raise NotImplementedError
