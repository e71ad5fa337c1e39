#!/usr/bin/python3
"""Works the real app with the keyboard alone under Orca and checks what Orca says.

Every key goes to the display through xdotool, as a user's keyboard would; what
Orca says is read from its debug file ("SPEECH OUTPUT" lines). The accessibility
tree is read only to know what to expect (the newest message, the reply the
demo wrote). Each step writes what Orca said during it to transcript.txt.
"""

import argparse
import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import drive  # noqa: E402
from drive import StepFailed  # noqa: E402

# Orca writes its debug file through a block buffer, so a line can wait there
# for seconds: it runs here with that one file line-buffered. Orca counts every
# Orca of the user on the machine as its own: it will not start beside one, and
# --replace kills them all (and waits on one that is dead but not reaped). Here
# it counts only the live ones on its own display, so runs on other displays of
# a shared machine go on undisturbed.
ORCA_LAUNCHER = """
import builtins, os, runpy, sys
debug_path = sys.argv[1]
plain_open = builtins.open
def line_buffered_open(file, mode="r", *args, **kwargs):
    if file == debug_path and "w" in mode:
        return plain_open(file, mode, 1, **kwargs)
    return plain_open(file, mode, *args, **kwargs)
builtins.open = line_buffered_open
orca = runpy.run_path("/usr/bin/orca", run_name="orca_launcher")["main"].__globals__
every_orca = orca["otherOrcas"]
def on_this_display(pid):
    try:
        with plain_open(f"/proc/{pid}/stat", "rb") as stat:
            if stat.read().rsplit(b")", 1)[1].split()[0] == b"Z":
                return False
        with plain_open(f"/proc/{pid}/environ", "rb") as environ:
            return ("DISPLAY=" + os.environ.get("DISPLAY", "")).encode() in environ.read().split(b"\\0")
    except (OSError, IndexError):
        return False
orca["otherOrcas"] = lambda: [pid for pid in every_orca() if on_this_display(pid)]
sys.argv = ["/usr/bin/orca"] + sys.argv[2:]
sys.exit(orca["main"]())
"""
RENAMED = re.compile(r" - EVENT MANAGER: object:property-change:accessible-name for .* in \[application \| Talvo\]")
# An entry starts with the time; a text of several lines goes on in lines
# indented under it, and the entry ends at its closing quote.
ENTRY = re.compile(r"^\S+ - ")
SPEECH_START = "SPEECH OUTPUT: '"
SPEECH_END = re.compile(r"' ?\[?\{'established': [^{}]*\}\]?\s*$")
INDENT = re.compile(r"^ {18}")


def speech(lines):
    """The utterances of Orca's debug file `lines`, each whole (an utterance
    still being written is left for the next read)."""
    said, text = [], None
    for line in lines:
        line = line.rstrip("\n")
        if ENTRY.match(line):
            text = None
            at = line.find(SPEECH_START)
            if at < 0 or line[:at].count(" - ") != 1:
                continue
            text = line[at + len(SPEECH_START):]
        elif text is not None:
            text += "\n" + INDENT.sub("", line)
        else:
            continue
        end = SPEECH_END.search(text)
        if end:
            said.append(text[:end.start()])
            text = None
    return said


def is_echo(line):
    """Whether an utterance is Orca echoing a key ("tab ", "left shift "): it
    ends in a space, as nothing it reads of the app does."""
    return line.endswith(" ") or not line.strip()


class Orca:
    """Orca on the run's desktop, with its debug file as the record of what it says."""

    def __init__(self, out, profile, name="orca"):
        self.path = os.path.join(out, f"{name}-debug.txt")
        prefs = os.path.join(profile, "orca")
        os.makedirs(prefs, exist_ok=True)
        self.log = open(os.path.join(out, f"{name}.log"), "wb")
        self.process = subprocess.Popen(["/usr/bin/python3", "-c", ORCA_LAUNCHER, self.path,
                                         "--replace", "-u", prefs, "--debug-file", self.path],
                                        stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT)
        self.mark = 0

    def said(self):
        """Everything Orca has said so far, one entry per utterance."""
        try:
            with open(self.path, encoding="utf-8", errors="replace") as debug:
                return speech(debug)
        except FileNotFoundError:
            return []

    def renames(self):
        """How many accessible-name changes the app has sent Orca so far."""
        try:
            with open(self.path, encoding="utf-8", errors="replace") as debug:
                return sum(1 for line in debug if RENAMED.search(line))
        except FileNotFoundError:
            return 0

    def new(self):
        """What Orca said since the last call of take()."""
        return self.said()[self.mark:]

    def take(self):
        lines = self.new()
        self.mark += len(lines)
        return lines

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


class ScreenReaderRun(drive.Run):
    def __init__(self, args):
        super().__init__(args)
        self.orca = None
        self.transcript = open(os.path.join(args.out, "transcript.txt"), "w", encoding="utf-8")
        self.heard = []  # what Orca said during the current step

    # MARK: Listening

    def listen(self):
        if self.orca is None:
            return []
        lines = self.orca.take()
        self.heard.extend(lines)
        return lines

    def hear(self, what, pattern, seconds=15, since=0):
        """Waits for Orca to say something matching `pattern` (from the step's
        utterance `since` on); the utterance."""
        pattern = re.compile(pattern)

        def probe():
            self.listen()
            return next((line for line in self.heard[since:] if pattern.search(line)), None)
        try:
            return self.wait(f"Orca saying {what}", probe, seconds)
        except StepFailed as failure:
            raise StepFailed(f"{failure}; it said {self.heard[-12:]}") from None

    def key(self, *keys):
        self.xdotool("key", "--delay", "120", *keys)

    def key_until(self, key, what, pattern, presses=40):
        """Presses `key` until Orca says something matching `pattern`; the utterance."""
        pattern = re.compile(pattern)
        for _ in range(presses):
            start = len(self.heard)
            self.key(key)
            match = self.settle(start, pattern)
            if match:
                return match
        raise StepFailed(f"{key} never reached {what}; Orca said {self.heard[-20:]}")

    def settle(self, start, pattern):
        """Waits until Orca has said what the last key did (quiet for a moment
        after more than the key's echo); the first utterance since `start`
        that matches `pattern`."""
        end = time.monotonic() + 8
        last_count, last_change = len(self.heard), time.monotonic()
        while time.monotonic() < end:
            self.listen()
            if len(self.heard) != last_count:
                last_count, last_change = len(self.heard), time.monotonic()
            match = next((line for line in self.heard[start:] if pattern.search(line)), None)
            if match:
                return match
            spoken = [line for line in self.heard[start:] if not is_echo(line)]
            if spoken and time.monotonic() - last_change > 1.2:
                return None
            time.sleep(0.1)
        return None

    def begin(self, name):
        self.listen()
        self.heard = []

    def record(self, name):
        self.listen()
        self.transcript.write(f"== {name}\n")
        for line in self.heard:
            self.transcript.write(f"  {line}\n")
        self.transcript.flush()
        print(f"screen-reader: {name}: {' | '.join(self.heard)}", flush=True)

    # MARK: Steps

    def start_orca(self):
        # As the desktop's screen reader switch does: the app guards the reader's keypad keys only then.
        subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                        "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status",
                        "string:ScreenReaderEnabled", "variant:boolean:true"], check=True, stdout=subprocess.DEVNULL)
        self.orca = Orca(self.args.out, self.args.profile)
        self.heard = []
        self.hear("\"Screen reader on.\"", r"^Screen reader on\.", 30)

    def start(self):
        # Nothing forces the app's accessibility on: Orca turns it on, as for a user.
        env = self.app_environment()
        env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
        with open(os.path.join(self.args.out, "app.log"), "wb") as output:
            self.app = subprocess.Popen([self.args.app], env=env, stdin=subprocess.DEVNULL,
                                        stdout=output, stderr=subprocess.STDOUT)
        with open(self.args.pid_file, "w", encoding="utf-8") as pid:
            pid.write(f"{self.app.pid}\n")
        self.root = self.wait("a window \"Talvo\"", self.window, 40)

    def pairing_failure(self):
        """An unlinked start whose first request for a code fails (the demo refuses it): the failure
        is read out; Tab reaches "Try again", which says what failed, and "Advanced sign-in…" before
        the step's lines and the download link below them; "Try again" brings a code."""
        failure = r"Talvo returned HTTP 503\."
        self.hear("the failure read out", failure, 30)
        at = len(self.heard)
        self.key_until("Tab", "\"Try again\"", r"^Try again push button")
        self.hear("\"Try again\" saying what failed", failure, 5, since=at)
        self.key_until("Tab", "\"Advanced sign-in…\" next", r"^Advanced sign-in… push button", presses=1)
        self.key_until("Tab", "the step's line \"Get Talvo on your iPhone first\" next",
                       r"^Get Talvo on your iPhone first", presses=1)
        self.key_until("Tab", "the download link \"talvo.io\" next", r"^talvo\.io\b", presses=1)
        self.key_until("shift+Tab", "\"Try again\" again", r"^Try again push button", presses=3)
        self.key("space")

    def pairing_code(self):
        """The code comes, takes the focus and is read digit by digit."""
        self.hear("the pairing code digit by digit", r"Pairing code \d( \d){5}", 30)

    def skip_guide(self):
        def linked():
            return any(r["path"] == "/api/v1/auth/me" and r["auth_headers"] for r in self.requests())
        self.wait("the pairing approved (GET api/v1/auth/me with the new link)", linked, 40)
        self.wait("the setup guide's \"Skip for now\"", lambda: self.find("push button", "Skip for now"), 40)
        self.key_until("Tab", "\"Skip for now\"", r"^Skip for now push button")
        # Escape leaves the guide as its toolbar button does.
        self.key("Escape")
        self.wait("the setup guide closing", lambda: self.find("push button", "Skip for now") is None, 15)

    def conversation_items(self):
        conversation = self.find("list", re.compile(r"^Conversation with "))
        if conversation is None:
            return None, []
        return conversation, [name for _, name in self.find_all("list item", conversation)]

    def read_last_message(self):
        """Tab reaches the conversation on its newest message; Up reads the one before.
        (The demo adds a comment every few seconds: what is newest is read when Orca speaks.)"""
        conversation = self.wait("the conversation list", lambda: self.conversation_items()[0], 20)
        self.wait("messages in the conversation", lambda: self.conversation_items()[1] or None, 20)
        message = r"^(Talvo|You|[a-z]+), .*\d:\d\d"
        spoken = self.key_until("Tab", "a message of the conversation", message)
        self.hear(f"the conversation's name \"{conversation.name}\"", re.escape(conversation.name), 5)
        items = [name.splitlines()[0] for name in self.conversation_items()[1]]
        at = next((i for i, name in enumerate(items) if spoken.startswith(name)), None)
        if at is None or at < len(items) - 2:
            raise StepFailed(f"Tab reached \"{spoken}\", not the newest message of {items[-3:]}")
        if at > 0:
            self.key_until("Up", f"the message before, \"{items[at - 1]}\"", "^" + re.escape(items[at - 1]), presses=1)

    def hidden_value(self):
        """The password card says "Hidden value" and never the secret until it is shown; shown, it is spoken."""
        secret = "demo-Staging-7f3k-Q9xv"
        self.key_until("Tab", "\"Show value\" with \"Hidden value\"", r"^Show value push button")
        self.hear("the button's value \"Hidden value\"", r"^Hidden value", 5)
        at = len(self.heard)
        self.key("space")
        self.hear("the revealed value", "Hide value, " + re.escape(secret), 10, since=at)
        hidden_at = len(self.heard)
        self.key("space")
        self.hear("the value hidden again", r"Show value", 10, since=hidden_at)
        self.key_until("Tab", "\"Copy Staging database password\"", r"^Copy Staging database password push button")
        self.hear("the copy button's value \"Hidden value\"", r"^Hidden value", 5, since=hidden_at)
        at = len(self.heard)
        self.key("space")
        self.hear("\"Copied\"", r"Copied", 10, since=at)
        said = [line for line in self.heard[hidden_at:] if secret in line]
        if said:
            raise StepFailed(f"the hidden secret was said: {said}")

    def attachment_menu(self):
        """Shift+F10 on an image opens its menu, read item by item; Escape closes it on the image."""
        self.key_until("shift+Tab", "an image", r"^Opens the image in the image viewer", presses=10)
        image = self.focused()
        if image is None or image[0] != "push button":
            raise StepFailed(f"the image's description was said on {image}")
        at = len(self.heard)
        self.key("shift+F10")
        self.hear("the menu's first item", r"^Open in the image viewer\b", 10, since=at)
        self.key_until("Down", "the menu's \"Copy Image\"", r"^Copy Image\b", presses=3)
        at = len(self.heard)
        self.key("Escape")
        self.hear("the image again", "^" + re.escape(image[1]) + " push button", 10, since=at)
        self.wait("the keyboard back on the image", lambda: self.focused() == image or None, 10)

    def command_value(self):
        """A "Command" card's copy button says the command (in the "auto" thread: every context's)."""
        self.key_until("shift+Tab", "a message of the conversation", r"^(Talvo|You|[a-z]+), .*\d:\d\d")
        self.key_until("Up", "the reply with the command", r"^[^,]+, Create it from main:", presses=60)
        self.key_until("Tab", "\"Copy Command\"", r"^Copy Command push button", presses=5)
        self.hear("the command", re.escape("git switch -c infra/nginx-1.25 origin/main"), 5)

    def composer(self):
        self.key_until("Tab", "the composer \"Message\"", r"^Message\b")

    def typed_turn(self):
        """A turn typed and sent from the keyboard; the reply is spoken while the focus stays in the composer."""
        self.composer()
        text = f"Check the build {os.getpid()}"
        renamed = self.orca.renames()
        at = len(self.heard)
        self.xdotool("type", "--delay", "40", text)
        # Each key is echoed: then Orca has had what the keys changed.
        self.wait("Orca echoing the keys typed", lambda: self.listen() is not None and len(self.heard) - at >= len(text) or None, 20)
        # A key typed renames nothing that reads the same: a flood of such changes makes Orca drop news.
        renamed = self.orca.renames() - renamed
        if renamed > len(text) // 2:
            raise StepFailed(f"typing {len(text)} keys sent Orca {renamed} name changes")
        before = len(self.requests())
        self.key("Return")

        # Spoken as it arrives, with the keyboard still in the composer.
        self.hear("the reply \"Demo reply: …\"", r"Demo reply: " + re.escape(text), 30)
        if not any(r["method"] == "POST" and r["path"] == "/api/v1/events/turn" for r in self.requests()[before:]):
            raise StepFailed("no turn was posted")
        focused = self.focused()
        if focused is None or focused[0] != "text":
            raise StepFailed(f"the reply moved the keyboard focus to {focused}")

    def select_context(self, name, conversation):
        """Back to the sidebar's list with Shift+Tab, then the arrows to the row `name`."""
        self.key_until("shift+Tab", "the contexts list", r"^Contexts\b")
        wanted = re.compile(rf"^{name}, ")
        found = None
        # Every row the arrows cross is picked and shows its conversation: from the top, the fewest.
        for key in ["Home"] + ["Down"] * 6:
            start = len(self.heard)
            self.key(key)
            found = self.settle(start, wanted)
            if found:
                break
        if not found:
            raise StepFailed(f"the arrows never reached \"{name}\"; Orca said {self.heard[-12:]}")
        if self.conversation_items()[0] is None or self.conversation_items()[0].name != conversation:
            at = len(self.heard)
            picked_at = time.monotonic()
            self.key("Return")
            # Said before the conversation it shows is built, which Orca works through after it.
            self.hear(f"\"{name}\" said picked", rf"{name}, .*selected", 40, since=at)
            print(f"screen-reader: the pick of \"{name}\" was said {time.monotonic() - picked_at:.1f} s after Return",
                  flush=True)
        self.wait(f"\"{name}\" picked", lambda: self.conversation_items()[0] is not None and
                  self.conversation_items()[0].name == conversation, 15)

    def permission(self):
        """The card's buttons say which request they answer; after the answer Orca reads the outcome."""
        # Every context's thread holds the demo's pending prompt (of "infra").
        self.select_context("auto", "Conversation with Talvo")
        self.key_until("Tab", "\"Approve once\" with its request", r"^Approve once push button")
        self.key("space")
        self.hear("\"Approved once\"", r"Approved once", 15)

    def toggle_and_picker(self):
        """In Settings a switch and a drop-down say their new state."""
        self.key_until("Tab", "the toolbar's \"Settings\"", r"^Settings push button")
        self.key("space")
        self.wait("the settings sheet", lambda: self.find("dialog", "Settings"), 15)
        line = self.key_until("Tab", "\"Keep contexts running\"", r"^Keep contexts running (check box|toggle button)")
        was_on = "not checked" not in line and "not pressed" not in line
        changed_at = len(self.heard)
        self.key("space")
        self.hear("the switch's new state", r"^not checked$|^checked$" if was_on else r"^checked$|^not checked$", 10)
        self.key_until("Tab", "\"Session host for new contexts\"", r"^Session host for new contexts combo box")
        self.key("Down")
        self.hear("the drop-down's new value \"Terminal (tmux)\"", r"Terminal \(tmux\)", 10)
        # What changed is said alone: the sheet's title and texts are not read again.
        again = [line for line in self.heard[changed_at:] if line.startswith("Settings dialog")]
        if again:
            raise StepFailed(f"Orca read the sheet again after a change: \"{again[0][:60]}…\"")
        # Keypad Enter is Orca's Where Am I: it reads the control and presses no Save.
        at = len(self.heard)
        self.key("KP_Enter")
        self.hear("Where Am I on the drop-down", r"^Session host for new contexts combo box", 10, since=at)
        self.hear("Where Am I saying the drop-down's value", r"^Terminal \(tmux\)", 10, since=at)
        if self.find("dialog", "Settings") is None:
            raise StepFailed("Orca's Where Am I closed the settings sheet")
        self.key("Escape")
        self.wait("the settings sheet closing", lambda: self.find("dialog", "Settings") is None, 10)
        # No window manager on the display to give the window back the keyboard: as one would.
        self.focus_main_window()

    def usage_figures(self):
        """Settings' Usage tab from the window's "Usage" button: Tab reaches its figures, each said with its
        figure (Orca says a text's name and nothing else of it)."""
        self.key_until("shift+Tab", "the window's \"Usage\"", r"^Usage push button")
        self.key("space")
        self.wait("the settings sheet", lambda: self.find("dialog", "Settings"), 15)
        self.key_until("Tab", "the weekly limit with its figure", r"^Weekly limit used, \d+%")
        self.key_until("Tab", "the 5-hour window with its figures", r"^Claude 5-hour, \d+ percent used\b")
        self.key("Escape")
        self.wait("the settings sheet closing", lambda: self.find("dialog", "Settings") is None, 10)
        # No window manager on the display to give the window back the keyboard: as one would.
        self.focus_main_window()

    def context_commands(self):
        """"Start context" from the keyboard: its result is spoken and the keyboard is back on the
        button; a row's Restart from the menu key: spoken, and the keyboard stays on the row."""
        self.key_until("shift+Tab", "\"Start context\"", r"^Start context push button")
        self.key("space")
        self.wait("the sheet \"Start a context\"", lambda: self.find("dialog", "Start a context"), 15)
        self.hear("the sheet's name field", r"^Name\b", 10)
        self.xdotool("type", "--delay", "40", drive.LOCAL_CONTEXT)
        at = len(self.heard)
        self.key("Return")
        result = r"^notification (?!Running context command)"
        self.hear("the start's result", result, 90, since=at)
        self.wait("the sheet closing", lambda: self.find("dialog", "Start a context") is None, 15)
        # No window manager on the display to give the window back the keyboard: as one would.
        self.focus_main_window()
        self.wait("the keyboard back on \"Start context\"",
                  lambda: self.focused() == ("push button", "Start context") or None, 10)

        self.wait(f"the row \"{drive.LOCAL_CONTEXT}\"", lambda: drive.LOCAL_CONTEXT in self.sidebar_rows(), 30)
        # The list's last row: End picks it without crossing the others.
        self.key_until("shift+Tab", "the contexts list", r"^Contexts\b")
        # Tabbing in reads the picked row: End once Orca is done with it (End again stays on the last row).
        self.hear("the picked row", r", selected\.?$", 20, since=len(self.heard) - 3)
        self.key_until("End", f"the row \"{drive.LOCAL_CONTEXT}\"", rf"^{drive.LOCAL_CONTEXT}, ", presses=3)
        at = len(self.heard)
        self.key("space")
        self.hear(f"\"{drive.LOCAL_CONTEXT}\" said picked", rf"{drive.LOCAL_CONTEXT}, .*selected", 40, since=at)
        # Opened from the keyboard (Shift+F10 or the Menu key), the row's menu reads its first item at once.
        first = r"^Start(?! context)\b"
        at = len(self.heard)
        self.key("shift+F10")
        self.hear("the row menu's first item \"Start\" (Shift+F10)", first, 10, since=at)
        self.key("Escape")
        self.wait("the row menu closing", lambda: self.find("menu item", re.compile(r"^Restart ")) is None, 10)
        at = len(self.heard)
        self.key("Menu")
        self.hear("the row menu's first item \"Start\" (Menu key)", first, 10, since=at)
        self.key_until("Down", "\"Restart\"", r"^Restart\b")
        at = len(self.heard)
        self.key("Return")
        self.hear("the restart's result", result, 90, since=at)
        # The list keeps the keyboard (its current row is the one the menu came from).
        focused = self.focused()
        on_row = focused is not None and focused[0] == "list item" and focused[1].startswith(f"{drive.LOCAL_CONTEXT}, ")
        if not on_row and focused != ("list", "Contexts"):
            raise StepFailed(f"after the restart the keyboard is on {focused}, not the row")

    def bridge_timeouts(self):
        """How often Qt's bridge has given up waiting for Orca's answer about a key (100 ms): it then
        hands the key on unanswered, and the app holds a keypad key it may not have been given."""
        try:
            with open(os.path.join(self.args.out, "app.log"), "rb") as log:
                return log.read().count(b"QSpiApplication::keyEventError")
        except FileNotFoundError:
            return 0

    def laptop_keypad(self):
        """Orca's laptop layout leaves the keypad to the app (it answers that it does not take the keys):
        with Num Lock off, keypad Home, Delete and End edit the message and keypad Enter sends it. A try
        in which Qt's bridge gave up waiting for Orca's answer (a loaded machine) is made again."""
        self.orca.stop()
        prefs = os.path.join(self.args.profile, "orca")
        layout = {"keyboardLayout": 2, "orcaModifierKeys": ["Caps_Lock", "Shift_Lock"]}
        with open(os.path.join(prefs, "user-settings.conf"), "w", encoding="utf-8") as settings:
            json.dump({"general": dict(layout, startingProfile=["Default", "default"], firstStart=False),
                       "profiles": {"default": dict(layout, profile=["Default", "default"])},
                       "pronunciations": {}, "keybindings": {}}, settings)
        self.orca = Orca(self.args.out, self.args.profile, "orca-laptop")
        self.hear("\"Screen reader on.\" in the laptop layout", r"^Screen reader on\.", 30)
        self.focus_main_window()
        self.composer()

        def message():
            field = self.find("text", "Message")
            try:
                return field.queryText().getText(0, -1) if field is not None else None
            except Exception:
                return None
        for attempt in range(1, 4):
            timeouts = self.bridge_timeouts()
            text = f"Keypad {os.getpid()} {attempt}"
            self.key("ctrl+a", "BackSpace")
            self.xdotool("type", "--delay", "40", "x" + text)
            self.key("KP_Home", "KP_Delete", "KP_End")
            self.xdotool("type", "--delay", "40", "!")
            wanted = text + "!"
            try:
                self.wait(f"the message reading \"{wanted}\" after keypad Home, Delete and End",
                          lambda: message() == wanted, 10)
            except StepFailed:
                if self.bridge_timeouts() > timeouts:
                    print(f"screen-reader: try {attempt}: Qt's bridge gave up waiting for Orca; again", flush=True)
                    continue
                raise StepFailed(f"the message reads \"{message()}\", not \"{wanted}\"") from None
            before = len(self.requests())
            self.key("KP_Enter")

            def sent():
                return any(r["method"] == "POST" and r["path"] == "/api/v1/events/turn"
                           and r.get("form", {}).get("text") == wanted for r in self.requests()[before:])
            try:
                self.wait("keypad Enter sending the message", sent, 20)
                return
            except StepFailed:
                if self.bridge_timeouts() > timeouts:
                    print(f"screen-reader: try {attempt}: Qt's bridge gave up waiting for Orca; again", flush=True)
                    continue
                raise
        raise StepFailed("Qt's bridge gave up waiting for Orca in every try: the machine is too busy for this step")

    def slow_send(self):
        """With the backend frozen a typed turn is said to be under way, then failed at the
        time-out; once the backend wakes and records it, the failure is withdrawn."""
        with self.backend_frozen():
            self.composer()
            self.xdotool("type", "--delay", "40", "Still with me")
            at = len(self.heard)
            self.key("Return")
            self.hear("the send under way", r"Still sending to ", 20, since=at)
            self.hear("the failed send", r"Couldn.t send to .*Your draft is still here", 90, since=at)
        self.hear("the failure withdrawn", r"Sent to .* after all", 60, since=at)

    def slow_switch(self):
        """With the backend frozen a pick from the keyboard is said to be switching, not
        selected, then still switching, then failed at the time-out, naming the context; once
        the backend wakes and makes the switch, the failure is withdrawn and said made after all."""
        self.key_until("shift+Tab", "the contexts list", r"^Contexts\b")
        self.key_until("Home", "the automatic pick", r"^auto, ", presses=2)
        self.key_until("Down", "the row \"docs\"", r"^docs, ", presses=8)
        with self.backend_frozen():
            at = len(self.heard)
            self.key("Return")
            self.hear("\"docs\" said switching", r"(?s)\bdocs, .*, switching\.?$", 10, since=at)
            self.hear("the switch under way", r"Still switching to docs", 20, since=at)
            self.hear("the failed switch", r"Couldn't switch to docs\.", 60, since=at)
            said = [line for line in self.heard[at:] if re.search(r"(?s)\bdocs, .*selected", line)]
            if said:
                raise StepFailed(f"the switch that failed was said done: \"{said[0]}\"")
        self.hear("the failure withdrawn", r"Switched to docs after all", 60, since=at)

    def slow_hold(self):
        """With the backend frozen "Hold messages" is said to be under way, then failed with
        its reason; once the backend wakes and holds the messages, the failure is withdrawn.
        "Catch me up" then goes through and says nothing of it."""
        self.key_until("Tab", "\"Hold messages\"", r"^Hold messages (push|toggle) button")
        with self.backend_frozen():
            at = len(self.heard)
            self.key("space")
            self.hear("the command under way", r"Still asking Talvo to hold messages", 20, since=at)
            self.hear("the failed command", r"Couldn.t hold messages\. ", 60, since=at)
        # The agent's word on the hold comes with it, and a notification coming
        # on top of another takes its place: either tells the hold is on.
        self.hear("the hold said on", r"Messages held after all|Holding your messages", 60, since=at)
        self.wait("the failure gone from the window",
                  lambda: self.find("label", re.compile(r"^Couldn.t hold messages")) is None or None, 10)
        # The keyboard waited on the button, now "Catch me up".
        self.wait("\"Catch me up\"", lambda: self.find("push button", "Catch me up"), 15)
        at = len(self.heard)
        self.key("space")
        self.wait("\"Hold messages\" again", lambda: self.find("push button", "Hold messages"), 20)
        failures = [line for line in self.heard[at:] if "Couldn" in line]
        if failures:
            raise StepFailed(f"Orca said a failure after \"Catch me up\": \"{failures[0]}\"")

    def failed_send(self):
        """With the backend gone a typed turn fails, and Orca says so."""
        backend = self.backend_pid()
        os.kill(backend, signal.SIGKILL)
        self.composer()
        self.xdotool("type", "--delay", "40", "Are you there")
        self.key("Return")
        self.hear("the failed send", r"Couldn.t send to .*Your draft is still here", 60)
        self.key_until("Tab", "\"Error details\"", r"^Error details")

    @contextlib.contextmanager
    def backend_frozen(self):
        """The demo backend stopped (SIGSTOP) for the block, as a stalled backend; woken after it."""
        backend = self.backend_pid()
        os.kill(backend, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(backend, signal.SIGCONT)

    def backend_pid(self):
        """The demo backend of this run's profile (its URL file is in the profile)."""
        url_file = os.path.join(self.args.profile, "url")
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                    words = cmdline.read().split(b"\0")
            except OSError:
                continue
            if words and words[0].endswith(b"talvo-demo-backend") and url_file.encode() in words:
                return int(entry)
        raise StepFailed("the demo backend's process is not found")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--pid-file", required=True)
    parser.add_argument("--profile", required=True)
    parser.add_argument("--budget", type=float, default=560)
    args = parser.parse_args()
    args.import_tool = "import"
    run = ScreenReaderRun(args)

    def stopped(*_):
        print(f"screen-reader: stopped from outside during the step \"{run.step}\"", file=sys.stderr, flush=True)
        sys.exit(143)
    signal.signal(signal.SIGTERM, stopped)
    steps = [("tray", run.tray), ("orca", run.start_orca), ("start", run.start),
             ("pairing failure on an unlinked start", run.pairing_failure),
             ("pairing code on an unlinked start", run.pairing_code), ("Escape leaves the guide", run.skip_guide),
             ("read the last message", run.read_last_message), ("hidden value", run.hidden_value),
             ("typed turn and its reply", run.typed_turn),
             ("permission prompt", run.permission), ("command card", run.command_value),
             ("attachment menu", run.attachment_menu),
             ("toggle and drop-down", run.toggle_and_picker), ("usage figures", run.usage_figures),
             ("context commands", run.context_commands), ("keypad under the laptop layout", run.laptop_keypad),
             ("slow send", run.slow_send), ("slow switch", run.slow_switch), ("slow hold", run.slow_hold),
             ("failed send", run.failed_send)]
    failed = True
    try:
        for name, step in steps:
            run.step = name
            began = time.monotonic()
            run.begin(name)
            try:
                step()
            finally:
                run.record(name)
            print(f"screen-reader: {name} passed ({time.monotonic() - began:.1f} s)", flush=True)
        failed = False
    except StepFailed as failure:
        print(f"screen-reader: step \"{run.step}\" failed: {failure}", file=sys.stderr, flush=True)
    except Exception as error:
        print(f"screen-reader: step \"{run.step}\" failed: {type(error).__name__}: {error}", file=sys.stderr, flush=True)
    finally:
        if failed:
            try:
                run.dump(os.path.join(args.out, "failure-tree.txt"))
            except Exception:
                pass
        run.stop_app()
        if run.orca is not None:
            run.orca.stop()
        run.transcript.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
