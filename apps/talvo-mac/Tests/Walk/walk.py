#!/usr/bin/python3
"""A seeded random walk of the real app: what a person does, mixed with what
the world does to it, for a given time.

Run by run-walk inside the demo's private profile on a display of its own
(with a window manager, a tray, a sound server and an accessibility bus). Each
step is drawn from a generator seeded with --seed: a person's action (the
pointer, its secondary button and the keys on the rows and controls seen on
the accessibility tree; Settings and its switches and drop-downs, the setup
guide, unlink, a context started from its sheet, a typed turn, hold to talk,
an image's or a recording's menu, a row's commands by the pointer or the keys
and the questions they ask answered either way, the window resized,
maximised, closed to the tray and reopened, the appearance switched) or the
world's (contexts added, removed and renamed on the backend, a reply with an
image or a recording, the backend stopped, killed, frozen and started again,
its token revoked, a pairing approved, the keyring stopped, the sound server
restarted). The world's processes belong to run-walk: the walker asks it on a
pipe.

The walk fails on a sanitizer report or a Qt warning about a misused object
in the app's output, on the app ending, on a row's command reaching another
context than the row its menu was opened on (named by the question it asks,
the app's start report to the backend, or the command's sentence), and on the
GUI thread not answering a window manager's ping while it was blocked for 2 s
or ran for 10 s (guiping.py: the time it waited for a core on a loaded machine
counts as neither).
A failure prints the seed and the last 50 steps. The same seed draws the same
choices; what the app shows at each step can still differ with timing.
"""

import argparse
import collections
import ctypes
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "EndToEnd"))
import pyatspi  # noqa: E402
from drive import X11, Run, StepFailed  # noqa: E402

# In the app's output: a sanitizer's report, or Qt naming an object used wrongly
# (a connection to nothing, a timer or a child on the wrong thread, a deleted sender).
FAULT = re.compile(r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|"
                   r"QObject|QBasicTimer|QSocketNotifier|QTimer can only|different thread")
# Controls the walk never works: they end the app or reach outside the profile.
AVOIDED = re.compile(r"^(Quit|Quit Talvo.*|Restart Talvo|Install Claude Code|Retry installing Claude Code|"
                     r"Download( Talvo .*)?|Update|Sign in.*|Open sign-in page|Advanced sign-in…|Show in Ghostty|"
                     r"Show terminal|Copy tmux attach command|talvo\.io)$")
CLICKABLE = {"push button", "check box", "toggle button", "radio button", "page tab", "combo box", "list item",
             "menu item", "link", "spin button"}
# The guide's link step: the button reads "Manage in Settings…", its accessible name says more.
MANAGE = re.compile(r"^Manage (in|your linked account in) Settings")
# Unlinked: the window or the guide shows a pairing code and no way to Settings.
PAIRING = re.compile(r"^Pairing code \d")
NAMES = ["scratch", "notes", "build-2", "ops", "lab", "qa_bot"]
KEYS = ["Tab", "shift+Tab", "Escape", "Return", "space", "Up", "Down", "Left", "Right", "Home", "End", "F10",
        "shift+F10", "Menu", "alt+F4", "ctrl+a", "BackSpace", "Page_Down", "Page_Up"]
SIZES = [(800, 600), (1024, 700), (1040, 740), (1280, 800), (1366, 768), (1600, 1000), (640, 480)]
TEXTS = ["hello", "Check the docs build", "hold my messages", "catch me up", "", "a\nb", "émoji ✓ 你好",
         "x" * 300]
# What an open menu shows: clicked where it lies, and by its own items.
MENU_ROLES = {"menu", "menu item", "check menu item", "radio menu item"}
# The first items of a row's menu, in their order; after them come the terminal or the activity, the voice and
# the tmux attach command.
ROW_MENU = ["Start", "Restart", "Stop…", "Clear…", "Clear now…", "Show terminal or Activity", "Voice", "Copy tmux attach command"]
# A question a row's menu asks: "Stop docs?", "Clear docs?", "Clear docs now?".
QUESTION = re.compile(r"^(Stop|Clear) (.+?)( now)?\?$")
# The window's line while a context command runs.
HOST_BUSY = re.compile(r"^(Running context command|Finding command-line tools|Finish signing in to Claude)")
SWITCHES = {"check box", "toggle button"}


class Snapshot:
    """The showing controls of every window of the app, read once per step."""

    def __init__(self, nodes):
        self.nodes = nodes  # (role, name, (x, y, w, h), node, states)

    def find(self, role, name):
        pattern = name if hasattr(name, "search") else None
        for item in self.nodes:
            if item[0] == role and ((pattern and pattern.search(item[1])) or item[1] == name):
                return item
        return None

    def all(self, roles, name=None):
        return [item for item in self.nodes if item[0] in roles and (name is None or name.search(item[1]))]

    def has(self, role, name):
        return self.find(role, name) is not None


class Failed(Exception):
    pass


def row_name(row):
    """A Contexts row's context: its accessible name up to the first comma."""
    return row[1].partition(", ")[0]


def names_in_sentence(sentence, names):
    """The context names a command's sentence says, as words of their own: a name inside a path (a workspace
    "/…/docs/…", a file "notes.md" beside it) names no context."""
    words = " ".join(word for word in sentence.split() if "/" not in word)
    return [name for name in names if re.search(r"(?<![\w./-])" + re.escape(name) + r"(?![\w/-]|\.\w)", words)]


def inside(item, outer):
    """Whether a node's box starts within another's."""
    x, y = item[2][0], item[2][1]
    ox, oy, ow, oh = outer[2]
    return ox <= x < ox + ow and oy <= y < oy + oh


class Walk(Run):
    # A walk's waits are a person's patience as well (one gives up on a control that does not show and
    # takes the next step): they stay as written, and so does its pace.
    slack = 1

    def __init__(self, args):
        super().__init__(argparse.Namespace(budget=args.seconds + 600, out=args.out, import_tool="import",
                                            log=args.log, pid_file=args.pid_file, url=args.url))
        self.walk = args
        self.rng = random.Random(args.seed)
        self.history = collections.deque(maxlen=50)
        self.count = 0
        self.began = time.monotonic()
        self.failure = None
        self.failure_lock = threading.Lock()
        self.worst_blocked = self.worst_running = self.worst_wall = 0.0
        self.pinger = None
        self.snapshot = Snapshot([])
        self.backend = "running"  # running, stopped, frozen
        self.keyring = "running"
        self.world_in = open(args.world_in, "w", encoding="utf-8")
        self.world_out = open(args.world_out, encoding="utf-8")
        self.notes = collections.Counter()
        self.starting = False
        self.starts = 1
        self.output = None
        self.other = None
        self.on_row = False  # the pointer rests on a sidebar row
        self.trail = []  # what the step at hand has done so far, for a failure's history
        self.steps_log = open(os.path.join(args.out, "steps.txt"), "w", encoding="utf-8")

    # MARK: Watching

    def fail(self, reason):
        with self.failure_lock:
            if self.failure is None:
                self.failure = reason

    def check(self):
        if self.failure is None and self.app is not None and self.app.poll() is not None and not self.starting:
            # Quit from a menu the walk reached is a person's choice: the app starts again.
            self.output.join(timeout=10)
            if self.app.returncode == 0 and self.failure is None:
                self.history.append(f"{time.monotonic() - self.began:7.1f} s        the app quit; started again")
                self.steps_log.write(self.history[-1] + "\n")
                self.starts += 1
                self.start()
            else:
                self.fail(f"the app ended (status {self.app.returncode})")
        if self.failure is not None:
            raise Failed(self.failure)

    def wait(self, what, probe, seconds):
        self.check()
        return super().wait(what, probe, seconds)

    def read_app_output(self, stream):
        with open(os.path.join(self.walk.out, "app.log"), "a", encoding="utf-8", errors="replace") as log:
            for line in stream:
                log.write(line)
                log.flush()
                if FAULT.search(line):
                    self.fail(f"the app's output: {line.strip()}")

    def read_pings(self, stream):
        log = open(os.path.join(self.walk.out, "pings.txt"), "a", encoding="utf-8")
        for line in stream:
            log.write(f"{time.monotonic() - self.began:7.1f} s {line}")
            log.flush()
            fields = line.split()
            if fields[:1] == ["worst"]:
                self.worst_blocked = max(self.worst_blocked, int(fields[1]) / 1000)
                self.worst_running = max(self.worst_running, int(fields[2]) / 1000)
                self.worst_wall = max(self.worst_wall, int(fields[4]) / 1000)
            elif fields[:1] == ["late"]:
                self.fail(f"the GUI thread did not answer: blocked {int(fields[1]) / 1000:.1f} s, running "
                          f"{int(fields[2]) / 1000:.1f} s, {int(fields[4]) / 1000:.1f} s on the clock "
                          f"(its stack soon after: gui-stack.txt)")

    # MARK: The app

    def start(self):
        self.starting = True
        try:
            self.launch()
        finally:
            self.starting = False

    def launch(self):
        env = self.app_environment()
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        # A new user's start: not linked yet.
        env.pop("TALVO_USER_ID", None)
        env.pop("TALVO_TOKEN_DIR", None)
        self.app = subprocess.Popen([self.walk.app], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True, errors="replace")
        with open(self.walk.pid_file, "w", encoding="utf-8") as pid:
            pid.write(f"{self.app.pid}\n")
        self.output = threading.Thread(target=self.read_app_output, args=(self.app.stdout,), daemon=True)
        self.output.start()
        self.root = self.wait("a window \"Talvo\"", self.window, 90)
        self.pinger = subprocess.Popen([sys.executable, os.path.join(HERE, "guiping.py"), str(self.app.pid),
                                        str(self.walk.limit), str(self.walk.busy_limit),
                                        os.path.join(self.walk.out, "gui-stack.txt")],
                                       stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self.read_pings, args=(self.pinger.stdout,), daemon=True).start()

    def read_tree(self):
        """Every showing node of interest in every window of the app (menus are not on the tree)."""
        nodes = []
        stack = [self.root]
        while stack:
            node = stack.pop()
            try:
                states = node.getState()
                if node is not self.root and not states.contains(pyatspi.STATE_SHOWING):
                    continue
                role = node.getRoleName()
                if role in CLICKABLE or role in ("text", "label", "dialog", "alert", "frame", "list",
                                                 "page tab list", "menu", "scroll pane", "filler"):
                    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    nodes.append((role, node.name or "", (box.x, box.y, box.width, box.height), node, states))
                if role == "menu":
                    continue  # a menu's items are read when it is open
                stack.extend(reversed([node.getChildAtIndex(i) for i in range(node.childCount)]))
            except Exception:
                continue
        return Snapshot(nodes)

    # MARK: The world's processes, run by run-walk

    def world(self, command):
        self.world_in.write(command + "\n")
        self.world_in.flush()
        answer = self.world_out.readline().strip()
        if not answer.startswith("done"):
            raise StepFailed(f"run-walk did not do \"{command}\": {answer!r}")
        return answer

    def hook(self, path):
        """A POST to the demo backend's own hooks; its status, or None when it does not answer."""
        if self.backend != "running":
            return f"backend {self.backend}"
        request = urllib.request.Request(self.walk.url + path, data=b"", method="POST")
        try:
            with urllib.request.urlopen(request, timeout=5) as answer:
                return answer.status
        except urllib.error.HTTPError as error:
            return error.code
        except OSError:
            return None

    # MARK: Pointer and keys

    def xdotool(self, *arguments):
        subprocess.run(["xdotool", *[str(a) for a in arguments]], capture_output=True, timeout=20)

    def point_in(self, box):
        x, y, width, height = box
        return (x + self.rng.randint(2, max(2, width - 3)) if width > 4 else x + width // 2,
                y + self.rng.randint(2, max(2, height - 3)) if height > 4 else y + height // 2)

    def pointer_to(self, item):
        x, y = self.point_in(item[2])
        self.xdotool("mousemove", x, y)
        return x, y

    def click(self, item, button=1):
        x, y = self.point_in(item[2])
        if item[0] not in MENU_ROLES:
            self.put_away_popups_over(x, y)
        self.xdotool("mousemove", x, y, "click", button)

    def popups_over(self, x, y):
        """The app's open menus (and drop-down lists) that cover the point: a click there reaches them, whatever
        lies under it (the accessibility tree does not say what a window covers)."""
        over = []
        for window in self.app_windows():
            # Popups are the app's windows on the root that no window manager places; so are its tips.
            tree = self.x11.tree(window)
            if not tree or tree[0] != tree[1]:
                continue
            info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True,
                                  timeout=10).stdout
            if "Override Redirect State: yes" not in info:
                continue
            kind = subprocess.run(["xprop", "-id", str(window), "_NET_WM_WINDOW_TYPE"], capture_output=True,
                                  text=True, timeout=10).stdout
            if "TOOLTIP" in kind:
                continue
            box = {key: int(value) for key, value in re.findall(
                r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s*(-?\d+)", info, re.M)}
            if len(box) == 4 and box["Absolute upper-left X"] <= x < box["Absolute upper-left X"] + box["Width"] \
                    and box["Absolute upper-left Y"] <= y < box["Absolute upper-left Y"] + box["Height"]:
                over.append(window)
        return over

    def put_away_popups_over(self, x, y):
        """A menu left open over what the step means to click (a submenu opened and left, say) is put away
        first, as a person who sees it there does: a press on it would take one of its items instead."""
        for _ in range(4):
            over = self.popups_over(x, y)
            if not over:
                return
            self.xdotool("key", "Escape")
            self.trail.append("Escape on a menu over the spot")
            try:
                # Escape closes one level: a submenu first, then its menu.
                self.wait("the menu put away", lambda: set(over) - set(self.app_windows()), 3)
            except StepFailed:
                self.check()

    def main_window(self):
        """The main window while it shows ("Talvo", or "Set Up Talvo" over the guide), not the tray panel."""
        for window in self.app_windows("Talvo") + self.app_windows("Set Up Talvo"):
            kind = subprocess.run(["xprop", "-id", str(window), "_NET_WM_WINDOW_TYPE"], capture_output=True,
                                  text=True, timeout=10).stdout
            if "_NET_WM_WINDOW_TYPE_NORMAL" in kind:
                return window
        return None

    def tray_icon(self):
        """The app's window the tray embedded: not managed by the window manager, and not on the root either."""
        for window in self.app_windows():
            tree = self.x11.tree(window)
            if not tree or tree[0] == tree[1]:
                continue
            info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True, timeout=10)
            if "Override Redirect State: yes" in info.stdout:
                return window
        return None

    def wm_state(self, window, action, *names):
        """_NET_WM_STATE to the window manager: action 0 remove, 1 add, 2 toggle."""
        event = X11.Event()
        message = X11.ClientMessage(type=33, send_event=1, display=self.x11.display, window=window,
                                    message_type=self.x11.atom("_NET_WM_STATE"), format=32)
        message.data[0] = action
        for i, name in enumerate(names[:2]):
            message.data[1 + i] = self.x11.atom(name)
        message.data[3] = 1
        ctypes.memmove(ctypes.byref(event), ctypes.byref(message), ctypes.sizeof(message))
        root = self.x11.tree(window)[0]
        self.x11.lib.XSendEvent(self.x11.display, root, 0, (1 << 19) | (1 << 20), ctypes.byref(event))
        self.x11.lib.XFlush(self.x11.display)

    # MARK: A person's actions. Each returns what it did, for the history.

    def rows(self):
        """The sidebar's rows: list items of the list "Contexts"."""
        lists = [item for item in self.snapshot.nodes if item[0] == "list" and item[1] == "Contexts"]
        if not lists:
            return []
        lx, ly, lw, lh = lists[0][2]
        return [item for item in self.snapshot.all({"list item"})
                if lx <= item[2][0] < lx + lw and ly <= item[2][1] < ly + lh]

    def pick(self, items):
        return items[self.rng.randrange(len(items))] if items else None

    def towards_rows(self):
        """Towards the sidebar's rows: linked first when a pairing code shows, then the window's contexts."""
        if self.snapshot.has("label", PAIRING):
            return self.approve()
        return self.towards_main()

    def hover_row(self):
        row = self.pick(self.rows())
        if row is None:
            return self.towards_rows() if self.rng.random() < 0.7 else self.hover_anywhere()
        self.pointer_to(row)
        self.on_row = True
        return f"pointer rests on the row \"{row[1]}\""

    def contexts_read(self):
        return sum(1 for r in self.requests() if r["method"] == "GET" and r["path"] == "/api/v1/contexts")

    def linger(self):
        """The pointer rests on a row until the list is read again, mostly after the world changed it: the
        app reads it every 20 s, and at once when its window becomes active again."""
        done = ""
        # A sheet or a question over the window holds the pointer's moves back from the rows: dismissed first.
        sheet = next((item for item in self.snapshot.nodes if item[0] in ("dialog", "alert")), None)
        if sheet is not None:
            window = self.main_window()
            if window is not None:
                self.xdotool("windowactivate", "--sync", window)
            self.xdotool("key", "Escape")
            done += f"Escape on {sheet[0]} \"{sheet[1]}\"; "
        if sheet is not None or not self.on_row:
            done += self.hover_row() + "; "
        if self.backend != "running":
            done += self.backend_change() + "; "
        if self.rng.random() < 0.8:
            done += self.context_change() + "; "
        before = self.contexts_read()
        seconds = 25
        if self.rng.random() < 0.75:
            done += self.away_and_back() + "; "
            seconds = 10
        try:
            self.wait("the app reading its contexts again", lambda: self.contexts_read() > before, seconds)
        except StepFailed:
            self.check()
            return done + f"lingered on a row; the contexts were not read again within {seconds} s"
        return done + "lingered on a row until the contexts were read again"

    def hover_anywhere(self):
        item = self.pick(self.snapshot.all(CLICKABLE | {"label", "text"}))
        if item is None:
            return "nothing to point at"
        self.pointer_to(item)
        return f"pointer rests on {item[0]} \"{item[1]}\""

    def click_row(self):
        row = self.pick(self.rows())
        if row is None:
            return self.towards_rows() if self.rng.random() < 0.5 else self.click_control()
        self.click(row)
        self.on_row = True
        return f"click on the row \"{row[1]}\""

    def row_menu(self):
        """A row's menu by the pointer's secondary button: dismissed, or a command picked and checked."""
        row = self.pick(self.rows())
        if row is None:
            return self.towards_main()
        if self.rng.random() < 0.2:
            self.click(row, 3)
            self.xdotool("key", "--delay", "60", "Escape")
            return f"menu of \"{row[1]}\" opened and dismissed"
        return self.row_commands(row_name(row), by_keys=False)

    # MARK: Row commands, and what they reached

    def row_names(self):
        return [row_name(row) for row in self.rows()]

    def keyboard_row(self):
        """The Contexts row the keyboard is on, from the accessibility tree: the focused row (only the focused
        list has one), once it holds still. None while the keyboard is on no row."""
        last = None
        for _ in range(8):
            self.snapshot = self.read_tree()
            now = next((row_name(row) for row in self.rows() if row[4].contains(pyatspi.STATE_FOCUSED)), None)
            if now is not None and now == last:
                return now
            last = now
            time.sleep(0.3)
        return last

    def keyboard_row_command(self):
        """A keyboard user's row command: the keyboard on a row (a click that picks one, or Tab into the list,
        which lands on the picked row), the arrows to another (they pick nothing), now and then a visit to
        another program's window, then Shift+F10 or the menu key and a command from the menu, checked to reach
        the row the keyboard is on; a question it asks is answered and the next command follows by the keys."""
        window = self.main_window()
        if window is None:
            return self.reopen()
        if not self.rows():
            return self.towards_rows()
        self.xdotool("windowactivate", "--sync", window)
        done = ""
        # A sheet or a question over the window keeps the keys from the list: dismissed first.
        sheet = next((item for item in self.snapshot.nodes if item[0] in ("dialog", "alert")), None)
        if sheet is not None:
            self.xdotool("key", "Escape")
            done = f"Escape on {sheet[0]} \"{sheet[1]}\", "
            try:
                self.wait("the window free", lambda: not self.read_tree().all({"dialog", "alert"}), 3)
            except StepFailed:
                self.check()
                return done + "still covered"
            self.snapshot = self.read_tree()
            if not self.rows():
                return done + "no rows"
        if self.rng.random() < 0.5:
            row = self.pick(self.rows())
            self.click(row)
            done += f"click on the row \"{row_name(row)}\""
        else:
            # Escape first, as a person who lost track of the focus does: an open menu or the menu bar lets
            # Tab go nowhere.
            done += "Escape, Tab into the list"
            self.xdotool("key", "Escape")
            rows = self.rows()
            for _ in range(30):
                self.xdotool("key", "Tab")
                try:
                    if any(row[3].getState().contains(pyatspi.STATE_FOCUSED) for row in rows):
                        break
                except Exception:  # the list was built again
                    self.snapshot = self.read_tree()
                    rows = self.rows()
            else:
                return done + ": never reached"
        moves = [self.rng.choice(["Down", "Down", "Up", "End", "Home"]) for _ in range(self.rng.randint(1, 3))]
        self.xdotool("key", "--delay", "50", *moves)
        name = self.keyboard_row()
        # Mostly a context other than the picked one, and never the first row (it routes, it has no menu).
        picked = next((row_name(row) for row in self.rows() if row[4].contains(pyatspi.STATE_SELECTED)), None)
        rows = self.row_names()
        if name == "auto" or (name == picked and self.rng.random() < 0.7):
            key = "Down" if name == "auto" or rows[-1:] != [name] else "Up"
            self.xdotool("key", key)
            moves.append(key)
            name = self.keyboard_row()
        done += ", " + " ".join(moves) + f" to \"{name}\"" + (" (the picked one)" if name == picked else "")
        if name is None or name == "auto":
            self.notes["the keyboard on no context's row after a click or Tab and the arrows"] += 1
            return done
        if self.rng.random() < 0.3:
            done += "; " + self.away_and_back()
        self.trail.append(done)
        return done + "; " + self.row_commands(name, by_keys=True)

    def open_row_menu(self, name, by_keys):
        """A row's menu: by the keys (Shift+F10 or the menu key, on the keyboard's row) or by the pointer's
        secondary button on the row `name`. Whether a menu opened."""
        windows = set(self.app_windows())
        if by_keys:
            self.xdotool("key", self.rng.choice(["shift+F10", "shift+F10", "Menu"]))
        else:
            row = next((row for row in self.rows() if row_name(row) == name), None)
            if row is None:
                return False
            self.click(row, 3)
        try:
            self.wait("a menu", lambda: set(self.app_windows()) - windows, 5)
        except StepFailed:
            self.check()
            return False
        return True

    def command_output(self):
        """The sentence the last context command left in the window, or None."""
        pane = self.snapshot.find("scroll pane", "Command output") or self.snapshot.find("filler", "Command output")
        if pane is None:
            return None
        for node in self.nodes(pane[3]):
            try:
                if node.getRoleName() == "label" and node.name:
                    return node.name
            except Exception:
                continue
        return None

    def start_reports(self, since):
        """The contexts the app reported started (or not) to the backend, from request `since` of its log on."""
        return [r["body"].get("payload", {}).get("context") for r in self.requests()[since:]
                if r["method"] == "POST" and r["path"] == "/api/v1/events" and isinstance(r.get("body"), dict)
                and r["body"].get("event_type") == "mac_context_start"]

    def command_target(self, since, output_before):
        """What a command just picked from a row's menu reached: ("question", context, box) for the question
        it asks, ("report", context, None) for the start the app reports to the backend, ("output", sentence,
        None) for the sentence it leaves; None when nothing came (a command that says nothing new)."""
        end = time.monotonic() + 6
        limit = time.monotonic() + 90
        while True:
            self.check()
            self.snapshot = self.read_tree()
            box = next(iter(self.snapshot.all({"alert", "dialog"}, QUESTION)), None)
            if box is not None:
                return "question", QUESTION.match(box[1]).group(2), box
            started = self.start_reports(since)
            if started:
                return "report", started[0], None
            busy = self.snapshot.has("label", HOST_BUSY)
            output = self.command_output()
            if not busy and output is not None and output != output_before:
                return "output", output, None
            if busy:
                end = min(limit, max(end, time.monotonic() + 3))
            if time.monotonic() >= end:
                return None
            time.sleep(0.3)

    def judge(self, expected, target, how):
        """Fails the walk when the command reached another context than the row `expected`; what it saw."""
        if target is None:
            self.notes["a row command left nothing that names its context"] += 1
            return "nothing names a context"
        kind, named, _ = target
        if kind == "output":
            said = names_in_sentence(named, set(self.row_names()) | {expected})
            if len(said) != 1:
                return f"the sentence {named!r}"
            named = said[0]
        if named != expected:
            self.fail(f"a command from the menu of \"{expected}\" ({how}) went to \"{named}\" "
                      f"(seen in the {kind}: {target[1]!r})")
        self.notes["row commands seen to reach their row"] += 1
        return f"{kind} names \"{named}\""

    def answer_question(self, box):
        """A question answered either way: its action button or Cancel, by the pointer, its accessible action
        or the keys (Escape; Return takes the default, Cancel)."""
        title = box[1]
        act = "Stop" if title.startswith("Stop") else "Clear"
        confirm = self.rng.random() < 0.5
        button = act if confirm else "Cancel"
        way = self.rng.choice(["pointer", "action", "keys"] if not confirm else ["pointer", "action"])
        found = None
        for node in self.nodes(box[3]):
            try:
                if node.getRoleName() == "push button" and node.name == button:
                    found = node
                    break
            except Exception:
                continue
        if way == "keys" or found is None:
            key = self.rng.choice(["Escape", "Return"])
            self.xdotool("key", key)
            done = f"{key} on \"{title}\""
        elif way == "pointer":
            box_extents = found.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            self.click(("push button", button, (box_extents.x, box_extents.y, box_extents.width,
                                                box_extents.height)))
            done = f"\"{button}\" clicked on \"{title}\""
        else:
            self.act(found, "Press", "Click")
            done = f"\"{button}\" by its action on \"{title}\""
        try:
            self.wait(f"the question \"{title}\" closing",
                      lambda: not any(item[1] == title for item in self.read_tree().all({"alert", "dialog"})), 10)
        except StepFailed:
            self.check()
            self.notes["a question stayed after its answer"] += 1
        return done

    def row_commands(self, name, by_keys):
        """Commands from the menu of the row `name`, each checked to reach it; after a question the next one
        follows by the same way, now and then."""
        done = []
        how = "opened by the keys" if by_keys else "opened by the pointer"
        for turn in range(3):
            if self.snapshot.has("label", HOST_BUSY):
                done.append("a command still runs")
                break
            if turn > 0 and name not in self.row_names():
                done.append(f"\"{name}\" left the list")
                break
            since = len(self.requests())
            # The last command's sentence put away (it stays until then): a like one is news then.
            dismiss = self.snapshot.find("push button", "Dismiss command output")
            if dismiss is not None:
                self.act(dismiss[3], "Press", "Click")
                try:
                    self.wait("the command's sentence put away",
                              lambda: not self.read_tree().has("push button", "Dismiss command output"), 5)
                except StepFailed:
                    self.check()
                self.snapshot = self.read_tree()
            before = self.command_output()
            if not self.open_row_menu(name, by_keys):
                self.notes[f"no menu {how}" + (" after a question" if turn else "")] += 1
                done.append("no menu opened")
                if turn and by_keys:
                    # The keys found no menu: the keyboard left the row whose question was answered (to one
                    # without a menu, or to none).
                    now = self.keyboard_row()
                    if now is not None and now != name:
                        self.fail(f"after the question from the menu of \"{name}\" the keyboard is on \"{now}\"")
                    done.append(f"the keyboard on \"{now}\"")
                break
            # A menu opened by the keys has its first item highlighted.
            index = self.rng.choices(range(len(ROW_MENU)), weights=[2, 2, 5, 4, 4, 1, 1, 1])[0]
            if self.rng.random() < 0.08:
                self.xdotool("key", "Escape")
                done.append("menu dismissed")
                break
            self.xdotool("key", "--delay", "60", *(["Down"] * (index + (0 if by_keys else 1))), "Return")
            target = self.command_target(since, before)
            self.trail.append(f"menu of \"{name}\" {how}: \"{ROW_MENU[index]}\"")
            done.append(f"\"{ROW_MENU[index]}\": {self.judge(name, target, how)}")
            if target is None or target[0] != "question":
                break
            done.append(self.answer_question(target[2]))
            self.trail.append(done[-1])
            self.check()
            if self.rng.random() < 0.05:
                break
            # The next command once this one has ended: the menu's commands wait for it.
            try:
                self.wait("the context command ending", lambda: not self.read_tree().has("label", HOST_BUSY), 60)
            except StepFailed:
                self.check()
                done.append("a command still runs")
                break
            self.snapshot = self.read_tree()
        return f"menu of \"{name}\" {how}: " + "; ".join(done)

    def controls(self):
        return [item for item in self.snapshot.all(CLICKABLE) if not AVOIDED.match(item[1])
                and item[4].contains(pyatspi.STATE_ENABLED) and item[2][2] > 0 and item[2][3] > 0]

    def click_control(self):
        item = self.pick(self.controls())
        if item is None:
            return "no control to click"
        self.click(item)
        return f"click on {item[0]} \"{item[1]}\""

    def secondary_click(self):
        item = self.pick(self.controls())
        if item is None:
            return "no control for a secondary click"
        self.click(item, 3)
        if self.rng.random() < 0.5:
            self.xdotool("key", "Escape")
            return f"secondary click on {item[0]} \"{item[1]}\", Escape"
        return f"secondary click on {item[0]} \"{item[1]}\""

    def keys(self):
        pressed = [self.rng.choice(KEYS) for _ in range(self.rng.randint(1, 3))]
        window = self.main_window()
        if window is not None and self.rng.random() < 0.3:
            self.xdotool("windowactivate", window)
        self.xdotool("key", "--delay", "40", *pressed)
        return "keys " + " ".join(pressed)

    def press(self, role, name, via_pointer=None):
        item = self.snapshot.find(role, name)
        if item is None or AVOIDED.match(item[1]):
            return None
        if via_pointer is None:
            via_pointer = self.rng.random() < 0.7
        if via_pointer:
            self.click(item)
            return f"click on {role} \"{item[1]}\""
        try:
            self.act(item[3], "Press", "Toggle", "Click", "SetFocus")
        except Exception as error:  # gone meanwhile
            return f"{role} \"{item[1]}\" by its action: {type(error).__name__}"
        return f"{role} \"{item[1]}\" by its action"

    def menu(self, menu_name, item_name):
        try:
            self.act(self.menu_item(menu_name, item_name), "Press", "Click")
            return f"menu \"{menu_name}\" → \"{item_name}\""
        except Exception as error:
            return f"menu \"{menu_name}\" → \"{item_name}\" not there ({type(error).__name__})"

    def settings(self):
        if self.snapshot.has("dialog", "Settings"):
            tabs = [t for t in ("General", "Runtime", "Usage", "Account") if self.snapshot.has("page tab", t)]
            choice = self.rng.choice(["tab", "tab", "Save", "Cancel", "Escape", "control"])
            if choice == "tab" and tabs:
                return self.press("page tab", self.rng.choice(tabs)) or "no tab"
            if choice in ("Save", "Cancel"):
                return self.press("push button", choice) or f"no \"{choice}\""
            if choice == "Escape":
                self.xdotool("key", "Escape")
                return "Escape on Settings"
            return self.click_control()
        return self.towards_settings()

    def settings_change(self):
        """A switch or a drop-down of the Settings tab that shows changed by the pointer, the keys or its
        accessible action, and a question it asks answered either way."""
        sheet = self.snapshot.find("dialog", "Settings")
        if sheet is None:
            return self.towards_settings()
        controls = [item for item in self.snapshot.all(SWITCHES | {"combo box"}) if inside(item, sheet)
                    and not AVOIDED.match(item[1]) and item[4].contains(pyatspi.STATE_ENABLED)
                    and item[2][2] > 0 and item[2][3] > 0]
        tabs = [t for t in ("General", "Runtime", "Usage", "Account") if self.snapshot.has("page tab", t)]
        if not controls or self.rng.random() < 0.25:
            return (self.press("page tab", self.rng.choice(tabs)) if tabs else None) or "no switch, drop-down or tab"
        item = self.pick(controls)
        shown = {node[1] for node in self.snapshot.all({"alert", "dialog"})}
        if item[0] == "combo box":
            done = self.change_picker(item)
        else:
            way = self.rng.choice(["pointer", "keys", "action"])
            if way == "pointer":
                self.click(item)
            elif way == "keys":
                item[3].queryComponent().grabFocus()
                self.xdotool("key", "space")
            else:
                self.act(item[3], "Toggle", "Press", "Click")
            done = f"switch \"{item[1]}\" by {way}"
        # A switch that asks first ("Skip permission checks").
        try:
            question = self.wait("a question", lambda: next(iter(
                [n for n in self.read_tree().all({"alert", "dialog"}) if n[1] not in shown]), None), 1.5)
        except StepFailed:
            self.check()
            return done
        buttons = [node for node in self.nodes(question[3]) if node.getRoleName() == "push button"]
        if buttons and self.rng.random() < 0.7:
            answer = self.pick(buttons)
            self.act(answer, "Press", "Click")
            return done + f"; \"{answer.name}\" on \"{question[1]}\""
        self.xdotool("key", "Escape")
        return done + f"; Escape on \"{question[1]}\""

    def change_picker(self, item):
        """A drop-down's value changed: opened with the pointer and an entry taken by the keys, or the arrows
        on it while closed."""
        if self.rng.random() < 0.6:
            self.click(item)
            downs = self.rng.randint(0, 3)
            end = self.rng.choice(["Return", "Return", "Escape"])
            self.xdotool("key", "--delay", "60", *(["Down"] * downs), end)
            return f"drop-down \"{item[1]}\" opened, Down {downs}, {end}"
        item[3].queryComponent().grabFocus()
        key = self.rng.choice(["Down", "Up", "End", "Home"])
        self.xdotool("key", key)
        return f"{key} on the drop-down \"{item[1]}\""

    def media_menu(self):
        """An image's or a recording's menu in the conversation, by the pointer or Shift+F10 on it, and an entry
        taken or the menu dismissed. Without one in sight, a reply carrying one arrives."""
        media = []
        for item in self.snapshot.all({"push button"}):
            try:
                if item[1].startswith("Play ") or (item[3].description or "").startswith("Opens the image"):
                    media.append(item)
            except Exception:
                continue
        if not media or self.rng.random() < 0.15:
            return self.media_arrives()
        item = self.pick(media)
        windows = set(self.app_windows())
        if self.rng.random() < 0.5:
            self.click(item, 3)
            how = "secondary click"
        else:
            item[3].queryComponent().grabFocus()
            how = self.rng.choice(["shift+F10", "Menu"])
            self.xdotool("key", how)
        try:
            self.wait("a menu", lambda: set(self.app_windows()) - windows, 3)
        except StepFailed:
            self.check()
            return f"{how} on \"{item[1]}\": no menu"
        if self.rng.random() < 0.3:
            self.xdotool("key", "Escape")
            return f"{how} on \"{item[1]}\": menu dismissed"
        downs = self.rng.randint(0, 2)
        self.xdotool("key", "--delay", "60", *(["Down"] * downs), "Return")
        return f"{how} on \"{item[1]}\": item {downs + 1}"

    def towards_settings(self):
        """Settings from the toolbar or the guide's first step; the window back first when it is closed."""
        return (self.press("push button", "Settings") or self.press("push button", MANAGE)
                or self.press("push button", "Skip for now") or self.reopen())

    def setup_guide(self):
        if self.snapshot.has("push button", "Skip for now") or self.snapshot.has("push button", "Close setup"):
            options = [n for n in ("Skip for now", "Close setup", "Close", MANAGE, "Continue")
                       if self.snapshot.has("push button", n)]
            steps = self.snapshot.all({"list item"}, re.compile(r"^Step \d"))
            if steps and self.rng.random() < 0.3:
                step = self.pick(steps)
                self.click(step)
                return f"click on the guide's \"{step[1]}\""
            return self.press("push button", self.rng.choice(options)) or "no guide control"
        if self.main_window() is None:
            return self.press("push button", "Set up Talvo on this Mac") or self.reopen()
        return self.menu("Talvo", "Set Up Talvo…")

    def settle(self, role, name, seconds=5):
        """The tree read again once the control shows, or once the person gave up looking for it: the control,
        or None."""
        try:
            self.wait(f"{role} \"{name}\"", lambda: self.find(role, name), seconds)
        except StepFailed:
            self.check()
            self.notes[f"{role} {getattr(name, 'pattern', name)!r} did not show within {seconds} s"] += 1
        self.snapshot = self.read_tree()
        return self.snapshot.find(role, name)

    def account_tab(self):
        """Settings' Account tab, from the guide ("Manage in Settings…", opening the guide first most of the
        time) or from the toolbar; what was done, and whether the tab shows."""
        done = []
        if not self.snapshot.has("dialog", "Settings"):
            # Unlinked, or the window closed: a person links first, or opens the window, and looks again.
            if self.snapshot.has("label", PAIRING):
                return [self.approve()], False
            if self.main_window() is None:
                return [self.reopen()], False
            if self.rng.random() < 0.7 and not self.snapshot.has("push button", MANAGE):
                done.append(self.menu("Talvo", "Set Up Talvo…"))
                step = self.settle("list item", re.compile(r"^Step 1\b"))
                if step is not None:
                    self.click(step)
                    done.append("the guide's step 1")
                    self.settle("push button", MANAGE)
            opened = self.press("push button", MANAGE) or self.press("push button", "Settings")
            if opened is None:
                done.append(self.towards_main())
                return done, False
            done.append(opened)
            if self.settle("page tab", "Account") is None:
                return done, False
        done.append(self.press("page tab", "Account"))
        return done, self.settle("push button", "Unlink") is not None

    def unlink(self):
        """Settings, Account, Unlink, in one go as a person who means it."""
        done, shown = self.account_tab()
        if shown:
            done.append(self.press("push button", "Unlink"))
        return "; ".join(str(d) for d in done)

    def backend_url(self):
        """The Account tab's backend URL with a trailing "/" added or taken off, then Save."""
        done, shown = self.account_tab()
        field = self.snapshot.find("text", "Backend URL") if shown else None
        if field is None:
            return "; ".join(str(d) for d in done)
        try:
            text = field[3].queryText()
            value = text.getText(0, text.characterCount)
            changed = value[:-1] if value.endswith("/") else value + "/"
            field[3].queryEditableText().setTextContents(changed)
        except Exception as error:
            return f"backend URL not editable ({type(error).__name__})"
        saved = self.press("push button", "Save") if self.rng.random() < 0.8 else "left unsaved"
        return "; ".join(str(d) for d in done) + f"; backend URL set to {changed}; {saved}"

    def start_context(self):
        """"Start context", its sheet filled in (a name, now and then a drop-down) and mostly started."""
        done = ""
        if not self.snapshot.has("dialog", "Start a context"):
            button = self.snapshot.find("push button", "Start context")
            if button is not None and not button[4].contains(pyatspi.STATE_ENABLED):
                return "\"Start context\" is off while a command runs"
            opened = self.press("push button", "Start context")
            if opened is None:
                return self.towards_main()
            done = opened + "; "
            if self.settle("dialog", "Start a context") is None:
                return done + "no sheet"
        name = self.rng.choice(NAMES)
        field = self.snapshot.find("text", "Name")
        if field is not None:
            self.click(field)
            self.xdotool("key", "ctrl+a")
            self.xdotool("type", "--delay", "20", name)
        done += f"start sheet: name {name}"
        sheet = self.snapshot.find("dialog", "Start a context")
        pickers = [item for item in self.snapshot.all({"combo box"}) if sheet and inside(item, sheet)]
        if pickers and self.rng.random() < 0.3:
            done += ", " + self.change_picker(self.pick(pickers))
        choice = self.rng.choice(["Start", "Start", "Start", "Start", "Return", "Cancel", "Escape"])
        if choice in ("Return", "Escape"):
            self.xdotool("key", choice)
            return done + f", {choice}"
        return done + ", " + (self.press("push button", choice) or f"no \"{choice}\"")

    def towards_main(self):
        """Towards the main window's contexts: the guide skipped, the window back."""
        return self.press("push button", "Skip for now") or self.press("push button", "Close setup") or self.reopen()

    def type_and_send(self):
        field = self.snapshot.find("text", "Message")
        if field is None:
            return self.click_row() if self.rows() else self.towards_main()
        self.click(field)
        text = self.rng.choice(TEXTS)
        if text:
            self.xdotool("type", "--delay", "15", text)
        if self.rng.random() < 0.6:
            self.xdotool("key", "Return")
            return f"typed {text[:20]!r} and Return"
        return f"typed {text[:20]!r}, " + (self.press("push button", "Send message") or "no \"Send message\"")

    def hold(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:  # holding the button is the action; the watchers keep running
            self.check()
            time.sleep(0.05)

    def hold_to_talk(self):
        """The hold-to-talk button ("Start recording"): held with the pointer and let go, or toggled by the keys
        or its accessible action (the second press sends)."""
        button = self.snapshot.find("push button", "Start recording") or self.snapshot.find("push button",
                                                                                          "Send recording")
        if button is None:
            return self.click_row() if self.rows() else self.towards_main()
        held = self.rng.choice([0.1, 0.4, 1.0, 2.0, 4.0])
        way = self.rng.choice(["pointer", "pointer", "pointer", "keys", "action"])
        if way == "pointer":
            x, y = self.point_in(button[2])
            self.xdotool("mousemove", x, y, "mousedown", 1)
            self.hold(held)
            # Released wherever the pointer went.
            if self.rng.random() < 0.3:
                self.xdotool("mousemove_relative", "--", self.rng.randint(-200, 200), self.rng.randint(-100, 100))
            self.xdotool("mouseup", 1)
            return f"held \"{button[1]}\" {held} s"
        if way == "keys":
            button[3].queryComponent().grabFocus()
            key = self.rng.choice(["space", "Return"])
            self.xdotool("key", key)
            self.hold(held)
            self.xdotool("key", key)
            return f"{key} on \"{button[1]}\", again {held} s later"
        self.act(button[3], "Press", "Click")
        self.hold(held)
        again = self.settle("push button", re.compile(r"^(Start|Send) recording$"), 3)
        if again is not None:
            self.act(again[3], "Press", "Click")
        return f"\"{button[1]}\" by its action, then \"{again[1] if again else 'nothing'}\" {held} s later"

    def resize(self):
        window = self.main_window()
        if window is None:
            return "no window to resize"
        if self.rng.random() < 0.4:
            action = self.rng.choice([0, 1, 2])
            self.wm_state(window, action, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")
            return ["unmaximise", "maximise", "toggle maximised"][action]
        width, height = self.rng.choice(SIZES)
        self.wm_state(window, 0, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ")
        self.xdotool("windowsize", window, width, height)
        return f"resize to {width}x{height}"

    def away_and_back(self):
        """Another program's window takes the focus and the app's window gets it back (the app becomes
        active again and reads its contexts); the pointer stays where it rests."""
        window = self.main_window()
        if window is None:
            return self.reopen()
        self.xdotool("windowactivate", "--sync", self.other_window())
        self.xdotool("windowactivate", window)
        return "focus to another program's window and back"

    def other_window(self):
        """The window of another program on the display (otherwindow.py), started again once closed."""
        if self.other is None or self.other.poll() is not None:
            self.other = subprocess.Popen([sys.executable, os.path.join(HERE, "otherwindow.py")],
                                          stdout=subprocess.PIPE, text=True)
            self.other_id = int(self.other.stdout.readline().strip() or 0)
        return self.other_id

    def appearance(self):
        scheme = self.rng.choice([0, 1, 2])
        self.set_scheme(scheme)
        return f"appearance {['no preference', 'dark', 'light'][scheme]}"

    def close_to_tray(self):
        window = self.main_window()
        if window is None:
            return self.reopen()
        if self.rng.random() < 0.5:
            self.x11.close(window)
            return "window closed by its close box"
        self.xdotool("windowactivate", window)
        self.xdotool("key", "alt+F4")
        return "window closed with Alt+F4"

    def reopen(self):
        if self.snapshot.has("push button", "Open Talvo") and self.rng.random() < 0.7:
            return self.press("push button", "Open Talvo")
        icon = self.tray_icon()
        if icon is None:
            return "no tray icon"
        button = self.rng.choice([1, 1, 3])
        self.xdotool("mousemove", "--window", icon, 8, 8, "click", button)
        if button == 3:
            downs = self.rng.randint(0, 4)
            self.xdotool("key", "--delay", "60", *(["Down"] * downs), self.rng.choice(["Return", "Escape"]))
            return f"tray icon's menu, item {downs}"
        return "click on the tray icon"

    def scroll(self):
        item = self.pick(self.snapshot.all({"list", "list item", "label"}))
        if item is None:
            return "nothing to scroll"
        self.pointer_to(item)
        button = self.rng.choice([4, 5])
        clicks = self.rng.randint(1, 8)
        self.xdotool("click", "--repeat", clicks, "--delay", "20", button)
        return f"scroll {'up' if button == 4 else 'down'} {clicks} over {item[0]} \"{item[1][:30]}\""

    # MARK: The world's actions

    def backend_contexts(self):
        """The names the backend lists now; those of the rows when it does not answer."""
        try:
            return [row["name"] for row in json.loads(self.demo_get("/api/v1/contexts"))["contexts"]]
        except Exception:
            return [row[1].partition(", ")[0] for row in self.rows()]

    def context_change(self):
        current = self.backend_contexts() if self.backend == "running" else []
        kind = self.rng.choice(["add", "add", "remove", "rename"])
        if kind == "add":
            # A name the list does not have yet, while there is one.
            name = self.rng.choice([n for n in NAMES if n not in current] or NAMES)
            return f"world: context {name} added ({self.hook(f'/demo/contexts?add={name}')})"
        others = [name for name in current if name and name not in ("talvo", "auto")] or NAMES
        name = self.rng.choice(sorted(others))
        if kind == "remove":
            return f"world: context {name} removed ({self.hook(f'/demo/contexts?remove={name}')})"
        to = self.rng.choice(NAMES)
        return f"world: context {name} renamed {to} ({self.hook(f'/demo/contexts?rename={name}&to={to}')})"

    def backend_change(self):
        if self.backend == "frozen":
            self.world("backend thaw")
            self.backend = "running"
            return "world: backend thawed"
        if self.backend == "stopped":
            self.world("backend start")
            self.backend = "running"
            return "world: backend started again on its port"
        kind = self.rng.choice(["stop", "kill", "restart", "restart", "freeze"])
        self.world(f"backend {kind}")
        self.backend = {"stop": "stopped", "kill": "stopped", "freeze": "frozen"}.get(kind, "running")
        return f"world: backend {kind}"

    def media_arrives(self):
        """A reply carrying an image or a recording arrives in the picked context (the demo's own hook)."""
        picked = next((row_name(row) for row in self.rows() if row[4].contains(pyatspi.STATE_SELECTED)), "talvo")
        if self.rng.random() < 0.5:
            query = f"kind=video&bytes={self.rng.choice([2000, 200000])}"
        else:
            query = f"kind=image&file={os.path.join(self.walk.assets, 'demo-chart.png')}&width=640&height=400"
        return f"world: a reply with {query.split('&')[0][5:]} in {picked} ({self.hook(f'/demo/attach?{query}&context={picked}')})"

    def revoke(self):
        return f"world: the token revoked, account calls get 401 ({self.hook('/demo/revoke')})"

    def approve(self):
        return f"world: pairing approved on the phone ({self.hook('/demo/pairing/approve')})"

    def keyring_change(self):
        if self.keyring != "running":
            self.world("keyring " + ("cont" if self.keyring == "stopped" else "start"))
            self.keyring = "running"
            return "world: keyring back"
        kind = self.rng.choice(["stop", "kill"])
        self.world(f"keyring {kind}")
        self.keyring = "stopped" if kind == "stop" else "killed"
        return f"world: keyring {kind}"

    def sound_restart(self):
        self.world("sound restart")
        return "world: sound server restarted"

    def actions(self):
        """(weight, action) for this step: what is on screen makes some likelier."""
        pairing = self.snapshot.has("label", PAIRING)
        lingering = (20 if self.on_row else 8) if self.rows() else 0
        return [
            (14, self.hover_row), (5, self.click_row), (6, self.away_and_back), (lingering, self.linger), (4, self.row_menu), (10, self.click_control),
            (20 if self.rows() else 0, self.keyboard_row_command),
            (2, self.secondary_click), (6, self.keys), (2, self.hover_anywhere), (2, self.scroll),
            (5, self.settings), (8 if self.snapshot.has("dialog", "Settings") else 1, self.settings_change),
            (4, self.setup_guide), (4, self.unlink), (3, self.backend_url),
            (4, self.start_context), (4, self.type_and_send), (4, self.hold_to_talk), (3, self.resize),
            (3, self.media_menu),
            (2, self.appearance), (2, self.close_to_tray), (3 if self.main_window() else 12, self.reopen),
            (10, self.context_change), (4 if self.backend == "running" else 10, self.backend_change),
            (1, self.revoke), (12 if pairing else 1, self.approve),
            (1 if self.keyring == "running" else 6, self.keyring_change), (1, self.sound_restart),
        ]

    def take_step(self):
        self.check()
        try:
            self.snapshot = self.read_tree()
        except Exception as error:  # the tree changed under the read
            self.snapshot = Snapshot([])
            self.notes[f"tree not read: {type(error).__name__}"] += 1
        self.check()
        choices = self.actions()
        total = sum(weight for weight, _ in choices)
        at = self.rng.uniform(0, total)
        for weight, action in choices:
            at -= weight
            if at <= 0:
                break
        self.count += 1
        self.trail = []
        if action not in self.keeps_pointer:
            self.on_row = False
        elapsed = time.monotonic() - self.began
        self.history.append(f"{elapsed:7.1f} s  #{self.count:<4} {action.__name__}")
        try:
            done = action()
        except Failed:
            # What the step had done when the fault showed.
            self.history[-1] += ": " + "; ".join(self.trail)
            raise
        except Exception as error:  # a control went away under the action: part of the walk
            done = f"{action.__name__} failed: {type(error).__name__}: {error}"
        self.history[-1] += f": {done}"
        self.steps_log.write(self.history[-1] + "\n")
        self.steps_log.flush()
        if self.walk.verbose:
            print(self.history[-1], flush=True)

    @property
    def keeps_pointer(self):
        """Steps after which the pointer is still where it rested."""
        return {self.hover_row, self.click_row, self.linger, self.keys, self.away_and_back, self.appearance,
                self.context_change, self.backend_change, self.revoke, self.approve, self.keyring_change,
                self.sound_restart}

    def restore_world(self):
        if self.backend != "running":
            self.world("backend " + ("thaw" if self.backend == "frozen" else "start"))
            self.backend = "running"
        if self.keyring != "running":
            self.world("keyring " + ("cont" if self.keyring == "stopped" else "start"))
            self.keyring = "running"

    def finish(self):
        """The world back to normal, then the app asked to end as a session's end asks it."""
        self.restore_world()
        self.check()
        self.app.send_signal(signal.SIGTERM)
        try:
            status = self.app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            raise Failed("the app did not end within 30 s of SIGTERM") from None
        self.output.join(timeout=10)  # the app's last lines read
        if self.pinger is not None:
            self.pinger.wait(timeout=10)
        if self.failure is not None:
            raise Failed(self.failure)
        if status != 0:
            raise Failed(f"the app ended with status {status} after SIGTERM")

    def stop_app(self):
        if self.other is not None and self.other.poll() is None:
            self.other.terminate()
        self.starting = True
        super().stop_app()
        if self.pinger is not None and self.pinger.poll() is None:
            self.pinger.terminate()


def report_failure(walk, reason):
    print(f"walk: FAILED with seed {walk.walk.seed} after {walk.count} steps, "
          f"{time.monotonic() - walk.began:.0f} s: {reason}", file=sys.stderr, flush=True)
    print(f"walk: the last {len(walk.history)} steps:", file=sys.stderr)
    for line in walk.history:
        print("  " + line, file=sys.stderr)
    log = os.path.join(walk.walk.out, "app.log")
    # The app's last words (a sanitizer's report) once it has ended.
    if walk.app is not None:
        try:
            walk.app.wait(timeout=20)
        except subprocess.TimeoutExpired:
            pass
    try:
        with open(log, encoding="utf-8", errors="replace") as lines:
            tail = lines.readlines()
        start = next((i for i, line in enumerate(tail) if FAULT.search(line)), max(0, len(tail) - 30))
        print("walk: the app's output from the fault:", file=sys.stderr)
        for line in tail[start:start + 60]:
            print("  | " + line.rstrip(), file=sys.stderr)
    except OSError:
        pass
    print(f"walk: replay with: scripts/walk --seed {walk.walk.seed} --seconds {walk.walk.seconds:.0f}",
          file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--pid-file", required=True)
    parser.add_argument("--world-in", required=True)
    parser.add_argument("--world-out", required=True)
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--assets", required=True, help="the demo's images")
    parser.add_argument("--limit", type=float, default=2.0,
                        help="seconds the GUI thread may be blocked while a ping waits")
    parser.add_argument("--busy-limit", type=float, default=10.0,
                        help="seconds the GUI thread may run while a ping waits")
    parser.add_argument("--verbose", action="store_true")
    walk = Walk(parser.parse_args())
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    status = 1
    try:
        walk.tray()
        walk.portal()
        walk.start()
        walk.began = time.monotonic()
        end = walk.began + walk.walk.seconds
        while time.monotonic() < end:
            walk.take_step()
        walk.finish()
        minutes = (time.monotonic() - walk.began) / 60
        print(f"walk: seed {walk.walk.seed}: {walk.count} steps in {minutes:.1f} min "
              f"({walk.count / max(minutes, 1e-9):.0f} a minute), {walk.starts} start(s); the slowest answers of the GUI "
              f"thread: blocked {walk.worst_blocked * 1000:.0f} ms, running {walk.worst_running * 1000:.0f} ms, "
              f"{walk.worst_wall * 1000:.0f} ms on the clock", flush=True)
        for note, times in sorted(walk.notes.items()):
            print(f"walk: note: {note} ({times}x)", flush=True)
        status = 0
    except Failed as failure:
        report_failure(walk, str(failure))
    except StepFailed as failure:
        if walk.failure is not None:
            report_failure(walk, walk.failure)
        else:
            report_failure(walk, f"the walk could not go on: {failure}")
    finally:
        walk.world_in.write("end\n")
        walk.world_in.flush()
        walk.stop_app()
        if walk.portal_process is not None:
            walk.portal_process.stdin.close()
            walk.portal_process.wait(timeout=5)
    return status


if __name__ == "__main__":
    sys.exit(main())
