#!/usr/bin/python3
"""Drives the real app against the demo backend as a screen-reader user would.

Controls are found through the accessibility bus by role and accessible name
and worked through their actions and text interfaces. Three things have no
accessible: the tray icon, which gets a real click of the pointer; a context
row's popup menu (Qt leaves popups off the tree), opened with the pointer's
secondary button on the row's accessible and worked with the keys; and the
window's close box, which the display's window manager would work (the driver
asks the window to close as a window manager does). A few steps are about the
pointer, the keyboard and the pixels themselves: a secondary click on a row,
a walk by Tab and F10, and the contrast of the sidebar's names measured on a
screenshot after the settings portal (portal.py) switches the appearance. A
screenshot of the display follows every step.
"""

import argparse
import array
import ctypes
import glob
import io
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request
import wave

import pyatspi
from gi.repository import Atspi, GLib

import xwindows

# libatspi gives an app 800 ms to answer a call; a loaded machine (CI runs the suites side by side) can take
# longer without anything being wrong. The steps' own waits still bound the run.
Atspi.set_timeout(10000, 15000)

# Every bound of the run guards against a hang, none is a pause: on a loaded machine (the suites side by
# side on two cores, or a machine at three times its cores) each step may take several times as long
# without anything being wrong, so every bound below is stretched by this much. A passing run is no slower.
SLACK = 4

# The demo's contexts and how their rows tell their health.
CONTEXTS = {"talvo": "Live", "docs": "Busy", "infra": "Stuck", "research": "out of usage until"}
SETTINGS_TABS = ["General", "Runtime", "Usage", "Account"]
SETUP_STEPS = ["Link with your phone", "Set up Claude", "Start your agent", "Keep it running", "Try it"]
# The demo account, for reading its ledger and blobs beside the app.
DEMO_HEADERS = {"X-Talvo-User-Id": "demo-user", "X-Talvo-Auth-Token": "demo-token"}
# What the virtual microphone hears during the spoken turn.
PHRASE = "Please start the docs build and tell me when the tests have passed."
# Roles Qt gives a switch, depending on how it is drawn.
SWITCH_ROLES = ("check box", "toggle button")
# The context the run starts on this computer, with the demo's channel stand-in.
LOCAL_CONTEXT = "scratch"
# The first items of a context row's menu, in their order.
ROW_MENU = ["Start", "Restart", "Stop…", "Clear…", "Clear now…"]
# A context that joins the list by a start report while the pointer rests on a row.
JOINED_CONTEXT = "joined"


class X11:
    """The few calls to the X server that have no accessible: the tray's
    selection owner, a window's parent, and a window manager's close request."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("pad", ctypes.c_long * 24)]  # Xlib's XEvent

    def __init__(self):
        self.lib = xwindows.load()
        self.lib.XGetSelectionOwner.restype = ctypes.c_ulong
        self.lib.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XDefaultScreen.argtypes = [ctypes.c_void_p]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        # A window gone before a request reached it fails that request, not the run.
        xwindows.ignore_errors(self.lib)
        self.display = self.lib.XOpenDisplay(None)
        if not self.display:
            raise StepFailed(f"cannot open the display {os.environ.get('DISPLAY')}")
        self.windows = xwindows.Windows(self.lib, self.display)

    def atom(self, name):
        return self.windows.atom(name)

    def tray_owner(self):
        screen = self.lib.XDefaultScreen(self.display)
        return self.lib.XGetSelectionOwner(self.display, self.atom(f"_NET_SYSTEM_TRAY_S{screen}"))

    def tree(self, window):
        """(root, parent) of `window`."""
        root, parent, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
        children = ctypes.POINTER(ctypes.c_ulong)()
        if not self.lib.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return None
        if children:
            self.lib.XFree(children)
        return root.value, parent.value

    def drop_focus(self):
        """The keyboard to no window at all, as when another program's window takes it."""
        self.lib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_ulong]
        self.lib.XSetInputFocus(self.display, 0, 0, 0)  # None, RevertToNone, CurrentTime
        self.lib.XFlush(self.display)

    def close(self, window):
        """WM_DELETE_WINDOW, as a window manager's close box sends it."""
        event = X11.Event()
        message = X11.ClientMessage(type=33, send_event=1, display=self.display, window=window,
                                    message_type=self.atom("WM_PROTOCOLS"), format=32)
        message.data[0] = self.atom("WM_DELETE_WINDOW")
        message.data[1] = 0  # CurrentTime
        ctypes.memmove(ctypes.byref(event), ctypes.byref(message), ctypes.sizeof(message))
        self.lib.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.display)


class StepFailed(Exception):
    pass


class Run:
    # How much the waits and the run's budget are stretched.
    slack = SLACK

    def __init__(self, args):
        self.args = args
        self.deadline = time.monotonic() + args.budget * self.slack
        self.step = "start"
        self.shots = 0
        self.app = None
        self.root = None
        self.x11 = None
        self.portal_process = None

    # MARK: Waiting

    def wait(self, what, probe, seconds, since=None):
        """Polls `probe` until it gives a value, within `seconds` (times the slack) of `since` (now by
        default) and the run's budget."""
        bound = seconds * self.slack
        end = min((time.monotonic() if since is None else since) + bound, self.deadline)
        while True:
            if self.app is not None and self.app.poll() is not None:
                raise StepFailed(f"the app ended (status {self.app.returncode}) while waiting for {what}")
            try:
                value = probe()
            except Exception:  # a control went away between two calls
                value = None
            if value:
                return value
            if time.monotonic() >= end:
                raise StepFailed(f"{what}: not seen within {bound:g} s")
            time.sleep(0.25)

    # MARK: The accessibility tree

    def nodes(self, root=None):
        """Every showing node under `root` (the whole app by default), depth first."""
        stack = [root or self.root]
        while stack:
            node = stack.pop()
            try:
                if not node.getState().contains(pyatspi.STATE_SHOWING):
                    continue
                yield node
                stack.extend(reversed([node.getChildAtIndex(i) for i in range(node.childCount)]))
            except Exception:
                continue

    def find(self, role, name, root=None):
        """The first showing node with `role` whose name is `name` (a string) or matches it (a pattern)."""
        for node in self.nodes(root):
            try:
                if node.getRoleName() != role:
                    continue
                text = node.name
            except Exception:
                continue
            if (text == name) if isinstance(name, str) else name.search(text or ""):
                return node
        return None

    def find_all(self, role, root=None):
        found = []
        for node in self.nodes(root):
            try:
                if node.getRoleName() == role:
                    found.append((node, node.name))
            except Exception:
                continue
        return found

    def find_any(self, roles, name, root=None):
        for role in roles:
            node = self.find(role, name, root)
            if node is not None:
                return node
        return None

    def menu_item(self, menu_name, item_name):
        """An item of a menu of the menu bar; menus that are not open are not showing, so no filter."""
        menu = self.find("menu item", menu_name) or self.find("menu", menu_name)
        if menu is None:
            raise StepFailed(f"the menu \"{menu_name}\" is not in the menu bar")
        for i in range(menu.childCount):
            popup = menu.getChildAtIndex(i)
            for j in range(popup.childCount):
                item = popup.getChildAtIndex(j)
                if item.getRoleName() == "menu item" and item.name == item_name:
                    return item
        raise StepFailed(f"the menu \"{menu_name}\" holds no \"{item_name}\"")

    def act(self, node, *names):
        """Runs the first of the actions `names` the node offers."""
        action = node.queryAction()
        offered = [action.getName(i) for i in range(action.nActions)]
        for name in names:
            if name in offered:
                if not action.doAction(offered.index(name)):
                    raise StepFailed(f"the action {name} of {node.getRoleName()} '{node.name}' failed")
                return
        raise StepFailed(f"{node.getRoleName()} '{node.name}' offers none of {names} (offers {offered})")

    def window(self):
        """The app's accessible once its main window shows ("Talvo", or "Set Up Talvo" over the guide)."""
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            try:
                if app is None or app.get_process_id() != self.app.pid:
                    continue
                for j in range(app.childCount):
                    frame = app.getChildAtIndex(j)
                    if frame.getRoleName() == "frame" and frame.name in ("Talvo", "Set Up Talvo") and \
                            frame.getState().contains(pyatspi.STATE_SHOWING):
                        return app
            except Exception:
                continue
        return None

    def dump(self, path):
        """The showing tree, for a failure's post-mortem."""
        with open(path, "w", encoding="utf-8") as out:
            def walk(node, depth):
                try:
                    if not node.getState().contains(pyatspi.STATE_SHOWING):
                        return
                    out.write(f"{'  ' * depth}[{node.getRoleName()}] {node.name!r}\n")
                    for i in range(node.childCount):
                        walk(node.getChildAtIndex(i), depth + 1)
                except Exception as error:
                    out.write(f"{'  ' * depth}(gone: {error})\n")
            if self.root is not None:
                walk(self.root, 0)

    # MARK: Evidence

    def screenshot(self, name):
        self.shots += 1
        path = os.path.join(self.args.out, f"{self.shots:02d}-{name}.png")
        result = subprocess.run([self.args.import_tool, "-window", "root", path],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30 * SLACK)
        if result.returncode != 0:
            raise StepFailed(f"the screenshot {path} failed: {result.stderr.decode(errors='replace').strip()}")

    def requests(self):
        lines = []
        with open(self.args.log, encoding="utf-8") as log:
            for line in log:
                if line.endswith("\n"):
                    lines.append(json.loads(line))
        return lines

    def demo_get(self, path):
        """A GET to the demo backend as the demo account (its ledger and blobs)."""
        request = urllib.request.Request(self.args.url + path, headers=DEMO_HEADERS)
        with urllib.request.urlopen(request, timeout=10 * SLACK) as answer:
            return answer.read()

    def ledger(self):
        return json.loads(self.demo_get("/api/v1/ledger?limit=200"))

    def app_windows(self, name=None, viewable=True):
        """The app's viewable X windows (optionally by exact title); with viewable False, every one it still has."""
        if self.x11 is None:
            self.x11 = X11()
        found = self.x11.windows.of_pid(self.app.pid, name, viewable)
        # The tray's icon carries the app's title too; by title only the app's own windows are meant.
        return found if name is None else [window for window in found if not self.inside_other_client(window)]

    def inside_other_client(self, window):
        """Whether `window` sits inside a window of another process (the tray that embedded it)."""
        while True:
            tree = self.x11.tree(window)
            if tree is None or tree[1] == tree[0]:
                return False
            window = tree[1]
            owner = self.x11.windows.pid(window)
            if owner is not None:
                return owner != self.app.pid

    # MARK: Steps

    def tray(self):
        """The tray host has the display's tray selection (the app looks for it once, at its start)."""
        if self.x11 is None:
            self.x11 = X11()
        self.wait("a system tray on the display", self.x11.tray_owner, 20)

    def app_environment(self):
        env = dict(os.environ)
        env["TALVO_BACKEND_URL"] = self.args.url
        env["QT_QPA_PLATFORM"] = "xcb"
        # Quitting leaves waiting work (the pairing poll, the refresh loop) unfreed.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        return env

    def start(self):
        env = self.app_environment()
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        with open(os.path.join(self.args.out, "app.log"), "wb") as output:
            self.app = subprocess.Popen([self.args.app], env=env, stdin=subprocess.DEVNULL,
                                        stdout=output, stderr=subprocess.STDOUT)
        with open(self.args.pid_file, "w", encoding="utf-8") as pid:
            pid.write(f"{self.app.pid}\n")
        self.root = self.wait("a window \"Talvo\"", self.window, 40)
        self.screenshot("start")

    def link(self):
        code = self.wait("the six-digit pairing code",
                         lambda: self.find("label", re.compile(r"^Pairing code \d( \d){5}\. Expires at .*Say “link my Mac”")), 30)
        self.screenshot("link-code")
        print(f"e2e: {code.name}", flush=True)

        def me_with_headers():
            return any(r["path"] == "/api/v1/auth/me" and r["auth_headers"] for r in self.requests())
        self.wait("GET api/v1/auth/me with both auth headers in the demo's log", me_with_headers, 30)
        skip = self.wait("the setup guide's \"Skip for now\"", lambda: self.find("push button", "Skip for now"), 30)
        self.act(skip, "Press")
        self.wait("the setup guide closing", lambda: self.find("push button", "Skip for now") is None, 15)
        self.screenshot("link")

    def second_start(self):
        """A second start hands over to the running app and ends; one with a bad flag ends with the sentence."""
        cases = [([], 0, None), (["--voice-action=dance"], 1, "“dance” is not a Talvo action."),
                 (["--bogus"], 2, "“--bogus” is not an option of TalvoMac (see TalvoMac --help)."),
                 (["--version"], 0, None)]
        for flags, status, sentence in cases:
            bound = max(1, min(60 * SLACK, self.deadline - time.monotonic()))
            try:
                done = subprocess.run([self.args.app, *flags], env=self.app_environment(), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=bound)
            except subprocess.TimeoutExpired:
                raise StepFailed(f"a second start {flags} did not end within {bound:.0f} s") from None
            errors = done.stderr.decode("utf-8", "replace").splitlines()
            if done.returncode != status or (sentence is not None and sentence not in errors):
                raise StepFailed(f"a second start {flags} ended with {done.returncode} and said {errors[-5:]}")
        if self.app.poll() is not None:
            raise StepFailed(f"the running app ended (status {self.app.returncode}) when a second one started")
        self.wait("the window \"Talvo\" still there", self.window, 10)
        self.screenshot("second-start")

    def sidebar_rows(self):
        """The sidebar's rows by context name: (item, its detail after the name)."""
        rows = {}
        for item, name in self.find_all("list item"):
            head, _, detail = (name or "").partition(", ")
            if head in CONTEXTS or head == LOCAL_CONTEXT:
                rows[head] = (item, detail)
        return rows

    def contexts(self):
        def all_listed():
            rows = self.sidebar_rows()
            return all(c in rows and rows[c][1].startswith(h) for c, h in CONTEXTS.items())
        try:
            self.wait("the sidebar rows " + ", ".join(f"\"{c}, {h}…\"" for c, h in CONTEXTS.items()), all_listed, 30)
        except StepFailed as failure:
            seen = [name for _, name in self.find_all("list item")]
            raise StepFailed(f"{failure}; the lists hold {seen}") from None
        self.screenshot("contexts")

    def select_context(self, name):
        self.act(self.sidebar_rows()[name][0], "Toggle", "Press")
        self.wait(f"\"{name}\" selected", lambda: self.sidebar_rows()[name][0].getState().contains(
            pyatspi.STATE_SELECTED), 15)

    def typed_turn(self):
        self.select_context("docs")
        field = self.wait("the composer's \"Message\" field", lambda: self.find("text", "Message"), 20)
        text = f"Check the docs build {os.getpid()}"
        field.queryEditableText().setTextContents(text)
        send = self.wait("\"Send message\" enabled", lambda: self.enabled(self.find("push button", "Send message")), 10)
        before = len(self.requests())
        self.act(send, "Press")
        sent = time.monotonic()

        def turn_posted():
            return any(r["method"] == "POST" and r["path"] == "/api/v1/events/turn"
                       and r.get("form", {}).get("text") == text
                       and r.get("form", {}).get("context_at_record") == "docs" for r in self.requests())
        self.wait("POST api/v1/events/turn with the typed text for \"docs\" in the demo's log", turn_posted, 10)
        reply = re.compile(r"^Demo reply: Check the docs build")
        self.wait("the reply \"Demo reply: …\" in the conversation after sending",
                  lambda: self.find("label", reply), 10, since=sent)
        # The stream brought it: besides the one refresh that follows a send at
        # once (the demo answers a second later), the app read no ledger page.
        pages = [r["query"] for r in self.requests()[before:] if r["method"] == "GET" and r["path"] == "/api/v1/ledger"]
        if len(pages) > 1 or any("before" in page for page in pages):
            raise StepFailed(f"the app read ledger pages {pages} while waiting for the reply, not only the stream")
        self.screenshot("typed-turn")

    def audio_of(self, sha):
        """Length in seconds and RMS level of a WAVE blob the app uploaded."""
        with wave.open(io.BytesIO(self.demo_get(f"/api/v1/blobs/{sha}"))) as clip:
            if clip.getsampwidth() != 2 or clip.getnchannels() != 1:
                raise StepFailed(f"the upload is not 16-bit mono ({clip.getsampwidth()} bytes, {clip.getnchannels()} channels)")
            seconds = clip.getnframes() / clip.getframerate()
            samples = array.array("h", clip.readframes(clip.getnframes()))
        level = (sum(x * x for x in samples) / len(samples)) ** 0.5 if samples else 0.0
        return seconds, level

    def spoken_turn(self):
        phrase = os.path.join(self.args.out, "phrase.wav")
        spoken = subprocess.run(["espeak-ng", "-w", phrase, PHRASE], capture_output=True, timeout=30 * SLACK)
        if spoken.returncode != 0:
            raise StepFailed(f"espeak-ng failed: {spoken.stderr.decode(errors='replace').strip()}")
        start = self.wait("\"Start recording\" enabled",
                          lambda: self.enabled(self.find("push button", "Start recording")), 15)
        before = len(self.requests())
        self.act(start, "Press")
        self.wait("the recording under way (\"Send recording\")", lambda: self.find("push button", "Send recording"), 15)
        self.screenshot("recording")
        # The phrase goes into the sink the microphone hears; paplay ends once it has been played out.
        played = subprocess.run(["paplay", "--device=talvo_voice", phrase], capture_output=True, timeout=60 * SLACK)
        if played.returncode != 0:
            raise StepFailed(f"paplay failed: {played.stderr.decode(errors='replace').strip()}")
        self.act(self.wait("\"Send recording\"", lambda: self.find("push button", "Send recording"), 5), "Press")

        def upload():
            return next((r for r in self.requests()[before:] if r["method"] == "POST"
                         and r["path"] == "/api/v1/events/turn" and "audio" in r.get("files", {})), None)
        turn = self.wait("POST api/v1/events/turn with audio in the demo's log", upload, 20)
        audio = turn["files"]["audio"]
        seconds, level = self.audio_of(audio["sha256"])
        print(f"e2e: uploaded {audio['bytes']} bytes of {audio['content_type']}, {seconds:.1f} s, "
              f"RMS {level:.0f}, for \"{turn.get('form', {}).get('context_at_record')}\"", flush=True)
        if seconds <= 1.0:
            raise StepFailed(f"the upload holds {seconds:.2f} s of audio, not more than a second")
        if level < 100:
            raise StepFailed(f"the upload is silent (RMS {level:.0f}): the microphone did not hear the phrase")

        client_id = turn["form"]["client_event_id"]

        def reply_id():
            events = self.ledger()
            turn_ids = {e["id"] for e in events if e["event_type"] == "user_turn"
                        and e["payload"].get("client_event_id") == client_id}
            return next((e["id"] for e in events if e["event_type"] == "agent_response"
                         and e["payload"].get("caused_by_event_id") in turn_ids), None)
        reply = self.wait("the demo's reply to the spoken turn", reply_id, 15)

        def claimed():
            return any(r["method"] == "POST" and r["path"] == f"/api/v1/responses/{reply}/playback_claim"
                       for r in self.requests()[before:])
        self.wait(f"the playback claim of the reply {reply}", claimed, 20)

        def outcome(kind):
            def seen():
                return any(r["method"] == "POST" and r["path"] == "/api/v1/events"
                           and r.get("body", {}).get("event_type") == "client_playback"
                           and r["body"].get("payload", {}).get("agent_response_event_id") == reply
                           and r["body"]["payload"].get("outcome") == kind for r in self.requests()[before:])
            return seen
        self.wait(f"the \"started\" report of the reply {reply}", outcome("started"), 30)
        self.screenshot("reply-playing")
        self.wait(f"the \"played\" report of the reply {reply}", outcome("played"), 30)
        self.screenshot("spoken-turn")

    def permission(self):
        self.select_context("infra")
        approve = self.wait("the permission card's \"Approve once\"",
                            lambda: self.enabled(self.find("push button", "Approve once")), 20)
        self.screenshot("permission-card")
        before = len(self.requests())
        self.act(approve, "Press")
        self.wait("the card reading \"Approved once\"", lambda: self.find("label", "Approved once"), 15)
        answers = [r for r in self.requests()[before:] if r["method"] == "POST"
                   and re.fullmatch(r"/api/v1/permission_prompt/[^/]+/respond", r["path"])]
        if len(answers) != 1 or answers[0].get("body") != {"behavior": "allow"}:
            raise StepFailed(f"\"Approve once\" sent {[(r['path'], r.get('body')) for r in answers]}, "
                             "not exactly one respond with {\"behavior\":\"allow\"}")
        self.screenshot("permission-approved")

    # MARK: Pointer, keyboard and pixels

    def xdotool(self, *arguments):
        result = subprocess.run(["xdotool", *arguments], capture_output=True, timeout=10 * SLACK)
        if result.returncode != 0:
            raise StepFailed(f"xdotool {' '.join(arguments)} failed: {result.stderr.decode(errors='replace').strip()}")

    @staticmethod
    def extents(node):
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.width, box.height

    def focused(self):
        """The node that has the keyboard focus, as (role, name), or None."""
        for node in self.nodes():
            try:
                if node.getState().contains(pyatspi.STATE_FOCUSED):
                    return node.getRoleName(), node.name
            except Exception:
                continue
        return None

    def focus_main_window(self):
        windows = self.app_windows("Talvo")
        if not windows:
            raise StepFailed("no X window \"Talvo\" to give the keyboard to")
        # No window manager on the display: the driver hands the window the input focus itself.
        self.xdotool("windowfocus", "--sync", str(windows[0]))

    def pixels(self, path, box):
        """The RGB pixels of `box` (x, y, width, height) in the screenshot at `path`."""
        x, y, width, height = box
        result = subprocess.run(["convert", path, "-crop", f"{width}x{height}+{x}+{y}", "+repage", "ppm:-"],
                                capture_output=True, timeout=30 * SLACK)
        if result.returncode != 0:
            raise StepFailed(f"cannot read the pixels of {path}: {result.stderr.decode(errors='replace').strip()}")
        data = result.stdout
        fields, at = [], 0
        while len(fields) < 4:  # P6, width, height, maximum
            while data[at:at + 1].isspace():
                at += 1
            end = at
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[at:end])
            at = end
        at += 1
        w, h = int(fields[1]), int(fields[2])
        return [tuple(data[at + 3 * i:at + 3 * i + 3]) for i in range(w * h)]

    @staticmethod
    def luminance(rgb):
        def channel(value):
            value /= 255
            return value / 12.92 if value <= 0.03928 else ((value + 0.055) / 1.055) ** 2.4
        r, g, b = (channel(v) for v in rgb)
        return 0.2126 * r + 0.7152 * g + 0.0722 * b

    def text_contrast(self, path, box):
        """(background luminance, the strongest contrast of a pixel against it) in `box`."""
        pixels = self.pixels(path, box)
        counts = {}
        for pixel in pixels:
            counts[pixel] = counts.get(pixel, 0) + 1
        background = max(counts, key=counts.get)
        base = self.luminance(background)
        best = 1.0
        for pixel in counts:
            other = self.luminance(pixel)
            light, dark = max(base, other), min(base, other)
            best = max(best, (light + 0.05) / (dark + 0.05))
        return base, best

    def last_shot(self):
        names = sorted(name for name in os.listdir(self.args.out) if name.endswith(".png"))
        return os.path.join(self.args.out, names[-1])

    # MARK: Steps beyond the screen reader's

    def portal(self):
        """A settings portal of our own, so that the appearance can be switched while the app runs."""
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "portal.py")
        self.portal_process = subprocess.Popen([sys.executable, script], stdin=subprocess.PIPE,
                                               stdout=subprocess.PIPE, text=True)
        line = self.portal_process.stdout.readline().strip()
        if line != "ready":
            raise StepFailed(f"the settings portal did not start (it said {line!r})")

    def set_scheme(self, scheme):
        self.portal_process.stdin.write(f"{scheme}\n")
        self.portal_process.stdin.flush()
        said = self.portal_process.stdout.readline().strip()
        if said != f"scheme {scheme}":
            raise StepFailed(f"the settings portal did not switch to {scheme} (it said {said!r})")

    def row_menu(self):
        """A secondary click on a row that is not selected opens its menu, every time, and switches nothing."""
        rows = self.sidebar_rows()
        name = next(n for n in ("research", "infra", "talvo", "docs")
                    if not rows[n][0].getState().contains(pyatspi.STATE_SELECTED))
        before = len(self.requests())
        # Qt leaves pop-up menus out of the application's accessible children: the menu is seen as
        # the app's new viewable window.
        for attempt in range(4):
            x, y, width, height = self.extents(self.sidebar_rows()[name][0])
            before_windows = set(self.app_windows())
            # A new spot each time: presses at one spot in quick succession are a double or triple click.
            self.xdotool("mousemove", str(x + width // 3 + 16 * attempt), str(y + height // 2), "click", "3")
            menu = self.wait(f"the menu of \"{name}\" after secondary click {attempt + 1}",
                             lambda: set(self.app_windows()) - before_windows, 10)
            if attempt == 0:
                self.screenshot("row-menu")
            self.xdotool("key", "Escape")
            # Gone, not only unmapped: the app has then let go of the pointer the menu held, and
            # the next click reaches the row.
            self.wait("the row's menu gone", lambda: not (menu & set(self.app_windows(viewable=False))), 10)
        switches = [r for r in self.requests()[before:] if r["method"] == "PUT" and r["path"] == "/api/v1/contexts/active"]
        if switches:
            raise StepFailed(f"secondary clicks on \"{name}\" switched the active context: {switches}")
        if self.sidebar_rows()[name][0].getState().contains(pyatspi.STATE_SELECTED):
            raise StepFailed(f"secondary clicks selected \"{name}\"")

    def conversation_order(self):
        """The unified conversation reaches the screen reader oldest first, yesterday before today."""
        auto = next((item for item, name in self.find_all("list item") if (name or "").startswith("auto, ")), None)
        if auto is None:
            raise StepFailed("the sidebar has no automatic pick")
        self.act(auto, "Toggle", "Press")
        self.wait("the automatic pick selected", lambda: auto.getState().contains(pyatspi.STATE_SELECTED), 15)
        times = {}
        for event in self.ledger():
            payload = event.get("payload", {})
            for key in ("text", "message"):
                if payload.get(key):
                    times.setdefault(payload[key], event["created_at"])

        def labels():
            """Every label in tree order, shown or not: the rows built above and below the screen count too."""
            found, stack = [], [self.root]
            while stack:
                node = stack.pop()
                try:
                    if node.getRoleName() == "label" and node.name in times:
                        found.append(node.name)
                    stack.extend(reversed([node.getChildAtIndex(i) for i in range(node.childCount)]))
                except Exception:
                    continue
            return found

        def read():
            names = labels()
            return names if len(names) >= 4 else None
        names = self.wait("four or more messages of the demo's conversation on the accessibility tree", read, 20)
        print(f"e2e: {len(names)} messages read in date order", flush=True)
        shown = [times[name] for name in names]
        if shown != sorted(shown):
            raise StepFailed(f"the conversation reads out of date order: {names}")
        self.screenshot("conversation-order")

    def names_readable(self, scheme, what):
        self.set_scheme(scheme)
        rows = self.sidebar_rows()

        def measured():
            self.screenshot(f"appearance-{what}")
            x, y, width, height = self.extents(rows["talvo"][0])
            # The name: the row's upper half, right of the accent dot, left of the actions button.
            base, contrast = self.text_contrast(self.last_shot(), (x + 28, y + 4, max(1, width - 70), height // 2 - 4))
            return (base, contrast) if (base < 0.2) == (what == "dark") else None
        base, contrast = self.wait(f"the sidebar turning {what}", measured, 15)
        if contrast < 4.5:
            raise StepFailed(f"the sidebar's names read at a contrast of {contrast:.1f}:1 on the {what} sidebar")
        print(f"e2e: names on the {what} sidebar at {contrast:.1f}:1", flush=True)

    def live_appearance(self):
        """The portal's color-scheme switched while the app runs: the names in the sidebar stay readable."""
        self.names_readable(1, "dark")
        self.names_readable(2, "light")
        self.set_scheme(0)

    def keyboard(self):
        """Keyboard only: from the window Tab reaches "Start context" and "Settings", F10 opens the
        "Talvo" menu and Return on "Set Up Talvo…" opens the guide."""
        gained = []
        listener = Atspi.EventListener.new(lambda event: gained.append(event.source) if event.detail1 else None)
        listener.register("object:state-changed:focused")

        def next_focus():
            context = GLib.MainContext.default()
            while context.iteration(False):
                pass
            return gained.pop(0) if gained else None
        self.focus_main_window()
        reached = []
        try:
            for _ in range(60):
                self.xdotool("key", "Tab")
                node = self.wait("the keyboard focus moving on Tab", next_focus, 5)
                reached.append((node.getRoleName(), node.name))
                if {("push button", "Start context"), ("push button", "Settings")} <= set(reached):
                    break
            else:
                raise StepFailed(f"Tab never reached \"Start context\" and \"Settings\"; it went through {reached}")
        finally:
            listener.deregister("object:state-changed:focused")
        self.screenshot("keyboard-toolbar")
        self.xdotool("key", "F10")
        item = self.wait("the \"Talvo\" menu open from F10", lambda: self.find("menu item", "Set Up Talvo…"), 10)
        self.wait("\"Set Up Talvo…\" picked by the keyboard", lambda: item.getState().contains(pyatspi.STATE_SELECTED)
                  or item.getState().contains(pyatspi.STATE_FOCUSED) or None, 5)
        self.screenshot("keyboard-menu")
        self.xdotool("key", "Return")
        self.wait("the setup guide open from the keyboard", lambda: self.find("label", re.compile(r"^Step 1\b"))
                  or any((name or "").startswith("Step 1") for _, name in self.find_all("list item")), 15)
        self.screenshot("keyboard-setup")

    @staticmethod
    def enabled(node):
        return node if node is not None and node.getState().contains(pyatspi.STATE_ENABLED) else None

    @staticmethod
    def checked(node):
        return node.getState().contains(pyatspi.STATE_CHECKED)

    def settings(self):
        button = self.wait("the toolbar's \"Settings\"", lambda: self.find("push button", "Settings"), 15)
        self.act(button, "Press")

        def picker():
            sheet = self.find("dialog", "Settings")
            tabs = sheet and self.find("page tab list", "Settings", sheet)
            names = [name for _, name in self.find_all("page tab", tabs)] if tabs else []
            return tabs if names == SETTINGS_TABS else None
        tabs = self.wait("the settings sheet with the tabs " + ", ".join(f"\"{t}\"" for t in SETTINGS_TABS),
                         picker, 20)
        selected = [name for node, name in self.find_all("page tab", tabs)
                    if node.getState().contains(pyatspi.STATE_SELECTED)]
        if selected != ["Runtime"]:
            raise StepFailed(f"the toolbar's Settings opened the tab(s) {selected}, not Runtime")
        self.screenshot("settings")

    def permission_switch(self):
        """"Skip permission checks" asks first; "Keep auto mode" leaves it off and changes nothing."""
        def switch():
            return self.find_any(SWITCH_ROLES, "Skip permission checks", self.find("dialog", "Settings"))
        node = self.wait("the switch \"Skip permission checks\"", switch, 15)
        if self.checked(node):
            raise StepFailed("\"Skip permission checks\" is on before anyone turned it on")
        self.act(node, "Toggle", "Press")
        keep = self.wait("the question \"Skip Claude's permission checks?\" with \"Keep auto mode\"",
                         lambda: self.find("push button", "Keep auto mode"), 10)
        self.screenshot("skip-permissions-asks")
        self.act(keep, "Press")
        self.wait("the question closing", lambda: self.find("push button", "Keep auto mode") is None, 10)
        self.wait("\"Skip permission checks\" off again", lambda: not self.checked(switch()), 10)
        self.screenshot("skip-permissions-kept")
        sheet = self.find("dialog", "Settings")
        self.act(self.find("push button", "Cancel", sheet), "Press")
        self.wait("the settings sheet closing", lambda: self.find("dialog", "Settings") is None, 10)

    def setup_guide(self):
        self.act(self.menu_item("Talvo", "Set Up Talvo…"), "Press")
        pattern = re.compile(r"^Step ([1-5])(?: of 5)?, (.+), (done|current step|to do)$")

        def steps():
            found = []
            for _, name in self.find_all("list item"):
                match = pattern.match(name or "")
                if match:
                    found.append((int(match.group(1)), match.group(2), match.group(3)))
            numbered = [(n, title) for n, title, _ in found] == list(enumerate(SETUP_STEPS, 1))
            return found if numbered and sum(status == "current step" for *_, status in found) <= 1 else None
        try:
            found = self.wait("the setup guide's steps, " + ", ".join(f"\"Step {n}, {t}, …\""
                                                                for n, t in enumerate(SETUP_STEPS, 1)), steps, 20)
        except StepFailed as failure:
            seen = [name for _, name in self.find_all("list item")]
            raise StepFailed(f"{failure}; the lists hold {seen}") from None
        print("e2e: " + "; ".join(f"{n} {t}: {status}" for n, t, status in found), flush=True)
        self.screenshot("setup-guide")
        close = self.find("push button", "Close") or self.find("push button", "Skip for now")
        if close is None:
            raise StepFailed("the setup guide has neither \"Close\" nor \"Skip for now\"")
        self.act(close, "Press")
        self.wait("the setup guide closing", lambda: steps() is None, 15)

    def tray_icon(self):
        """The app's window that the tray embedded: the one whose parent is not the root."""
        for window in self.app_windows():
            tree = self.x11.tree(window)
            if tree and tree[0] != tree[1]:
                return window
        return None

    def panel(self):
        """The tray panel's top-level accessible, by its header."""
        for i in range(self.root.childCount):
            window = self.root.getChildAtIndex(i)
            if self.find("label", "At home on your Mac", window) is not None:
                return window
        return None

    def tray_panel(self):
        # Closed as by its close box: the app stays in the tray.
        for window in self.app_windows("Talvo"):
            self.x11.close(window)
        self.wait("the window \"Talvo\" closing to the tray", lambda: self.window() is None, 10)
        icon = self.wait("the app's icon in the tray", self.tray_icon, 20)
        clicked = subprocess.run(["xdotool", "mousemove", "--window", str(icon), "8", "8", "click", "1"],
                                 capture_output=True, timeout=10 * SLACK)
        if clicked.returncode != 0:
            raise StepFailed(f"xdotool could not click the tray icon: {clicked.stderr.decode(errors='replace')}")
        panel = self.wait("the tray panel \"At home on your Mac\" on the accessibility tree", self.panel, 15)
        restarts = {"Restart " + name for name in CONTEXTS}

        def listed():
            names = {name for _, name in self.find_all("push button", panel)}
            return names if restarts <= names and "Open Talvo" in names else None
        try:
            self.wait("the panel's restart buttons " + ", ".join(sorted(restarts)) + " and \"Open Talvo\"", listed, 15)
        except StepFailed as failure:
            seen = sorted(name for _, name in self.find_all("push button", panel))
            raise StepFailed(f"{failure}; the panel holds the buttons {seen}") from None
        extra = [name for _, name in self.find_all("push button", panel)
                 if name.startswith("Restart ") and name not in restarts]
        if extra:
            raise StepFailed(f"the panel has restart buttons for no context: {extra}")
        self.screenshot("tray-panel")
        self.act(self.find("push button", "Open Talvo", panel), "Press")
        self.root = self.wait("the window \"Talvo\" back", self.window, 10)
        self.screenshot("tray-open-talvo")

    def update_offer(self):
        """The demo's https update site, trusted by the app's profile alone, offers the next version."""
        if not self.args.update_version:
            print("e2e: update offer skipped: the demo has no update site here (no user namespaces)", flush=True)
            return
        version = self.args.update_version
        self.wait(f"the sidebar's \"Talvo {version} is available\"",
                  lambda: self.find("label", f"Talvo {version} is available"), 30)
        self.wait(f"the button \"Download Talvo {version}\"",
                  lambda: self.find("push button", f"Download Talvo {version}"), 10)
        self.screenshot("update-offer")

    # MARK: A context of this computer

    def context_file(self, name):
        """A file of the local context's folder in the app's runtime state (one account)."""
        found = glob.glob(os.path.join(os.environ["HOME"], ".talvo", "mac-runtime", "*", LOCAL_CONTEXT, name))
        return found[0] if found else None

    def local_host(self):
        """The pid of the local context's session host (a new context is headless), or None while none runs."""
        try:
            with open(self.context_file("headless.pid") or "/nonexistent", encoding="utf-8") as file:
                pid = int(file.read().strip())
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                arguments = cmdline.read().split(b"\0")
            with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
                state = stat.read().rpartition(")")[2].split()[0]
        except (OSError, ValueError, IndexError):
            return None
        # The channel stand-in started as the session host, and not a zombie.
        return pid if state != "Z" and arguments[0].endswith(b"/talvo-channel") and b"headless" in arguments else None

    def control_requests(self):
        """What the session host was asked on its control endpoint."""
        try:
            with open(self.context_file("control-requests.jsonl") or "/nonexistent", encoding="utf-8") as lines:
                return [json.loads(line) for line in lines if line.endswith("\n")]
        except OSError:
            return []

    def wait_host(self, what, probe, seconds):
        """`wait` for the outcome of a context command; a failure names what the window says about it."""
        try:
            return self.wait(what, probe, seconds)
        except StepFailed as failure:
            said = self.find("label", re.compile(r"Missing runtime tool|failed|could not|couldn’t", re.I))
            if said is None:
                raise
            raise StepFailed(f"{failure}; the window says \"{said.name}\"") from None

    def row_menu_item(self, name, item):
        """Opens the row's menu with the pointer's secondary button and picks one of its items with the keys.

        A popup menu has no place on the accessibility tree (Qt leaves popups out of the app's
        windows), so the item is reached as a keyboard user would: Down to it, then Return."""
        row = self.wait(f"the sidebar row \"{name}\"", lambda: self.sidebar_rows().get(name, (None,))[0], 15)
        self.wait(f"the actions of \"{name}\" free (no command running)",
                  lambda: self.find("label", re.compile(r"^Running context command")) is None, 60)
        windows = set(self.app_windows())
        box = row.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        clicked = subprocess.run(["xdotool", "mousemove", str(box.x + box.width // 3), str(box.y + box.height // 2),
                                  "click", "3"], capture_output=True, timeout=10 * SLACK)
        if clicked.returncode != 0:
            raise StepFailed(f"xdotool could not open the menu of \"{name}\": {clicked.stderr.decode(errors='replace')}")
        menu = self.wait(f"the menu of \"{name}\" open", lambda: set(self.app_windows()) - windows, 10)
        keys = ["Down"] * (ROW_MENU.index(item) + 1) + ["Return"]
        pressed = subprocess.run(["xdotool", "key", "--delay", "80"] + keys, capture_output=True, timeout=10 * SLACK)
        if pressed.returncode != 0:
            raise StepFailed(f"xdotool could not pick \"{item}\": {pressed.stderr.decode(errors='replace')}")
        self.wait(f"the menu of \"{name}\" closing", lambda: not menu & set(self.app_windows()), 10)

    def confirm(self, title, button):
        """Answers the confirmation `title` with its button `button`."""
        box = self.wait(f"the question \"{title}\"", lambda: self.find_any(("alert", "dialog"), title), 10)
        self.act(self.wait(f"the question's \"{button}\"", lambda: self.find("push button", button, box), 5), "Press")
        self.wait(f"the question \"{title}\" closing", lambda: self.find("push button", button, box) is None, 10)

    def local_context(self):
        """Started from "Start context" by the keyboard (which comes back to it), restarted, stopped, started again
        and cleared, each seen at its session host."""
        before = len(self.requests())
        # From the keyboard: Tab to "Start context", Space, the name, Return.
        self.wait("the toolbar's \"Start context\"", lambda: self.find("push button", "Start context"), 10)
        self.focus_main_window()
        for _ in range(40):
            if self.focused() == ("push button", "Start context"):
                break
            self.xdotool("key", "Tab")
        else:
            raise StepFailed("Tab never reached \"Start context\"")
        self.xdotool("key", "space")
        sheet = self.wait("the sheet \"Start a context\"", lambda: self.find("dialog", "Start a context"), 10)
        self.wait("the sheet's \"Name\" field", lambda: self.find("text", "Name", sheet), 5) \
            .queryEditableText().setTextContents(LOCAL_CONTEXT)
        self.wait("the sheet's \"Start\" enabled", lambda: self.enabled(self.find("push button", "Start", sheet)), 5)
        self.xdotool("key", "Return")
        self.wait_host(f"the sheet closing after \"{LOCAL_CONTEXT}\" started",
                       lambda: self.find("dialog", "Start a context") is None, 60)
        # No window manager gives the window the keyboard back once the sheet is gone: the driver does.
        self.focus_main_window()
        self.wait("the keyboard back on \"Start context\"", lambda: self.focused() == ("push button", "Start context"), 5)

        def reported():
            return any(r["method"] == "POST" and r["path"] == "/api/v1/events"
                       and r.get("body", {}).get("event_type") == "mac_context_start"
                       and r["body"].get("payload", {}).get("context") == LOCAL_CONTEXT
                       and r["body"]["payload"].get("outcome") == "started" for r in self.requests()[before:])
        self.wait("the app's \"started\" report of the context in the demo's log", reported, 10)
        first = self.wait(f"the session host of \"{LOCAL_CONTEXT}\"", self.local_host, 10)
        # The sidebar lists what the backend reports: the demo learnt of it from the app's report, and
        # the app asks again once that report is answered, not at its next periodic refresh (20 s).
        self.wait(f"the sidebar row \"{LOCAL_CONTEXT}\"", lambda: LOCAL_CONTEXT in self.sidebar_rows(), 5)
        self.screenshot("local-context-started")

        self.row_menu_item(LOCAL_CONTEXT, "Restart")
        self.wait_host(f"a new session host of \"{LOCAL_CONTEXT}\" after \"Restart\"",
                       lambda: self.local_host() not in (None, first), 60)
        self.screenshot("local-context-restarted")

        self.row_menu_item(LOCAL_CONTEXT, "Stop…")
        self.confirm(f"Stop {LOCAL_CONTEXT}?", "Stop")
        self.wait_host(f"no session host of \"{LOCAL_CONTEXT}\" after \"Stop\"", lambda: self.local_host() is None, 30)
        self.screenshot("local-context-stopped")

        self.row_menu_item(LOCAL_CONTEXT, "Start")
        self.wait_host(f"a session host of \"{LOCAL_CONTEXT}\" after the row's \"Start\"", self.local_host, 60)

        asked = len(self.control_requests())
        self.row_menu_item(LOCAL_CONTEXT, "Clear now…")
        self.confirm(f"Clear {LOCAL_CONTEXT} now?", "Clear")
        self.wait_host(f"the session host of \"{LOCAL_CONTEXT}\" asked to clear now, with its token",
                       lambda: any(r.get("action") == "clear-now" and r.get("authorized")
                                   for r in self.control_requests()[asked:]), 60)
        self.screenshot("local-context-cleared")

    def parked_pointer(self):
        """The pointer rests on a row while a context joins the list (a start report, as the supervisor
        sends one): the list is rebuilt under it, the app lives on and the rows still follow the pointer."""
        x, y, width, height = self.extents(self.sidebar_rows()["talvo"][0])
        # Two real motions, so that the row is the widget under the pointer.
        self.xdotool("mousemove", str(x + width // 3), str(y + height // 2))
        self.xdotool("mousemove_relative", "--", "2", "1")
        body = json.dumps({"event_id": f"mac-mac_context_start-e2e-{os.getpid()}", "event_type": "mac_context_start",
                           "source": "mac", "payload": {"context": JOINED_CONTEXT, "outcome": "started",
                                                        "error": None}}).encode()
        request = urllib.request.Request(self.args.url + "/api/v1/events", data=body, method="POST",
                                         headers={**DEMO_HEADERS, "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10 * SLACK):
            pass

        def joined():
            return any((name or "").startswith(JOINED_CONTEXT + ", ") for _, name in self.find_all("list item"))
        # The app asks for the list when it becomes active again: the keyboard goes away and comes back.
        self.x11.drop_focus()
        def inactive():
            frames = [self.root.getChildAtIndex(i) for i in range(self.root.childCount)]
            return not any(f.getRoleName() == "frame" and f.name == "Talvo" and
                           f.getState().contains(pyatspi.STATE_ACTIVE) for f in frames)
        self.wait("the window \"Talvo\" inactive", inactive, 10)
        self.focus_main_window()
        self.wait(f"the sidebar row \"{JOINED_CONTEXT}\" joining under the pointer", joined, 30)
        self.xdotool("mousemove_relative", "--", "0", "3")
        self.wait("the window \"Talvo\" still there", self.window, 10)
        self.screenshot("joined-under-pointer")

    def relink_from_guide(self):
        """Unlinked from the setup guide's settings and linked again while the guide shows, then "Skip for now":
        the window shows the new link's contexts."""
        self.act(self.menu_item("Talvo", "Set Up Talvo…"), "Press")
        first = self.wait("the guide's step 1", lambda: self.find("list item", re.compile(r"^Step 1(?: of 5)?, ")), 20)
        # Picked with the pointer: the guide shows the step of its list's current row.
        x, y, width, height = self.extents(first)
        self.xdotool("mousemove", str(x + width // 2), str(y + height // 2), "click", "1")
        self.act(self.wait("the guide's \"Manage in Settings…\"",
                           lambda: self.find("push button", "Manage your linked account in Settings"), 15), "Press")
        sheet = self.wait("the settings sheet", lambda: self.find("dialog", "Settings"), 15)
        self.act(self.wait("the tab \"Account\"", lambda: self.find("page tab", "Account", sheet), 10),
                 "Switch", "Press", "Toggle")
        links = len([r for r in self.requests() if r["path"] == "/api/v1/desktop/pair_codes/poll"])
        self.act(self.wait("the button \"Unlink\"", lambda: self.find("push button", "Unlink", sheet), 10), "Press")
        self.wait("the settings sheet closing", lambda: self.find("dialog", "Settings") is None, 20)
        self.wait("a new pairing code in the guide",
                  lambda: self.find("label", re.compile(r"^Pairing code \d( \d){5}\. Expires at .*Say “link my Mac”")), 30)
        self.screenshot("guide-unlinked")

        # The demo approves a code on its second poll; the app links and starts a new session.
        def relinked():
            polls = [r for r in self.requests() if r["path"] == "/api/v1/desktop/pair_codes/poll"]
            return len(polls) >= links + 2 and self.find("label", re.compile(r"^Pairing code")) is None
        self.wait("the guide linked again", relinked, 40)
        close = self.wait("the guide's \"Skip for now\" or \"Close\"",
                          lambda: self.find("push button", "Skip for now") or self.find("push button", "Close"), 15)
        self.act(close, "Press")
        self.contexts()
        self.screenshot("guide-relinked")

    def held_replies(self):
        """"Hold messages" asks the agent in words; the demo holds replies and the window says so until "Catch me up"."""
        self.select_context("talvo")
        for button, command, held in (("Hold messages", "hold my messages", True),
                                      ("Catch me up", "catch me up", False)):
            before = len(self.requests())
            self.act(self.wait(f"the voice controls' \"{button}\"",
                               lambda: self.enabled(self.find("push button", button)), 15), "Press")

            def sent():
                return any(r["method"] == "POST" and r["path"] == "/api/v1/events/turn"
                           and r.get("form", {}).get("text") == command for r in self.requests()[before:])
            self.wait(f"the typed command \"{command}\" in the demo's log", sent, 10)
            if held:
                self.wait("the window's \"Messages held · new replies stay quiet\"",
                          lambda: self.find("label", "Messages held · new replies stay quiet"), 15)
                self.screenshot("replies-held")
            else:
                self.wait("\"Hold messages\" again and no \"Messages held\"",
                          lambda: self.find("push button", "Hold messages")
                          and self.find("label", re.compile("^Messages held")) is None, 15)

    def quit(self):
        self.act(self.menu_item("Talvo", "Quit"), "Press")
        try:
            status = self.app.wait(timeout=5 * SLACK)
        except subprocess.TimeoutExpired:
            raise StepFailed(f"the app did not end within {5 * SLACK} s of Quit") from None
        if status != 0:
            raise StepFailed(f"the app ended with status {status}")
        self.screenshot("quit")
        # Qt names a misused object (a connection to nothing, a timer or a child on the wrong thread)
        # in a warning and goes on: in the app's log it is a fault, up to its last line at exit.
        with open(os.path.join(self.args.out, "app.log"), encoding="utf-8", errors="replace") as log:
            misuse = [line.strip() for line in log if "QObject" in line]
        if misuse:
            raise StepFailed(f"the app's log names misused objects: {misuse[:5]}")
        missing = [f"{r['method']} {r['path']}" for r in self.requests() if r["account"] and not r["auth_headers"]]
        if missing:
            raise StepFailed(f"account requests without both auth headers: {missing}")
        # The refused switch left nothing behind in the settings the app wrote on its way out.
        with open(self.args.settings, encoding="utf-8") as settings:
            permission = [line.strip() for line in settings if line.startswith("talvo.host.permission")]
        if any("bypass" in line for line in permission):
            raise StepFailed(f"the settings hold {permission} after \"Keep auto mode\"")

    def post_mortem(self):
        try:
            self.dump(os.path.join(self.args.out, "failure-tree.txt"))
            self.screenshot("failure")
        except Exception as error:
            print(f"e2e: no post-mortem: {error}", file=sys.stderr)

    def stop_app(self):
        if self.app is None or self.app.poll() is not None:
            return
        self.app.send_signal(signal.SIGTERM)
        try:
            self.app.wait(timeout=5 * SLACK)
        except subprocess.TimeoutExpired:
            self.app.kill()
            self.app.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--pid-file", required=True)
    parser.add_argument("--import-tool", default="import")
    parser.add_argument("--settings", required=True)
    parser.add_argument("--update-version", default="", help="the version the demo's update site offers")
    parser.add_argument("--budget", type=float, default=360, help="seconds for the whole run, before the slack")
    run = Run(parser.parse_args())
    # Stopped from outside: end through the clean-up below.
    def stopped(*_):
        print(f"e2e: stopped from outside during the step \"{run.step}\"", file=sys.stderr, flush=True)
        sys.exit(143)
    signal.signal(signal.SIGTERM, stopped)
    steps = [("tray", run.tray), ("portal", run.portal), ("start", run.start), ("link", run.link),
             ("second start", run.second_start),
             ("contexts", run.contexts), ("row menu", run.row_menu), ("conversation order", run.conversation_order),
             ("live appearance", run.live_appearance), ("update offer", run.update_offer),
             ("typed turn", run.typed_turn), ("spoken turn", run.spoken_turn),
             ("permission", run.permission), ("settings", run.settings),
             ("skip-permissions switch", run.permission_switch), ("keyboard", run.keyboard),
             ("setup guide", run.setup_guide), ("relink from the guide", run.relink_from_guide),
             ("tray panel", run.tray_panel), ("local context", run.local_context),
             ("parked pointer", run.parked_pointer),
             ("held replies", run.held_replies), ("quit", run.quit)]
    failed = True
    try:
        for name, step in steps:
            run.step = name
            began = time.monotonic()
            step()
            print(f"e2e: {name} passed ({time.monotonic() - began:.1f} s)", flush=True)
        failed = False
    except StepFailed as failure:
        print(f"e2e: step \"{run.step}\" failed: {failure}", file=sys.stderr, flush=True)
    except Exception as error:  # the bus or the tree broke under the step
        print(f"e2e: step \"{run.step}\" failed: {type(error).__name__}: {error}", file=sys.stderr, flush=True)
    finally:
        if failed:
            run.post_mortem()
        run.stop_app()
        if run.portal_process is not None:
            run.portal_process.stdin.close()
            run.portal_process.wait(timeout=5 * SLACK)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
