"""Panel: one panel on a serial port, the blocking calls and the asyncio ones over one Core."""

from __future__ import annotations

import io
import logging
import threading
import weakref
from typing import (AsyncIterator, Callable, Dict, Iterator, Optional, Tuple, TypeVar)

from . import errors
from ._aio import AsyncSide
from ._core import Core, Event, Text, TraceCallable, TraceChoice, TraceKind, decode, encode
from ._native import lib

__all__ = ["Panel", "Event", "TraceKind", "Text", "Handler", "TraceCallable"]

#: A handler of events.
Handler = Callable[[Event], object]
_H = TypeVar("_H", bound=Handler)


class Panel:
    """A display panel on a serial port.

    ``Panel(device)`` opens the port at once (``open=False`` leaves it closed, for
    ``reopen``); ``close()``, leaving a ``with`` or ``async with`` block or collecting the
    object closes it. Times are in seconds. Texts are ``str`` (sent as UTF-8; bytes that are
    no UTF-8 come back as surrogate escapes, so every byte but NUL round-trips) or ``bytes``.
    The trace goes to the logger "ostrel.NAME" (``name``, or the device when none is given),
    each record with ``device`` and ``panel`` as extra attributes.

    Threads: while one thread waits in ``poll``, ``events``, ``run`` or ``reopen``, another may
    call ``set``, ``query`` or ``close`` on the same panel: the wait lets it in and goes on
    (during a query, the other call waits for the query's end, and its own time-out starts
    when its line goes out). ``close()`` from any thread ends every waiting call with
    :class:`ostrel.NotOpen`, and a reopen that was waiting never opens the port after it.
    ``wake()`` may come from any thread and ends the waiting call with :class:`ostrel.Woken`.
    Blocking calls release the GIL; Ctrl-C ends them with KeyboardInterrupt.

    Handlers (``on``, ``run``, ``dispatch``) are called on the caller's thread in arrival
    order; a handler may call ``set``, ``set_text``, ``set_number``, ``query``, ``stop`` and
    ``close``, but not ``run``, ``dispatch``, ``poll`` or ``events`` (they would take events out
    of order): those raise RuntimeError. The trace callable may not call the panel at all.
    """

    def __init__(self, device: str, *, baud: int = 115200, xonxoff: bool = False,
                 query_timeout: Optional[float] = 1.0, write_timeout: float = 1.0,
                 trace: Optional[TraceCallable] = None, open: bool = True,
                 name: Optional[str] = None) -> None:
        self.device = device
        self._trace = TraceChoice(trace)
        self._core = Core(device, baud=baud, xonxoff=xonxoff, query_timeout=query_timeout,
                          write_timeout=write_timeout, trace=self._trace, name=name)
        # The finalizer holds the Core alone, which leads back to nothing of the Panel.
        self._finalizer = weakref.finalize(self, self._core.release)
        self._running: Optional[int] = None
        self._stop_asked = False
        self._dispatching: Optional[int] = None
        self._handlers: Dict[Tuple[Optional[str], Optional[str]], Handler] = {}
        self._async = AsyncSide(self._core)
        if open:
            self.open()

    @property
    def name(self) -> str:
        """The panel's name in its logger ("ostrel." + name): the one given, or the device."""
        return self._core.name

    @property
    def logger(self) -> logging.Logger:
        """The logging.Logger of this panel's trace."""
        return self._core.log

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed"
        return f"<ostrel.Panel {self.device!r} {state}>"

    def __enter__(self) -> "Panel":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    async def __aenter__(self) -> "Panel":
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.aclose()

    # ---- the port

    def open(self) -> None:
        """Opens the port (letting go of it first when open); raises OpenFailed (an OSError)
        with the system's reason and errno."""
        self._core.open()

    def close(self) -> None:
        """Ends every call waiting on this panel in any thread or event loop (NotOpen), lets
        the device take what was sent (up to the write time-out) and closes the port. Queued
        events stay; ``open()`` opens again."""
        self._stop_asked = True
        self._async.close()
        self._core.close()

    def reopen(self, timeout: Optional[float] = None) -> None:
        """Opens the same device again, trying at once and then every 0.5 s, for at most
        timeout seconds (None: for ever); raises Timeout, with why the last try failed, when
        the time passed, and NotOpen when close() came meanwhile."""
        self._no_reentry("reopen")
        self._core.reopen(timeout)

    @property
    def is_open(self) -> bool:
        """True while the port is open; False after close() or once the port is lost."""
        return self._core.is_open

    def fileno(self) -> int:
        """The descriptor to watch for readability (POSIX); before each wait, ask pending()."""
        fd = self._core.fd()
        if fd >= 0:
            return fd
        if not self.is_open:
            raise self._core.port_end_error()
        raise io.UnsupportedOperation("no descriptor to watch on this platform")

    def pending(self) -> bool:
        """True when the handle holds bytes or events taken in but not handed over, which the
        descriptor does not show."""
        return self._core.pending()

    def wake(self) -> None:
        """Ends the call waiting on this panel (from any thread, or a signal handler) with
        Woken; when none waits, the next blocking call ends so."""
        self._core.wake()

    @property
    def events_lost(self) -> int:
        """How many events were lost since the panel was made (a full queue, an event too
        long); each loss is also told once by an EventsLostWarning."""
        return self._core.events_lost()

    @property
    def trace(self) -> Optional[TraceCallable]:
        """The callable that gets each trace line as (TraceKind, line), or None for the
        panel's logger (sent and received lines at DEBUG, warnings, errors)."""
        return self._trace.target

    @trace.setter
    def trace(self, target: Optional[TraceCallable]) -> None:
        self._trace.target = target

    # ---- setting and asking

    def set(self, obj: Text, prop: Text, value: Text) -> None:
        """Sends ``obj.prop=value``, the value as the panel takes it (a text with its quotes:
        ``'"hi"'``, a number: ``"42"``); CR or LF in it is refused."""
        line = (encode(obj, "object"), encode(prop, "property"), encode(value, "value"))
        with self._core.turn() as handle:
            self._core.set_line(handle, lib.ostrel_set, line)

    def set_text(self, obj: Text, text: Text, prop: Text = "text") -> None:
        """Sends a text property between double quotes, with '"', CR and LF as the panel's
        escapes; a text they cannot carry unambiguously raises BadArgument."""
        line = (encode(obj, "object"), encode(prop, "property"), encode(text, "text"))
        with self._core.turn() as handle:
            self._core.set_line(handle, lib.ostrel_set_text, line)

    def set_number(self, obj: Text, n: int, prop: Text = "value") -> None:
        """Sends a whole number: ``obj.value=42``."""
        if isinstance(n, bool) or not isinstance(n, int):
            raise TypeError(f"set_number takes an int, not {type(n).__name__}; set() sends any "
                            "other form")
        self.set(obj, prop, str(n))

    def query(self, obj: Text, prop: Text) -> str:
        """Asks ``obj.prop?`` and returns the value of the reply, waiting at most the query
        time-out from the line going out; events that come meanwhile stay queued. A negative
        reply raises NegativeReply with the value the panel sent."""
        return decode(self.query_bytes(obj, prop))

    def query_bytes(self, obj: Text, prop: Text) -> bytes:
        """As query(), the value as the panel sent its bytes."""
        return self._core.query((encode(obj, "object"), encode(prop, "property")))

    # ---- events

    def _no_reentry(self, what: str) -> None:
        if self._dispatching == threading.get_ident():
            raise RuntimeError(f"Panel.{what}() may not be called from an event handler: it "
                               "would take events out of order (handlers may set and query)")

    def _stopping(self) -> bool:
        return self._running == threading.get_ident() and self._stop_asked

    def poll(self, timeout: Optional[float] = None) -> Optional[Event]:
        """The oldest event, waiting at most timeout seconds (None: for ever, 0: only what has
        arrived, never blocks); None when none came."""
        self._no_reentry("poll")
        return self._core.poll(timeout)

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The events as they come; ends when none comes within timeout seconds (None: goes on
        until an error, such as the port lost, or wake())."""
        self._no_reentry("events")
        while True:
            event = self._core.poll(timeout)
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
        event = self._core.poll(timeout, stop=self._stopping)
        if event is None:
            return 0
        self._call_handler(event)
        count = 1
        while count < 256 and not self._stopping() and self.pending():
            event = self._core.poll(0)
            if event is None:
                break
            self._call_handler(event)
            count += 1
        return count

    def run(self) -> None:
        """Calls the handlers of the events as they come, until stop() or close(); a lost port
        raises PortLost (reopen() and run() again to go on)."""
        self._no_reentry("run")
        if self._running is not None:
            raise RuntimeError("Panel.run() is running already")
        self._running = threading.get_ident()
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
        running = self._running
        if running is not None and running != threading.get_ident():
            self._core.wake_native()

    # ---- asyncio

    def aevents(self, timeout: Optional[float] = None) -> AsyncIterator[Event]:
        """``async for event in panel.aevents()``: the events as they come, in an asyncio
        loop (the panel's descriptor watched with loop.add_reader); ends when none comes
        within timeout seconds (None: goes on until an error, such as the port lost)."""
        self._no_reentry("aevents")
        return self._async.events(timeout, self)

    async def aquery(self, obj: Text, prop: Text) -> str:
        """``await panel.aquery(obj, prop)``: query() in an asyncio loop; events that come
        meanwhile stay for aevents(). Cancelled, its late reply is dropped."""
        line = (encode(obj, "object"), encode(prop, "property"))
        return decode(await self._async.query(line))

    async def aset(self, obj: Text, prop: Text, value: Text) -> None:
        """``await panel.aset(obj, prop, value)``: set() in an asyncio loop. The loop never
        waits: a line the device cannot take at once waits for the descriptor to be
        writable, at most the write time-out (NotSent)."""
        line = (encode(obj, "object"), encode(prop, "property"), encode(value, "value"))
        await self._async.set(lib.ostrel_set, line)

    async def aset_text(self, obj: Text, text: Text, prop: Text = "text") -> None:
        """``await panel.aset_text(obj, text)``: set_text() in an asyncio loop."""
        line = (encode(obj, "object"), encode(prop, "property"), encode(text, "text"))
        await self._async.set(lib.ostrel_set_text, line)

    async def areopen(self, timeout: Optional[float] = None) -> None:
        """``await panel.areopen(timeout)``: reopen() in an asyncio loop, trying at once and
        then every 0.5 s; the events of the new port come to aevents()."""
        await self._async.reopen(timeout)

    async def aclose(self) -> None:
        """``await panel.aclose()``: close() without holding up the loop while the device
        takes what was sent."""
        self._stop_asked = True
        await self._async.aclose()
