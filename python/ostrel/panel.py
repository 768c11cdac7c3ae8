"""Panel: one panel on a serial port, over the library's handle."""

from __future__ import annotations

import contextlib
import ctypes
import enum
import logging
import math
import os
import threading
import time
import warnings
import weakref
from typing import (Callable, Dict, Iterator, NamedTuple, Optional, Tuple, TypeVar, Union,
                    TYPE_CHECKING)

from . import errors
from ._native import LINE_MAX, TRACE_FN, UINT32_MAX, Options, lib
from .errors import Result

if TYPE_CHECKING:
    from ._aio import _AsyncState

__all__ = ["Panel", "Event", "TraceKind", "Text", "Handler"]

#: A text as the calls take it: str (UTF-8 with surrogateescape) or bytes.
Text = Union[str, bytes]

logger = logging.getLogger("ostrel")
# A library is silent until the program configures logging.
logger.addHandler(logging.NullHandler())

_BUFFER_SIZE = LINE_MAX + 1
# Windows ends a wait only at its read slices: waits are cut into slices so Ctrl-C is seen.
_SLICE_MS = 100 if os.name == "nt" else None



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


def _encode(text: Text, what: str) -> bytes:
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


def _decode(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _milliseconds(seconds: Optional[float], what: str, forever: int = UINT32_MAX) -> int:
    """Seconds as the library's milliseconds; None (or an infinite time) is for ever."""
    if seconds is None or seconds == math.inf:
        return forever
    if seconds != seconds or seconds < 0:
        raise ValueError(f"{what} must be a number of seconds of at least 0, not {seconds!r}")
    return min(int(seconds * 1000 + 0.5), UINT32_MAX - 1)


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


#: A handler of events.
Handler = Callable[[Event], object]
_H = TypeVar("_H", bound=Handler)
TraceCallable = Callable[[TraceKind, str], object]


class _TraceSink:
    """Takes the handle's trace lines; holds no reference to its Panel, so a Panel left
    without close() is still collected."""

    __slots__ = ("target", "error", "callback", "busy")

    def __init__(self) -> None:
        self.target: Optional[TraceCallable] = None
        self.error: Optional[BaseException] = None
        self.busy = False
        self.callback = TRACE_FN(self._line)

    def _line(self, _user: object, kind: int, line: "ctypes._Pointer[ctypes.c_char]",
              length: int) -> None:
        target = self.target
        if target is None:
            level = _LEVELS.get(kind, logging.INFO)
            if logger.isEnabledFor(level):
                logger.log(level, "%s", _decode(ctypes.string_at(line, length)))
            return
        self.emit(kind, _decode(ctypes.string_at(line, length)))

    def emit(self, kind: int, text: str) -> None:
        """One trace line to the program's callable or the logger."""
        target = self.target
        if target is None:
            logger.log(_LEVELS.get(kind, logging.INFO), "%s", text)
            return
        self.busy = True
        try:
            target(_KINDS.get(kind, TraceKind.ERROR), text)
        except BaseException as error:  # raised from the call that was running
            if self.error is None:
                self.error = error
        finally:
            self.busy = False


def _free(handle: ctypes.c_void_p, sink: _TraceSink) -> None:
    lib.ostrel_free(handle)
    sink.target = None


class Panel:
    """A display panel on a serial port.

    ``Panel(device)`` opens the port at once (``open=False`` leaves it closed, for
    ``reopen``); ``close()``, leaving a ``with`` block or collecting the object closes it.
    Times are in seconds. Texts are ``str`` (sent as UTF-8; bytes that are no UTF-8 come back
    as surrogate escapes, so every byte but NUL round-trips) or ``bytes``.

    Threads: while one thread waits in ``poll``, ``events``, ``run`` or ``reopen``, another may
    call ``set``, ``query`` or ``close`` on the same panel: the wait lets it in and goes on
    (during a query, the other call waits for the query's end). ``wake()`` may come from any
    thread and ends the waiting call with :class:`ostrel.Woken`. Blocking calls release the
    GIL; Ctrl-C ends them with KeyboardInterrupt.

    Handlers (``on``, ``run``, ``dispatch``) are called on the caller's thread in arrival
    order; a handler may call ``set``, ``set_text``, ``set_number``, ``query``, ``stop`` and
    ``close``, but not ``run``, ``dispatch``, ``poll`` or ``events`` (they would take events out
    of order): those raise RuntimeError. The trace callable may not call the panel at all.
    """

    def __init__(self, device: str, *, baud: int = 115200, xonxoff: bool = False,
                 query_timeout: Optional[float] = 1.0, write_timeout: float = 1.0,
                 trace: Optional[TraceCallable] = None, open: bool = True) -> None:
        self._handle: Optional[ctypes.c_void_p] = None
        self.device = device
        options = Options()
        lib.ostrel_options_init_size(ctypes.byref(options), ctypes.sizeof(options))
        device_bytes = _encode(device, "device")
        options.device = device_bytes
        if not isinstance(baud, int) or not 0 < baud <= UINT32_MAX:
            raise ValueError(f"baud must be a whole number from 1 to {UINT32_MAX}, not {baud!r}")
        options.baud = baud
        options.xonxoff = 1 if xonxoff else 0
        self._query_timeout = None if query_timeout == math.inf else query_timeout
        options.query_timeout_ms = _milliseconds(query_timeout, "query_timeout", UINT32_MAX - 1)
        options.write_timeout_ms = _milliseconds(write_timeout, "write_timeout", UINT32_MAX - 1)
        handle = ctypes.c_void_p()
        self._raise_for(lib.ostrel_new(ctypes.byref(handle), ctypes.byref(options)))
        self._handle = handle
        self._sink = _TraceSink()
        self._sink.target = trace
        self._finalizer = weakref.finalize(self, _free, handle, self._sink)
        lib.ostrel_set_trace(handle, self._sink.callback, None)

        # The handle is used by one thread at a time; a thread that wants it while another
        # waits wakes the waiter, which lets it in.
        self._lock = threading.Lock()
        self._owner: Optional[int] = None
        self._turns = threading.Condition(threading.Lock())
        self._waiting = 0
        self._in_wait = False
        self._wake_asked = False
        self._stop_asked = False
        self._running: Optional[int] = None
        self._dispatching: Optional[int] = None
        self._handlers: Dict[Tuple[Optional[str], Optional[str]], Handler] = {}
        self._lost_told = 0
        self._async: Optional["_AsyncState"] = None

        self._object = ctypes.create_string_buffer(_BUFFER_SIZE)
        self._name = ctypes.create_string_buffer(_BUFFER_SIZE)
        self._value = ctypes.create_string_buffer(_BUFFER_SIZE)
        if open:
            self.open()

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed"
        return f"<ostrel.Panel {self.device!r} {state}>"

    def __enter__(self) -> "Panel":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    # ---- the handle, one thread at a time

    @contextlib.contextmanager
    def _use(self) -> Iterator[ctypes.c_void_p]:
        me = threading.get_ident()
        if not self._lock.acquire(blocking=False):
            if self._owner == me:
                if self._sink.busy:
                    raise RuntimeError("the trace callable may not call its own Panel")
                raise RuntimeError("the Panel is already in a call on this thread")
            with self._turns:
                self._waiting += 1
                kick = self._in_wait
            try:
                handle = self._handle
                if kick and handle is not None:
                    lib.ostrel_wake(handle)  # the waiting poll or reopen lets this call in
                self._lock.acquire()
            finally:
                with self._turns:
                    self._waiting -= 1
                    self._turns.notify_all()
        self._owner = me
        try:
            if self._handle is None:
                raise errors.NotOpen("the Panel's handle is gone")
            yield self._handle
        finally:
            self._owner = None
            self._lock.release()

    def _let_others_in(self) -> None:
        """Called holding the handle in a wait: lets the threads that asked for it have it."""
        self._owner = None
        self._lock.release()
        try:
            with self._turns:
                while self._waiting:
                    self._turns.wait()
        finally:  # held again whatever ends the wait, as the caller's release expects
            self._lock.acquire()
            self._owner = threading.get_ident()

    def _enter_wait(self) -> None:
        """Before a wait that others may end: lets in the threads that asked for the handle,
        then marks the wait, so that a thread that asks later wakes it."""
        while True:
            with self._turns:
                if not self._waiting:
                    self._in_wait = True
                    return
            self._let_others_in()

    def _after_wait(self, code: int) -> int:
        """Raises what the program's trace callable raised during the call; passes code on."""
        error = self._sink.error
        if error is not None:
            self._sink.error = None
            raise error
        return code

    def _woken(self, may_yield: bool) -> None:
        """A wait ended woken: by a signal (its handler runs now and may raise
        KeyboardInterrupt), by wake() (Woken), by stop() or by another thread's turn."""
        if _check_signals() != 0:
            raise KeyboardInterrupt  # pragma: no cover - the pythonapi call raises itself
        if self._wake_asked:
            self._wake_asked = False
            raise errors.Woken("woken by Panel.wake()")
        if may_yield and self._waiting:
            self._let_others_in()

    def _raise_for(self, code: int) -> None:
        if code == Result.OK:
            return
        cls = errors.error_class(code)
        if cls is errors.OpenFailed:
            text = self._os_error()
            raise errors.OpenFailed(f"cannot open {self.device}: {text or errors.strerror(code)}",
                                    os_text=text, device=self.device)
        if cls is errors.SystemRefused:
            text = self._os_error()
            raise errors.SystemRefused(f"{errors.strerror(code)}: {text}", os_text=text)
        if cls is errors.PortLost:
            text = self._os_error()
            raise errors.PortLost(f"port lost: {text}" if text else None)
        raise cls(code=code)

    def _raise_for_open(self, code: int) -> None:
        """An open's result: a device name that does not read says which part is wrong."""
        if code == Result.BAD_ARGUMENT:
            raise errors.BadArgument(f"bad device {self.device}: {self._os_error()}")
        self._raise_for(code)

    def _os_error(self) -> str:
        # Without a handle yet: why this thread's ostrel_new was refused.
        return _decode(lib.ostrel_os_error(self._handle) or b"")

    def _deadline(self, timeout: Optional[float], what: str) -> Optional[float]:
        if timeout is None or timeout == math.inf:
            return None
        _milliseconds(timeout, what)
        return time.monotonic() + timeout

    @staticmethod
    def _left_ms(deadline: Optional[float]) -> int:
        if deadline is None:
            ms = UINT32_MAX
        else:
            ms = max(0, min(int((deadline - time.monotonic()) * 1000 + 0.999), UINT32_MAX - 1))
        if _SLICE_MS is not None:
            ms = min(ms, _SLICE_MS)
        return ms

    # ---- the port

    def open(self) -> None:
        """Opens the port (letting go of it first when open); raises OpenFailed (an OSError)
        with the system's reason."""
        with self._use() as handle:
            self._raise_for_open(self._after_wait(lib.ostrel_open(handle)))

    def close(self) -> None:
        """Lets the device take what was sent (up to the write time-out) and closes the port;
        a call waiting in another thread ends. Queued events stay; ``open()`` opens again."""
        if self._handle is None:
            return
        self._stop_asked = True
        if self._async is not None:
            self._async.close()
        with self._use() as handle:
            lib.ostrel_close(handle)
            self._after_wait(0)

    def reopen(self, timeout: Optional[float] = None) -> None:
        """Opens the same device again, trying at once and then every 0.5 s, for at most
        timeout seconds (None: for ever); raises Timeout when the time passed."""
        deadline = self._deadline(timeout, "timeout")
        self._no_reentry("reopen")
        with self._use() as handle:
            while True:
                ms = self._left_ms(deadline)
                self._enter_wait()
                try:
                    code = lib.ostrel_reopen(handle, ms)
                finally:
                    self._in_wait = False
                code = self._after_wait(code)
                if code == Result.WOKEN:
                    self._woken(may_yield=True)
                    continue
                if code == Result.TIMEOUT and (deadline is None or time.monotonic() < deadline):
                    continue  # a slice ended
                self._raise_for_open(code)
                return

    @property
    def is_open(self) -> bool:
        """True while the port is open; False after close() or once the port is lost."""
        handle = self._handle
        return handle is not None and lib.ostrel_is_open(handle) == 1

    def fileno(self) -> int:
        """The descriptor to watch for readability (POSIX); before each wait, ask pending()."""
        handle = self._handle
        fd = lib.ostrel_fd(handle) if handle is not None else -1
        if fd >= 0:
            return int(fd)
        if not self.is_open:
            raise errors.NotOpen()
        import io
        raise io.UnsupportedOperation("no descriptor to watch on this platform")

    def pending(self) -> bool:
        """True when the handle holds bytes or events taken in but not handed over, which the
        descriptor does not show."""
        handle = self._handle
        return handle is not None and lib.ostrel_pending(handle) == 1

    def wake(self) -> None:
        """Ends the call waiting on this panel (from any thread, or a signal handler) with
        Woken; when none waits, the next blocking call ends so."""
        handle = self._handle
        if handle is not None:
            self._wake_asked = True
            lib.ostrel_wake(handle)

    @property
    def events_lost(self) -> int:
        """How many events were lost since the panel was made (a full queue, an event too
        long); each loss is also told once by an EventsLostWarning."""
        handle = self._handle
        return int(lib.ostrel_events_lost(handle)) if handle is not None else 0

    @property
    def trace(self) -> Optional[TraceCallable]:
        """The callable that gets each trace line as (TraceKind, line), or None for the
        logger "ostrel" (sent and received lines at DEBUG, warnings, errors)."""
        return self._sink.target

    @trace.setter
    def trace(self, target: Optional[TraceCallable]) -> None:
        self._sink.target = target

    # ---- setting and asking

    def set(self, obj: Text, prop: Text, value: Text) -> None:
        """Sends ``obj.prop=value``, the value as the panel takes it (a text with its quotes:
        ``'"hi"'``, a number: ``"42"``); CR or LF in it is refused."""
        line = (_encode(obj, "object"), _encode(prop, "property"), _encode(value, "value"))
        with self._use() as handle:
            self._sent(self._after_wait(lib.ostrel_set(handle, *line)))

    def set_text(self, obj: Text, text: Text, prop: Text = "text") -> None:
        """Sends a text property between double quotes, with '"', CR and LF as the panel's
        escapes; a text they cannot carry unambiguously raises BadArgument."""
        line = (_encode(obj, "object"), _encode(prop, "property"), _encode(text, "text"))
        with self._use() as handle:
            self._sent(self._after_wait(lib.ostrel_set_text(handle, *line)))

    def _sent(self, code: int) -> None:
        """A set's result. A wait for a stalled device that a signal ended cannot go on
        without sending the line twice: it ends as a line not sent whole."""
        if code == Result.WOKEN:
            self._woken(may_yield=False)
            raise errors.NotSent("a signal ended the wait for the device to take the line; "
                                 "what went out of it is finished ahead of the next line")
        self._raise_for(code)

    def set_number(self, obj: Text, n: int, prop: Text = "value") -> None:
        """Sends a whole number: ``obj.value=42``."""
        if isinstance(n, bool) or not isinstance(n, int):
            raise TypeError(f"set_number takes an int, not {type(n).__name__}; set() sends any "
                            "other form")
        self.set(obj, prop, str(n))

    def query(self, obj: Text, prop: Text) -> str:
        """Asks ``obj.prop?`` and returns the value of the reply, waiting at most the query
        time-out; events that come meanwhile stay queued. A negative reply raises
        NegativeReply with the value the panel sent."""
        return _decode(self.query_bytes(obj, prop))

    def _send_query(self, handle: ctypes.c_void_p, line: Tuple[bytes, bytes]) -> None:
        """Sends a query's line and marks its reply awaited; raises what the send met."""
        while True:
            code = self._after_wait(lib.ostrel_query_send(handle, *line))
            if code != Result.WOKEN:
                break
            self._woken(may_yield=False)
        self._raise_for(code)

    def query_bytes(self, obj: Text, prop: Text) -> bytes:
        """As query(), the value as the panel sent its bytes."""
        line = (_encode(obj, "object"), _encode(prop, "property"))
        deadline = self._deadline(self._query_timeout, "query_timeout")
        with self._use() as handle:
            self._send_query(handle, line)
            try:
                while True:
                    code = self._after_wait(lib.ostrel_query_result(
                        handle, self._value, _BUFFER_SIZE, self._left_ms(deadline)))
                    if code == Result.WOKEN:
                        self._woken(may_yield=False)
                        continue
                    if code == Result.TIMEOUT and (deadline is None or
                                                   time.monotonic() < deadline):
                        continue
                    break
            except BaseException:
                lib.ostrel_query_cancel(handle)  # a late reply is dropped as an orphan
                raise
            if code == Result.TIMEOUT:
                lib.ostrel_query_cancel(handle)
                self._timed_out(line)
            return self._reply(code)

    def _timed_out(self, line: Tuple[bytes, bytes]) -> None:
        """A query's time-out, told in the trace as the blocking C query tells it."""
        self._sink.emit(TraceKind.ERROR,
                        f"Error: query {_decode(line[0])}.{_decode(line[1])}? timed out")
        self._after_wait(0)

    def _reply(self, code: int) -> bytes:
        value = self._value.value
        if code == Result.NEGATIVE:
            raise errors.NegativeReply(f"negative reply from the panel: {_decode(value)!r}",
                                       value=_decode(value))
        self._raise_for(code)
        return value

    # ---- events

    def _no_reentry(self, what: str) -> None:
        if self._dispatching == threading.get_ident():
            raise RuntimeError(f"Panel.{what}() may not be called from an event handler: it "
                               "would take events out of order (handlers may set and query)")

    def _take(self, handle: ctypes.c_void_p, ms: int) -> Tuple[int, Optional[Event]]:
        """One ostrel_poll: the code and the event; lost events told, a too-long one taken."""
        code = self._after_wait(lib.ostrel_poll(handle, self._object, _BUFFER_SIZE, self._name,
                                                _BUFFER_SIZE, self._value, _BUFFER_SIZE, ms))
        if code == Result.OK:
            return code, Event(_decode(self._object.value), _decode(self._name.value),
                               _decode(self._value.value))
        if code == Result.EVENTS_LOST:
            self._tell_lost(handle)
        elif code == Result.TOO_SMALL:
            return self._take_large(handle)
        return code, None

    def _take_large(self, handle: ctypes.c_void_p) -> Tuple[int, Optional[Event]]:
        sizes = [ctypes.c_size_t() for _ in range(3)]
        if lib.ostrel_event_sizes(handle, *map(ctypes.byref, sizes)) != Result.OK:
            return Result.TIMEOUT, None
        buffers = [ctypes.create_string_buffer(max(1, size.value)) for size in sizes]
        code = self._after_wait(lib.ostrel_poll(handle, buffers[0], len(buffers[0]), buffers[1],
                                                len(buffers[1]), buffers[2], len(buffers[2]), 0))
        if code == Result.OK:
            return code, Event(*(_decode(buffer.value) for buffer in buffers))
        if code == Result.TOO_SMALL:  # never stall on an event that cannot be taken
            lib.ostrel_drop_event(handle)
            self._tell_lost(handle)
            return Result.EVENTS_LOST, None
        return code, None

    def _tell_lost(self, handle: ctypes.c_void_p) -> None:
        lost = int(lib.ostrel_events_lost(handle))
        if lost > self._lost_told:
            count = lost - self._lost_told
            self._lost_told = lost
            warnings.warn(errors.EventsLostWarning(
                f"{self.device}: {count} event{'s' if count != 1 else ''} lost ({lost} in all)"),
                stacklevel=4)

    def _poll(self, timeout: Optional[float]) -> Optional[Event]:
        deadline = self._deadline(timeout, "timeout")
        with self._use() as handle:
            while True:
                ms = self._left_ms(deadline)
                if ms:
                    self._enter_wait()
                try:
                    code, event = self._take(handle, ms)
                finally:
                    self._in_wait = False
                if event is not None:
                    return event
                if code == Result.EVENTS_LOST:
                    continue  # the next poll hands the event
                if code == Result.WOKEN:
                    if self._running == threading.get_ident() and self._stop_asked:
                        return None
                    self._woken(may_yield=True)
                    continue
                if code == Result.TIMEOUT:
                    if deadline is None or (_SLICE_MS is not None and
                                            time.monotonic() < deadline):
                        continue
                    return None
                self._raise_for(code)

    def poll(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The oldest event, waiting at most timeout seconds (None: for ever, 0: only what has
        arrived, never blocks); None when none came."""
        self._no_reentry("poll")
        return self._poll(timeout)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The events as they come; ends when none comes within timeout seconds (None: goes on
        until an error, such as the port lost, or wake())."""
        self._no_reentry("events")
        while True:
            event = self._poll(timeout)
            if event is None:
                return
            yield event

    # ---- handlers

    def on(self, obj: Optional[str] = None, name: Optional[str] = None) -> Callable[[_H], _H]:
        """Decorator: the function handles the events of ``obj`` named ``name``; None is any
        object or any name, so ``on()`` alone gives the default handler. The most exact one
        is called: (obj, name), then (obj, None), then (None, name), then (None, None). The
        handler gets the Event; a later one for the same pair replaces it."""
        def register(handler: _H) -> _H:
            self._handlers[(obj, name)] = handler
            return handler
        if callable(obj):  # @panel.on without parentheses: the default handler
            handler, obj = obj, None
            return register(handler)
        return register

    def handler_for(self, event: Event) -> Optional[Handler]:
        """The handler ``dispatch`` calls for this event, or None."""
        handlers = self._handlers
        return (handlers.get((event.object, event.name)) or handlers.get((event.object, None))
                or handlers.get((None, event.name)) or handlers.get((None, None)))

    def _call_handler(self, event: Event) -> None:
        handler = self.handler_for(event)
        if handler is None:
            return
        self._dispatching = threading.get_ident()
        try:
            handler(event)
        finally:
            self._dispatching = None

    def dispatch(self, timeout: Optional[float] = None) -> int:
        """Waits at most timeout seconds (None: for ever) for an event, then calls the
        handlers of it and of the events already taken in, in arrival order; returns how many
        events were handled."""
        self._no_reentry("dispatch")
        event = self._poll(timeout)
        if event is None:
            return 0
        self._call_handler(event)
        count = 1
        while count < 256 and not (self._running and self._stop_asked) and self.pending():
            event = self._poll(0)
            if event is None:
                break
            self._call_handler(event)
            count += 1
        return count

    def run(self) -> None:
        """Calls the handlers of the events as they come, until stop() or close(); a lost port
        raises PortLost (reopen() and run() again to go on)."""
        self._no_reentry("run")
        me = threading.get_ident()
        if self._running is not None:
            raise RuntimeError("Panel.run() is running already")
        self._running = me
        self._stop_asked = False
        try:
            while not self._stop_asked:
                try:
                    self.dispatch(None)
                except errors.NotOpen:
                    if self._stop_asked:
                        return
                    raise
        finally:
            self._running = None
            self._stop_asked = False

    def stop(self) -> None:
        """Makes run() return after the handler now running (from a handler or any thread)."""
        self._stop_asked = True
        handle = self._handle
        if handle is not None and self._running is not None and \
                self._running != threading.get_ident():
            lib.ostrel_wake(handle)

    # ---- asyncio (see _aio)

    def _async_state(self) -> "_AsyncState":
        if self._async is None:
            from ._aio import _AsyncState
            self._async = _AsyncState(self)
        return self._async

    def aevents(self) -> "AsyncIterator[Event]":
        """``async for event in panel.aevents()``: the events as they come, in an asyncio
        loop (the panel's descriptor watched with loop.add_reader)."""
        return self._async_state().events()

    async def aquery(self, obj: Text, prop: Text) -> str:
        """``await panel.aquery(obj, prop)``: query() in an asyncio loop; events that come
        meanwhile stay for aevents(). Cancelled, its late reply is dropped."""
        return _decode(await self._async_state().query(obj, prop))

    async def aset(self, obj: Text, prop: Text, value: Text) -> None:
        """``await panel.aset(obj, prop, value)``: set() in an asyncio loop (the line goes to
        the port's buffer at once unless the device stopped taking it)."""
        await self._async_state().run_call(self.set, obj, prop, value)

    async def aset_text(self, obj: Text, text: Text, prop: Text = "text") -> None:
        """``await panel.aset_text(obj, text)``: set_text() in an asyncio loop."""
        await self._async_state().run_call(self.set_text, obj, text, prop)


if TYPE_CHECKING:
    from typing import AsyncIterator
