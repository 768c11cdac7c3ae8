"""asyncio on a Core: the descriptor watched with loop.add_reader and the non-blocking steps.

One service routine per panel makes every step that takes in: it hands the events to the
coroutines that wait for them and takes the awaited reply, so a step that takes in the reply
for another waiter never leaves that waiter waiting for bytes already read. The loop never
waits: not for another thread's turn (the step comes again when the turn is let go), nor for
a device that takes no more (a line waits for the descriptor to be writable). The watch
follows every open, close and loss of the port, whichever call made it. Where there is no
descriptor (Windows) one worker thread per panel makes the blocking calls; a call given up
there keeps what it took for the next one.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import os
import select
import sys
import time
import weakref
from typing import (Any, AsyncIterator, Callable, Deque, List, Optional, Set, Tuple, TypeVar)

from . import errors
from ._core import Abandoned, Core, Event, PortWatcher, decode, deadline_of
from .errors import Result

_T = TypeVar("_T")
# How often a reopen tries again, as the library's reopen does.
_REOPEN_EVERY = 0.5


def _serve(side_ref: "weakref.ref[AsyncSide]") -> None:
    """The loop's reader: holds its side weakly, so a Panel left in a loop is collected."""
    side = side_ref()
    if side is not None:
        side.service()


def _drop_reader(loop: asyncio.AbstractEventLoop, fd: int) -> None:
    """A collected side's reader leaves the loop, so the descriptor's number can be watched
    again."""
    if loop.is_closed():
        return
    try:
        running: Optional[asyncio.AbstractEventLoop] = asyncio.get_running_loop()
    except RuntimeError:
        running = None
    try:
        if running is loop:
            loop.remove_reader(fd)
        else:
            loop.call_soon_threadsafe(loop.remove_reader, fd)
    except RuntimeError:  # the loop closed meanwhile
        pass


def _writable(fd: int) -> bool:
    """True when the descriptor takes bytes now (or has failed, which the write then tells)."""
    if sys.platform == "win32":  # pragma: no cover - no descriptor is watched there
        return True
    poller = select.poll()
    poller.register(fd, select.POLLOUT)
    return bool(poller.poll(0))


def _resolve(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


class _QueryTimedOut(Exception):
    """Internal: the awaited reply did not come within the query time-out."""


def _no_event(waiter: "asyncio.Future[Optional[Event]]") -> None:
    if not waiter.done():
        waiter.set_result(None)


def _no_reply(reply: "asyncio.Future[bytes]") -> None:
    if not reply.done():
        reply.set_exception(_QueryTimedOut())


class AsyncSide(PortWatcher):
    """A Core's asyncio side: its loop, watch, waiters and worker."""

    def __init__(self, core: Core) -> None:
        self.core = core
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        self.event_waiters: Deque["asyncio.Future[Optional[Event]]"] = collections.deque()
        # Events taken in for waiters that were cancelled meanwhile: the next ones get them.
        self.kept: Deque[Event] = collections.deque()
        self.reply: Optional["asyncio.Future[bytes]"] = None
        self.query_turn: Optional[asyncio.Lock] = None
        self.writers: Set["asyncio.Future[None]"] = set()
        self.watched: Tuple[int, int] = (-1, 0)
        self.unwatch_at_collection: Optional[weakref.finalize] = None
        self.deferred = False
        self.worker: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self.given_up: Optional["concurrent.futures.Future[Any]"] = None

    # ---- the loop and the descriptor

    def uses_worker(self) -> bool:
        """True where the port has no descriptor to watch (Windows)."""
        return os.name == "nt"

    def _bind(self) -> asyncio.AbstractEventLoop:
        loop = asyncio.get_running_loop()
        if self.loop is not loop:
            if self.loop is not None and not self.loop.is_closed() and (
                    self.event_waiters or self.reply is not None or self.writers):
                raise RuntimeError("the Panel is in use in another event loop")
            self.loop = loop
            self.query_turn = asyncio.Lock()
            self.watched = (-1, 0)
            self.core.add_port_watcher(self)
        return loop

    def _on_loop(self, call: Callable[[], object]) -> None:
        """Runs call on the side's loop: now when this is its thread, else soon."""
        loop = self.loop
        if loop is None or loop.is_closed():
            return
        try:
            running: Optional[asyncio.AbstractEventLoop] = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if running is loop:
            call()
            return
        try:
            loop.call_soon_threadsafe(call)
        except RuntimeError:  # the loop closed meanwhile
            pass

    def port_changed(self) -> None:
        """The port was opened, closed or lost by some call: the watch starts again."""
        loop = self.loop
        if loop is None or loop.is_closed():
            return
        try:
            loop.call_soon_threadsafe(self._rearm)
        except RuntimeError:
            pass

    def _rearm(self) -> None:
        self._unwatch()  # whatever became of the old descriptor, its registration goes
        if not self.core.is_open:
            self._fail(self.core.port_end_error())
            return
        if self.event_waiters or self.reply is not None:
            self.service()

    def _watch(self) -> None:
        wanted = (bool(self.event_waiters) or self.reply is not None) and self.core.is_open
        port = (self.core.fd(), self.core.port_opens)
        if not wanted or port[0] < 0:
            self._unwatch()
            return
        if port == self.watched:
            return
        self._unwatch()
        loop = self.loop
        assert loop is not None
        loop.add_reader(port[0], _serve, weakref.ref(self))
        self.watched = port
        self.unwatch_at_collection = weakref.finalize(self, _drop_reader, loop, port[0])

    def _unwatch(self) -> None:
        fd = self.watched[0]
        self.watched = (-1, 0)
        if self.unwatch_at_collection is not None:
            self.unwatch_at_collection.detach()
            self.unwatch_at_collection = None
        if fd >= 0 and self.loop is not None and not self.loop.is_closed():
            self.loop.remove_reader(fd)

    # ---- the one routine that takes in

    def service(self) -> None:
        """Hands the events that came to their waiters and takes the awaited reply."""
        core = self.core
        try:
            with core.try_turn() as handle:
                if handle is None:  # another thread has the turn: come back when it is free
                    self._unwatch()
                    if not self.deferred:
                        self.deferred = True
                        core.when_free(lambda: self._on_loop(self._come_back))
                    return
                while True:
                    while self.event_waiters:
                        code, event = core.take(handle, 0)
                        if event is not None:
                            self._hand(event)
                        elif code == Result.EVENTS_LOST:
                            continue
                        elif code == Result.WOKEN:
                            core.woken(may_yield=False)
                            break
                        elif code == Result.TIMEOUT:
                            break
                        else:
                            core.raise_for(code)
                    if self.reply is not None:
                        value = core.query_result(handle)
                        if value is not None:
                            self._answer(value, None)
                    if not (self.event_waiters and core.pending()):
                        break
        except BaseException as error:
            self._fail(error)
            return
        self._watch()

    def _come_back(self) -> None:
        self.deferred = False
        if self.event_waiters or self.reply is not None:
            self.service()

    def _hand(self, event: Event) -> None:
        while self.event_waiters:
            waiter = self.event_waiters.popleft()
            if not waiter.done():
                waiter.set_result(event)
                return
        self.kept.append(event)  # every waiter was cancelled: the next one gets it

    def _answer(self, value: Optional[bytes], error: Optional[BaseException]) -> None:
        reply, self.reply = self.reply, None
        if reply is None or reply.done():
            return
        if error is not None:
            reply.set_exception(error)
        else:
            assert value is not None
            reply.set_result(value)

    def _fail(self, error: BaseException) -> None:
        waiters: List["asyncio.Future[Any]"] = list(self.event_waiters)
        self.event_waiters.clear()
        reply, self.reply = self.reply, None
        if reply is not None:
            waiters.append(reply)
        waiters.extend(self.writers)
        self._unwatch()
        if isinstance(error, errors.Error):
            for waiter in waiters:
                if not waiter.done():
                    waiter.set_exception(error)
            return
        told = False
        for waiter in waiters:
            if not waiter.done():
                waiter.set_exception(error)
                told = True
        if not told:
            raise error  # the trace callable's, or Ctrl-C: raised where nobody waits

    # ---- waits of the loop's own

    async def _turn_free(self) -> None:
        """Waits, without holding up the loop, until another thread lets the turn go."""
        loop = asyncio.get_running_loop()
        free: "asyncio.Future[None]" = loop.create_future()
        self.core.when_free(lambda: self._on_loop(lambda: _resolve(free)))
        await free

    async def _wait_writable(self, fd: int, deadline: Optional[float]) -> bool:
        """Waits for the descriptor to take bytes; False when the deadline came first."""
        loop = asyncio.get_running_loop()
        ready: "asyncio.Future[None]" = loop.create_future()
        self.writers.add(ready)
        loop.add_writer(fd, _resolve, ready)
        timer = None if deadline is None else \
            loop.call_at(loop.time() + max(0.0, deadline - time.monotonic()), _resolve, ready)
        try:
            await ready
        finally:
            self.writers.discard(ready)
            if timer is not None:
                timer.cancel()
            if not loop.is_closed():
                loop.remove_writer(fd)
        return deadline is None or time.monotonic() < deadline

    async def _send(self, step: Callable[[Any], None], what: str) -> None:
        """Makes step(handle) once the device takes bytes and the turn is free, within the
        write time-out; NotSent when the device took nothing within it."""
        core = self.core
        deadline = deadline_of(core.write_timeout, "write_timeout")
        while True:
            fd = core.fd()
            if fd < 0 or _writable(fd):  # no port: the call itself says so
                with core.try_turn() as handle:
                    if handle is not None:
                        step(handle)
                        return
                await self._turn_free()
                continue
            if not await self._wait_writable(fd, deadline) and not _writable(fd):
                core.sink.emit(3, f"Error: {what} not sent: {errors.strerror(Result.NOT_SENT)}")
                core.after_call(0)
                raise errors.NotSent(f"{core.device}: the device took nothing of the line "
                                     "within the write time-out", device=core.device)

    # ---- what the Panel's async calls use

    async def next_event(self, timeout: Optional[float]) -> Optional[Event]:
        """The next event, or None when none came within timeout seconds."""
        loop = self._bind()
        if self.uses_worker():
            return await self._worker_event(timeout)
        if self.kept:
            return self.kept.popleft()
        deadline_of(timeout, "timeout")
        waiter: "asyncio.Future[Optional[Event]]" = loop.create_future()
        self.event_waiters.append(waiter)
        timer = None if timeout is None else loop.call_later(timeout, _no_event, waiter)
        self.service()
        try:
            return await waiter
        except asyncio.CancelledError:
            if waiter.done() and not waiter.cancelled() and waiter.exception() is None:
                event = waiter.result()
                if event is not None:
                    self.kept.appendleft(event)  # taken for nobody: the next one gets it
            raise
        finally:
            if timer is not None:
                timer.cancel()
            if waiter in self.event_waiters:
                self.event_waiters.remove(waiter)
            if not self.event_waiters and self.reply is None:
                self._unwatch()

    async def events(self, timeout: Optional[float], owner: object) -> AsyncIterator[Event]:
        """The events as they come; owner (the Panel) lives as long as the iteration."""
        while True:
            event = await self.next_event(timeout)
            if event is None:
                return
            yield event

    async def set(self, call: Callable[..., int], line: Tuple[bytes, bytes, bytes]) -> None:
        self._bind()
        core = self.core
        if self.uses_worker():
            def blocking(abandon: Callable[[], bool]) -> None:
                with core.turn() as handle:
                    core.set_line(handle, call, line, abandon)
            await self._in_worker(blocking)
            return
        shown = decode(line[2]) if call.__name__ == "ostrel_set" else f'"{decode(line[2])}"'
        await self._send(lambda handle: core.set_line(handle, call, line),
                         f"set {decode(line[0])}.{decode(line[1])}={shown}")

    async def query(self, line: Tuple[bytes, bytes]) -> bytes:
        loop = self._bind()
        core = self.core
        if self.uses_worker():
            return await self._in_worker(lambda abandon: core.query(line, abandon))
        assert self.query_turn is not None
        async with self.query_turn:  # one query awaited at a time; later ones wait their turn
            await self._send(lambda handle: core.send_query(handle, line),
                             f"query {decode(line[0])}.{decode(line[1])}?")
            reply: "asyncio.Future[bytes]" = loop.create_future()
            self.reply = reply
            timer = None if core.query_timeout is None else \
                loop.call_later(core.query_timeout, _no_reply, reply)
            timed_out = False
            try:
                self.service()
                try:
                    return await reply
                except _QueryTimedOut:
                    timed_out = True
            finally:
                if timer is not None:
                    timer.cancel()
                if self.reply is reply or timed_out:  # no reply came: it is given up
                    if self.reply is reply:
                        self.reply = None
                    await self._cancel_query()
            core.timed_out(line)  # raises Timeout
            raise AssertionError("unreachable")  # pragma: no cover

    async def _cancel_query(self) -> None:
        while True:
            with self.core.try_turn() as handle:
                if handle is not None:
                    self.core.cancel_query(handle)  # a late reply is dropped as an orphan
                    return
            await self._turn_free()

    async def reopen(self, timeout: Optional[float]) -> None:
        self._bind()
        core = self.core
        if self.uses_worker():
            await self._in_worker(lambda abandon: core.reopen(timeout, abandon))
            return
        deadline = deadline_of(timeout, "timeout")
        since = core.close_count

        def try_once() -> int:
            # One try that never waits between tries; a network link's try takes its connect
            # and greeting, so it is made in a thread.
            with core.turn() as handle:
                if core.close_count != since:
                    raise errors.NotOpen(f"{core.device}: the Panel was closed",
                                         device=core.device)
                return core.after_call(core.reopen_step(handle, 0))

        loop = asyncio.get_running_loop()
        while True:
            code = await loop.run_in_executor(None, try_once)
            if code == Result.OK:
                return
            if code not in (Result.TIMEOUT, Result.WOKEN):
                core.raise_for_open(code)
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                core.raise_reopen_timeout(timeout)
            await asyncio.sleep(_REOPEN_EVERY if left is None else min(_REOPEN_EVERY, left))
            if core.close_count != since:
                raise errors.NotOpen(f"{core.device}: the Panel was closed", device=core.device)

    # ---- the worker, where there is no descriptor

    async def _in_worker(self, call: Callable[[Callable[[], bool]], _T]) -> _T:
        """call(abandon) in the panel's worker thread; cancelled, the call is given up at its
        next wake-up (abandon() is True) and what it took is kept."""
        if self.worker is None:
            self.worker = concurrent.futures.ThreadPoolExecutor(1, "ostrel-panel")
        flag = [False]
        future = self.worker.submit(call, lambda: flag[0])
        try:
            return await asyncio.shield(asyncio.wrap_future(future))
        except asyncio.CancelledError:
            flag[0] = True
            self.given_up = future
            self.core.wake_native()  # not wake(): nobody asked for Woken
            raise

    async def _worker_event(self, timeout: Optional[float]) -> Optional[Event]:
        given_up = self.given_up
        if given_up is not None:  # an event the call given up took goes first
            try:
                event = await asyncio.shield(asyncio.wrap_future(given_up))
            except asyncio.CancelledError:
                raise
            except Exception:  # the call given up ended otherwise: nothing taken to keep
                event = None
            if self.given_up is given_up:
                self.given_up = None
                if isinstance(event, Event):
                    self.kept.append(event)
        if self.kept:
            return self.kept.popleft()
        core = self.core
        try:
            return await self._in_worker(lambda abandon: core.poll(timeout, abandon=abandon))
        except Abandoned:  # pragma: no cover - only a cancelled waiter gives up
            raise asyncio.CancelledError() from None

    # ---- closing

    def close(self) -> None:
        """The panel is closing: nothing is watched, and its waiters get NotOpen."""
        def fail() -> None:
            self._fail(errors.NotOpen(f"{self.core.device}: the Panel was closed",
                                      device=self.core.device))
        self._on_loop(fail)
        if self.worker is not None:
            self.worker.shutdown(wait=False)
            self.worker = None
        self.given_up = None

    async def aclose(self) -> None:
        """close() with the wait for the device to take what was sent in a thread."""
        self.close()
        await asyncio.get_running_loop().run_in_executor(None, self.core.close)
