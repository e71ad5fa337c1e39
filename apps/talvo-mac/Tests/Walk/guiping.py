#!/usr/bin/python3
"""Watches whether an app's GUI thread answers, as a window manager does.

    guiping.py <pid> <blocked limit> <busy limit> [<stack file>]

Sends _NET_WM_PING to the app's windows that take it every 200 ms; the app
answers it from its GUI thread (Qt does so for every top-level window, shown
or hidden). While a ping waits, the time of the GUI thread (its main thread) is
split as /proc accounts it: running, waiting for a core (a loaded machine: not
counted), and blocked (asleep on something). A ping is late when the thread
was blocked for the first limit (it waits on something outside the app, which
the GUI thread never should) or ran for the second (a loop that does not end;
the dev build's sanitizers make real work several times slower, so this one is
the larger).

Prints "late <blocked ms> <running ms> wall <ms>" once per late ping (with gdb,
the GUI thread's stack then goes to the stack file), and every second "worst
<blocked ms> <running ms> wall <ms> pings <n>", the slowest answers of that
second; ends when the app does.
"""

import ctypes
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "EndToEnd"))
import xwindows  # noqa: E402

STRUCTURE_NOTIFY = 1 << 17
CLIENT_MESSAGE = 33
INTERVAL = 0.2
# How often the list of the app's windows is read again.
RELIST = 2.0
# Our pings carry numbers from here, apart from the server times a window manager puts in its own.
FIRST_STAMP = 0x70000000


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("client", XClientMessage), ("pad", ctypes.c_long * 24)]


class XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p), ("resourceid", ctypes.c_ulong),
                ("serial", ctypes.c_ulong), ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(XErrorEvent))
failed_windows = set()


@ERROR_HANDLER
def on_error(_display, error):
    # A window that went away between finding it and pinging it: pick another.
    failed_windows.add(error.contents.resourceid)
    return 0


def gui_times(pid):
    """(running, waiting for a core) of the app's GUI thread so far, in seconds."""
    try:
        with open(f"/proc/{pid}/task/{pid}/schedstat", encoding="ascii") as stat:
            running, waiting = stat.read().split()[:2]
            return int(running) / 1e9, int(waiting) / 1e9
    except (OSError, ValueError):
        return 0.0, 0.0


def write_stack(pid, path):
    """What the GUI thread is doing while it does not answer: where the kernel has it asleep, read at once,
    then its stack, when gdb is there (gdb stops the app while it reads)."""
    try:
        with open(path, "a", encoding="utf-8") as out:
            try:
                with open(f"/proc/{pid}/task/{pid}/wchan", encoding="ascii") as wchan, \
                        open(f"/proc/{pid}/task/{pid}/syscall", encoding="ascii") as syscall:
                    out.write(f"asleep in {wchan.read() or '-'}, system call {syscall.read().split()[0]}\n")
            except (OSError, IndexError):
                pass
            out.flush()
            subprocess.run(["gdb", "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off", "-ex", "thread 1",
                            "-ex", "bt 60"], stdout=out, stderr=subprocess.STDOUT, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        pass


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def app_windows(windows, pid):
    """The app's windows that take pings."""
    ping = windows.atom("_NET_WM_PING")
    found = [window for window in windows.of_pid(pid) if ping in windows.protocols(window)]
    # Windows gone during the walk were left out of it; they are no ping's failure.
    failed_windows.clear()
    return found


def main():
    pid, blocked_limit, busy_limit = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
    stack_file = sys.argv[4] if len(sys.argv) > 4 else None
    x = xwindows.load()
    x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XPending.argtypes = [ctypes.c_void_p]
    x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
    x.XConnectionNumber.argtypes = [ctypes.c_void_p]
    x.XSetErrorHandler(on_error)
    display = x.XOpenDisplay(None)
    if not display:
        print(f"guiping: cannot open the display {os.environ.get('DISPLAY')}", file=sys.stderr, flush=True)
        return 2
    root = x.XDefaultRootWindow(display)
    tree = xwindows.Windows(x, display)
    protocols = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
    ping = x.XInternAtom(display, b"_NET_WM_PING", 0)
    # Qt sends the answer to the root window for structure notification (and the window manager's redirection).
    x.XSelectInput(display, root, STRUCTURE_NOTIFY)
    connection = x.XConnectionNumber(display)

    x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
    attributes = (ctypes.c_long * 32)()

    stamp = FIRST_STAMP
    windows = []
    listed = 0.0
    worst_blocked = worst_running = worst_wall = 0.0
    pings = 0
    last_report = time.monotonic()
    event = XEvent()
    while alive(pid):
        # Every window of the app is pinged at once and one answer is enough: a window the app is
        # destroying right then may never answer.
        if not windows or failed_windows or time.monotonic() - listed > RELIST:
            failed_windows.clear()
            windows, listed = app_windows(tree, pid), time.monotonic()
            if not windows:
                time.sleep(INTERVAL)
                continue
        stamp += 1
        for window in windows:
            message = XEvent()
            message.client = XClientMessage(type=CLIENT_MESSAGE, send_event=1, display=display, window=window,
                                            message_type=protocols, format=32)
            message.client.data[0] = ping
            message.client.data[1] = stamp
            message.client.data[2] = window
            x.XSendEvent(display, window, 0, 0, ctypes.byref(message))
        x.XSync(display, 0)
        # The clock starts once the server has passed the ping on: a server slow to do so (a loaded machine)
        # keeps the app waiting in its event loop, which is no fault of the app.
        sent, (ran, waited) = time.monotonic(), gui_times(pid)
        answered = reported = False
        checked = 1
        while not answered and alive(pid) and not set(windows) <= failed_windows:
            if not x.XPending(display):
                select.select([connection], [], [], 0.05)
            while x.XPending(display):
                x.XNextEvent(display, ctypes.byref(event))
                if event.type == CLIENT_MESSAGE and event.client.data[0] == ping and event.client.data[1] == stamp:
                    answered = True
            wall = time.monotonic() - sent
            running, waiting = gui_times(pid)
            running, waiting = running - ran, waiting - waited
            blocked = max(0.0, wall - running - waiting)
            if answered:
                pings += 1
                worst_blocked, worst_running = max(worst_blocked, blocked), max(worst_running, running)
                worst_wall = max(worst_wall, wall)
            elif (blocked > blocked_limit or running > busy_limit) and not reported:
                print(f"late {blocked * 1000:.0f} {running * 1000:.0f} wall {wall * 1000:.0f}", flush=True)
                reported = True
                if stack_file:
                    write_stack(pid, stack_file)
            elif wall > checked:
                # Windows destroyed after the ping never answer it: asking for them fails then.
                checked += 1
                for window in windows:
                    x.XGetWindowAttributes(display, window, attributes)
                x.XSync(display, 0)
        if time.monotonic() - last_report >= 1:
            print(f"worst {worst_blocked * 1000:.0f} {worst_running * 1000:.0f} wall {worst_wall * 1000:.0f} "
                  f"pings {pings}", flush=True)
            worst_blocked = worst_running = worst_wall = 0.0
            pings = 0
            last_report = time.monotonic()
        time.sleep(INTERVAL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
