#!/usr/bin/python3
"""Another program's window for the walk to give the focus to: a plain X window
that prints its id once mapped and ends when it is closed."""

import ctypes
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "EndToEnd"))
import xwindows  # noqa: E402


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("client", XClientMessage), ("pad", ctypes.c_long * 24)]


def main():
    x = xwindows.load()
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
    x.XSetWMProtocols.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]
    x.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
    x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        return 1
    window = x.XCreateSimpleWindow(display, x.XDefaultRootWindow(display), 0, 0, 240, 120, 0, 0, 0xffffff)
    protocols = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    delete = ctypes.c_ulong(x.XInternAtom(display, b"WM_DELETE_WINDOW", 0))
    x.XSetWMProtocols(display, window, ctypes.byref(delete), 1)
    x.XStoreName(display, window, b"Another program")
    x.XMapWindow(display, window)
    x.XFlush(display)
    print(window, flush=True)
    event = XEvent()
    while True:
        x.XNextEvent(display, ctypes.byref(event))
        if event.type == 33 and event.client.message_type == protocols and event.client.data[0] == delete.value:
            return 0


if __name__ == "__main__":
    sys.exit(main())
