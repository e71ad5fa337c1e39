"""A process's X windows, read off the window tree as it stands.

`xdotool search` ends with an X error, finding nothing, when a window it
reached is destroyed before it has read it (a menu or a tooltip closing, a
frame the window manager drops), and on a loaded machine its walk is slow
enough to meet one nearly every time. This walk leaves such a window out and
goes on; the caller's display must have an error handler that returns (see
`ignore_errors`), or Xlib's default one ends the process.
"""

import ctypes
import ctypes.util

IS_VIEWABLE = 2
ANY_PROPERTY_TYPE = 0
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def load():
    """libX11 with the signatures the walk uses."""
    lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XDefaultRootWindow.restype = ctypes.c_ulong
    lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    lib.XInternAtom.restype = ctypes.c_ulong
    lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                               ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                               ctypes.POINTER(ctypes.c_uint)]
    lib.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                       ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    lib.XFree.argtypes = [ctypes.c_void_p]
    return lib


@ERROR_HANDLER
def _ignore(_display, _error):
    return 0


def ignore_errors(lib):
    """Has Xlib report a failed request by its call's result alone: a window gone meanwhile is no fault."""
    lib.XSetErrorHandler(_ignore)


def property_bytes(lib, display, window, atom):
    """(type atom, format, raw bytes) of a window's property, or None when it has none or is gone."""
    kind, form, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    if lib.XGetWindowProperty(display, window, atom, 0, 4096, 0, ANY_PROPERTY_TYPE, ctypes.byref(kind),
                              ctypes.byref(form), ctypes.byref(count), ctypes.byref(after),
                              ctypes.byref(data)) != 0:
        return None
    try:
        if not data or kind.value == 0:
            return None
        # Format 32 items are C longs in memory, whatever their size on the wire.
        size = {8: 1, 16: ctypes.sizeof(ctypes.c_short), 32: ctypes.sizeof(ctypes.c_long)}.get(form.value, 1)
        return kind.value, form.value, ctypes.string_at(data, count.value * size)
    finally:
        if data:
            lib.XFree(data)


def cardinals(raw):
    """The items of a format 32 property."""
    step = ctypes.sizeof(ctypes.c_ulong)
    return [int.from_bytes(raw[i:i + step], "little") for i in range(0, len(raw) - step + 1, step)]


class Windows:
    """The windows of one display, walked from its root."""

    def __init__(self, lib, display):
        self.lib = lib
        self.display = display
        self.atoms = {}

    def atom(self, name):
        if name not in self.atoms:
            self.atoms[name] = self.lib.XInternAtom(self.display, name.encode(), 0)
        return self.atoms[name]

    def children(self, window):
        root, parent, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
        children = ctypes.POINTER(ctypes.c_ulong)()
        if not self.lib.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return []
        try:
            return [children[i] for i in range(count.value)]
        finally:
            if children:
                self.lib.XFree(children)

    def pid(self, window):
        found = property_bytes(self.lib, self.display, window, self.atom("_NET_WM_PID"))
        values = cardinals(found[2]) if found and found[1] == 32 else []
        return values[0] if values else None

    def name(self, window):
        for atom, encoding in (("_NET_WM_NAME", "utf-8"), ("WM_NAME", "latin-1")):
            found = property_bytes(self.lib, self.display, window, self.atom(atom))
            if found is not None and found[1] == 8:
                return found[2].decode(encoding, errors="replace")
        return None

    def viewable(self, window):
        attributes = XWindowAttributes()
        return bool(self.lib.XGetWindowAttributes(self.display, window, ctypes.byref(attributes))) and \
            attributes.map_state == IS_VIEWABLE

    def protocols(self, window):
        """The atoms of the window's WM_PROTOCOLS."""
        found = property_bytes(self.lib, self.display, window, self.atom("WM_PROTOCOLS"))
        return set(cardinals(found[2])) if found and found[1] == 32 else set()

    def of_pid(self, pid, name=None, viewable=False):
        """The windows whose _NET_WM_PID is `pid` (and whose title is `name`, and that are viewable, when
        asked), in the tree's order; a window gone during the walk is left out."""
        found = []
        stack = [self.lib.XDefaultRootWindow(self.display)]
        while stack:
            window = stack.pop()
            if self.pid(window) == pid and (name is None or self.name(window) == name) and \
                    (not viewable or self.viewable(window)):
                found.append(window)
            stack.extend(reversed(self.children(window)))
        return found
