"""The shared library, found and declared once: every function with its argument and result types."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from pathlib import Path
from typing import Iterator, List, Optional, Tuple

#: The library version this package is written for (major, minor); before 1.0 a minor release
#: may change the interface, so both must match.
WANTED_VERSION = (0, 3)

LINE_MAX = 511
UINT32_MAX = 0xFFFFFFFF
PORT_NAME_SIZE = 128
PORT_ABOUT_SIZE = 256


class Options(ctypes.Structure):
    """ostrel_options as the header lays it out."""

    _fields_ = [
        ("size", ctypes.c_size_t),
        ("device", ctypes.c_char_p),
        ("baud", ctypes.c_uint32),
        ("xonxoff", ctypes.c_int32),
        ("query_timeout_ms", ctypes.c_uint32),
        ("write_timeout_ms", ctypes.c_uint32),
    ]


class PortInfoStruct(ctypes.Structure):
    """com_port_info as the header lays it out."""

    _fields_ = [("name", ctypes.c_char * PORT_NAME_SIZE), ("about", ctypes.c_char * PORT_ABOUT_SIZE)]


TRACE_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_char),
                            ctypes.c_size_t)

_p = ctypes.c_void_p
_s = ctypes.c_char_p
_n = ctypes.c_size_t
_u32 = ctypes.c_uint32
_i = ctypes.c_int
_buf = ctypes.c_char_p

# name: (result type, argument types)
_FUNCTIONS = {
    "ostrel_options_init_size": (_i, [ctypes.POINTER(Options), _n]),
    "ostrel_new": (_i, [ctypes.POINTER(_p), ctypes.POINTER(Options)]),
    "ostrel_free": (_i, [_p]),
    "ostrel_open": (_i, [_p]),
    "ostrel_close": (_i, [_p]),
    "ostrel_reopen": (_i, [_p, _u32]),
    "ostrel_is_open": (_i, [_p]),
    "ostrel_set": (_i, [_p, _s, _s, _s]),
    "ostrel_set_text": (_i, [_p, _s, _s, _s]),
    "ostrel_query": (_i, [_p, _s, _s, _buf, _n]),
    "ostrel_query_send": (_i, [_p, _s, _s]),
    "ostrel_query_result": (_i, [_p, _buf, _n, _u32]),
    "ostrel_query_cancel": (_i, [_p]),
    "ostrel_poll": (_i, [_p, _buf, _n, _buf, _n, _buf, _n, _u32]),
    "ostrel_event_sizes": (_i, [_p, ctypes.POINTER(_n), ctypes.POINTER(_n), ctypes.POINTER(_n)]),
    "ostrel_drop_event": (_i, [_p]),
    "ostrel_events_lost": (ctypes.c_uint64, [_p]),
    "ostrel_pending": (_i, [_p]),
    "ostrel_fd": (_i, [_p]),
    "ostrel_wake": (None, [_p]),
    "ostrel_set_trace": (_i, [_p, TRACE_FN, _p]),
    "ostrel_os_error": (_s, [_p]),
    "ostrel_version": (_u32, []),
    "ostrel_strerror": (_s, [_i]),
    "com_list_ports": (ctypes.c_int32, [ctypes.POINTER(PortInfoStruct), _u32]),
}


def _library_names() -> List[str]:
    if sys.platform == "win32":
        return ["libostrel.dll", "ostrel.dll"]
    if sys.platform == "darwin":
        return ["libostrel.dylib"]
    major, minor = WANTED_VERSION
    return [f"libostrel.so.{major}.{minor}", "libostrel.so"]


def _places() -> Iterator[Tuple[str, Optional[str]]]:
    """Where the library may be, in order: (what the place is, the path or None)."""
    here = Path(__file__).resolve().parent
    env = os.environ.get("OSTREL_LIBRARY")
    yield "OSTREL_LIBRARY", env if env else None
    for name in _library_names():
        yield "beside the package", str(here / name)
    try:
        from . import _installed  # type: ignore[attr-defined]  # written by cmake --install
    except ImportError:
        yield "the installing prefix", None
    else:
        for name in _library_names():
            yield "the installing prefix", os.path.normpath(here / _installed.LIBRARY_DIR / name)
    yield "ctypes.util.find_library('ostrel')", ctypes.util.find_library("ostrel")


def _declare(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _FUNCTIONS.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def _load() -> Tuple[ctypes.CDLL, str]:
    tried = []
    for place, path in _places():
        if not path:
            tried.append(f"{place}: not set" if place == "OSTREL_LIBRARY" else f"{place}: none")
            continue
        if os.sep in path and not os.path.exists(path):
            tried.append(f"{place}: {path} (not there)")
            continue
        try:
            lib = ctypes.CDLL(path, use_errno=True)
            _declare(lib)
        except (OSError, AttributeError) as error:
            tried.append(f"{place}: {path} ({error})")
            continue
        number = lib.ostrel_version()
        version = (number >> 16, (number >> 8) & 0xFF, number & 0xFF)
        if version[:2] != WANTED_VERSION:
            tried.append(f"{place}: {path} (version {'.'.join(map(str, version))}, this package "
                         f"needs {'.'.join(map(str, WANTED_VERSION))}.x)")
            continue
        return lib, path
    raise ImportError("cannot load the ostrel library; tried " + "; ".join(tried))


lib, path = _load()
