"""asyncio on a Panel: the descriptor watched with loop.add_reader and the non-blocking steps.

One service routine per panel makes every step: it hands the events to the coroutines that
wait for them and takes the awaited reply, so a step that takes in the reply for another
waiter never leaves that waiter waiting for bytes already read. Where there is no descriptor
(Windows) one worker thread per panel makes the blocking calls, and closing wakes it.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
from typing import TYPE_CHECKING, Any, AsyncIterator, Callable, Deque, Optional, TypeVar

from . import errors
from ._native import lib
from .errors import Result

if TYPE_CHECKING:
    from .panel import Event, Panel, Text

_T = TypeVar("_T")


class _AsyncState:
    def __init__(self, panel: "Panel") -> None:
        self.panel = panel
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        self.event_waiters: Deque["asyncio.Future[Event]"] = collections.deque()
        # Events taken in for waiters that were cancelled meanwhile: the next ones get them.
        self.kept: Deque["Event"] = collections.deque()
        self.reply: Optional["asyncio.Future[bytes]"] = None
        self.query_turn: Optional[asyncio.Lock] = None
        self.watched = -1
        self.worker: Optional[concurrent.futures.ThreadPoolExecutor] = None

    # ---- the loop and the descriptor

    def _bind(self) -> asyncio.AbstractEventLoop:
        loop = asyncio.get_running_loop()
        if self.loop is not loop:
            if self.loop is not None and (self.event_waiters or self.reply is not None):
                raise RuntimeError("the Panel is in use in another event loop")
            self.loop = loop
            self.query_turn = asyncio.Lock()
            self.watched = -1
        return loop

    def _fd(self) -> int:
        try:
            return self.panel.fileno()
        except errors.NotOpen:
            raise
        except OSError:
            return -1

    def _watch(self, wanted: bool) -> None:
        loop = self.loop
        assert loop is not None
        if wanted:
            fd = self.panel.fileno()
            if fd != self.watched:
                self._unwatch()
                loop.add_reader(fd, self._service)
                self.watched = fd
        else:
            self._unwatch()

    def _unwatch(self) -> None:
        if self.watched >= 0 and self.loop is not None:
            self.loop.remove_reader(self.watched)
        self.watched = -1

    # ---- the one routine that takes in

    def _service(self) -> None:
        panel = self.panel
        try:
            with panel._use() as handle:
                while True:
                    while self.event_waiters:
                        code, event = panel._take(handle, 0)
                        if event is not None:
                            self._hand(event)
                        elif code == Result.EVENTS_LOST:
                            continue
                        elif code in (Result.TIMEOUT, Result.WOKEN):
                            if code == Result.WOKEN:
                                panel._woken(may_yield=False)
                            break
                        else:
                            panel._raise_for(code)
                    if self.reply is not None:
                        code = panel._after_wait(
                            lib.ostrel_query_result(handle, panel._value, len(panel._value), 0))
                        if code == Result.WOKEN:
                            panel._woken(may_yield=False)
                        elif code != Result.TIMEOUT:
                            self._answer(code)
                    if not (self.event_waiters and lib.ostrel_pending(handle)):
                        break
        except BaseException as error:
            self._fail(error)
        wanted = bool(self.event_waiters) or self.reply is not None
        try:
            self._watch(wanted and panel.is_open)
        except errors.NotOpen as error:
            self._fail(error)

    def _hand(self, event: "Event") -> None:
        while self.event_waiters:
            waiter = self.event_waiters.popleft()
            if not waiter.done():
                waiter.set_result(event)
                return
        self.kept.append(event)  # every waiter was cancelled: the next one gets it

    def _answer(self, code: int) -> None:
        reply, self.reply = self.reply, None
        if reply is None or reply.done():
            return
        try:
            reply.set_result(self.panel._reply(code))
        except BaseException as error:
            reply.set_exception(error)

    def _fail(self, error: BaseException, quiet: bool = False) -> None:
        waiters = list(self.event_waiters)
        self.event_waiters.clear()
        reply, self.reply = self.reply, None
        if reply is not None:
            waiters.append(reply)  # type: ignore[arg-type]
        self._unwatch()
        if not waiters and not quiet:
            raise error
        for waiter in waiters:
            if not waiter.done():
                waiter.set_exception(error)

    # ---- what the Panel's async calls use

    async def next_event(self) -> "Event":
        loop = self._bind()
        if self._fd() < 0:
            return await self._in_worker(self._worker_event)
        if self.kept:
            return self.kept.popleft()
        waiter: "asyncio.Future[Event]" = loop.create_future()
        self.event_waiters.append(waiter)
        self._service()
        try:
            return await waiter
        except asyncio.CancelledError:
            if waiter.done() and not waiter.cancelled():
                self.kept.appendleft(waiter.result())  # taken for nobody: the next one gets it
            elif waiter in self.event_waiters:
                self.event_waiters.remove(waiter)
            raise

    def _worker_event(self) -> "Event":
        while True:
            event = self.panel._poll(None)
            if event is not None:
                return event

    async def events(self) -> AsyncIterator["Event"]:
        self.panel._no_reentry("aevents")
        while True:
            yield await self.next_event()

    async def query(self, obj: "Text", prop: "Text") -> bytes:
        from .panel import _encode
        line = (_encode(obj, "object"), _encode(prop, "property"))
        loop = self._bind()
        if self._fd() < 0:
            return await self._in_worker(self.panel.query_bytes, obj, prop)
        assert self.query_turn is not None
        async with self.query_turn:  # one query awaited at a time; later ones wait their turn
            panel = self.panel
            with panel._use() as handle:
                panel._send_query(handle, line)
            reply: "asyncio.Future[bytes]" = loop.create_future()
            self.reply = reply
            timer = None if panel._query_timeout is None else \
                loop.call_later(panel._query_timeout, self._time_out, reply, line)
            try:
                self._service()
                return await reply
            finally:
                if timer is not None:
                    timer.cancel()
                if self.reply is reply:  # cancelled, or failed before the reply came
                    self.reply = None
                    with panel._use() as handle:
                        lib.ostrel_query_cancel(handle)  # a late reply is dropped as an orphan

    def _time_out(self, reply: "asyncio.Future[bytes]", line: "tuple[bytes, bytes]") -> None:
        if self.reply is reply and not reply.done():
            self.reply = None
            try:
                with self.panel._use() as handle:
                    lib.ostrel_query_cancel(handle)
                self.panel._timed_out(line)
            except BaseException as error:  # the trace callable's, raised from the query
                reply.set_exception(error)
                return
            reply.set_exception(errors.Timeout("no reply within the query time-out"))

    async def run_call(self, call: Callable[..., _T], *args: Any) -> _T:
        self._bind()
        if self._fd() < 0:
            return await self._in_worker(call, *args)
        return call(*args)

    async def _in_worker(self, call: Callable[..., _T], *args: Any) -> _T:
        if self.worker is None:
            self.worker = concurrent.futures.ThreadPoolExecutor(1, "ostrel-panel")
        future = asyncio.get_running_loop().run_in_executor(self.worker, call, *args)
        try:
            return await future
        except asyncio.CancelledError:
            self.panel.wake()  # the worker's call ends; its result goes nowhere
            raise

    def close(self) -> None:
        """The panel is closing: nothing is watched, and its waiters get NotOpen."""
        self._fail(errors.NotOpen("the Panel was closed"), quiet=True)
        if self.worker is not None:
            self.worker.shutdown(wait=False)
            self.worker = None
