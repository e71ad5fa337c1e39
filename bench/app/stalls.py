#!/usr/bin/python3
"""The stall bench: the real app, one outside service at a time made to hang
or crawl while the path that uses it is driven.

Run by `scripts/bench --stalls` inside the private demo profile, on an X
display with an accessibility bus. The app beats a 2 ms timer on its GUI
thread (TALVO_MAC_REPORT_GUI_BEAT) and reports the longest gap once a second,
when it ended and how much of it the thread ran and waited for a core; each
scenario prints the longest gap that ended while its service hung (the app's
own start-up before it is not the scenario's), with that split, and the last
line is the worst of them. Target: every line <= 50 ms (a frame). With
--profile, perf records the GUI thread and perf-NAME.gaps.txt lists what it
ran and where it blocked in each gap of 20 ms or more.

Controls are found through the accessibility bus as the end-to-end driver
finds them (its Run class is reused); every service made to hang is let go
again on every way out.
"""

import argparse
import bisect
import collections
import io
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "apps", "talvo-mac", "Tests", "EndToEnd"))
import pyatspi  # noqa: E402
from drive import Run, StepFailed  # noqa: E402

BEAT_PREFIX = "gui beat worst "
# With --profile, the gaps at least this long get the GUI thread's samples in them listed.
PROFILED_GAP_MS = 20
VIDEO_BYTES = 256 * 1024 * 1024
PAIRING_CODE = re.compile(r"^Pairing code \d( \d){5}$")
# The image attachment's context menu, in order.
IMAGE_MENU = ["Open in the image viewer", "Show in Files", "Copy Image"]
DEMO_HEADERS = {"X-Talvo-User-Id": "demo-user", "X-Talvo-Auth-Token": "demo-token"}


class Gap(int):
    """A gap of the beat in ms, with how much of it the GUI thread ran and waited for a core."""
    ended = None  # on the monotonic clock
    running = None
    waiting = None

    def split(self):
        if self.running is None:
            return ""
        return f"  ({self.running} running, {self.waiting} waiting for a core)"


class Frozen:
    """SIGSTOP now, SIGCONT on leaving, whatever happens in between."""

    def __init__(self, pid):
        self.pid = pid

    def __enter__(self):
        os.kill(self.pid, signal.SIGSTOP)
        return self

    def __exit__(self, *_):
        os.kill(self.pid, signal.SIGCONT)


class App(Run):
    """One run of the app with its beat report read off its standard error."""

    def __init__(self, args, name, linked=True, extra_env=None, wrap=None):
        super().__init__(argparse.Namespace(budget=args.budget, out=args.out, import_tool="import",
                                            log=args.log, pid_file=os.path.join(args.out, "app.pid")))
        self.bench = args
        self.name = name
        self.linked = linked
        self.extra_env = extra_env or {}
        self.wrap = wrap or []  # a command the app runs under, exec'ing it in place (same pid)
        self.beats = []  # (monotonic time, worst gap in ms)
        self.profile = None
        self.lock = threading.Lock()
        self.started_at = None
        self.first_paint = threading.Event()
        self.first_paint_at = None

    def start(self, wait_for_window=True):
        env = dict(os.environ)
        env.update({"TALVO_BACKEND_URL": self.bench.url, "QT_QPA_PLATFORM": "xcb",
                    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "TALVO_MAC_REPORT_GUI_BEAT": "1",
                    "TALVO_MAC_REPORT_FIRST_PAINT": "1"})
        if not self.linked:
            env.pop("TALVO_USER_ID", None)
            env.pop("TALVO_TOKEN_DIR", None)
        env.update(self.extra_env)
        log = open(os.path.join(self.bench.out, f"app-{self.name}.log"), "w", encoding="utf-8")
        self.started_at = time.monotonic()
        self.app = subprocess.Popen(self.wrap + [self.bench.app], env=env, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.PIPE, text=True, errors="replace")

        def read():
            for line in self.app.stderr:
                if line.startswith(BEAT_PREFIX):
                    # "N ms at T, R ms running, W ms waiting for a core"
                    numbers = re.findall(r"\d+(?:\.\d+)?", line[len(BEAT_PREFIX):])
                    gap = Gap(int(numbers[0]))
                    if len(numbers) >= 2:
                        gap.ended = float(numbers[1])
                    if len(numbers) >= 4:
                        gap.running, gap.waiting = int(numbers[2]), int(numbers[3])
                    with self.lock:
                        self.beats.append((time.monotonic(), gap))
                elif line == "first paint\n" and not self.first_paint.is_set():
                    self.first_paint_at = time.monotonic()
                    self.first_paint.set()
                else:
                    log.write(line)
            log.close()
        threading.Thread(target=read, daemon=True).start()
        if self.bench.profile:
            self.profile = Profile(self.app.pid, os.path.join(self.bench.out, f"perf-{self.name}"))
        if wait_for_window:
            self.root = self.wait("a window \"Talvo\"", self.window, 40)

    def worst_between(self, start, end):
        """The longest gap that ended from `start` to `end` (a line comes at most a second
        after the gap it reports, so wait for it)."""
        while time.monotonic() < end + 1.5 and self.app.poll() is None:
            time.sleep(0.1)
        with self.lock:
            # The app's clock is this one (CLOCK_MONOTONIC): a gap before `start`, the
            # app's own start-up, is not the scenario's even when its line comes after.
            gaps = [gap for _, gap in self.beats if gap.ended is not None and start <= gap.ended <= end]
        if not gaps:
            raise StepFailed("the app reported no GUI beat")
        return max(gaps)

    def hold(self, seconds):
        """Keeps the scenario going for `seconds`; gives the span."""
        start = time.monotonic()
        time.sleep(seconds)
        return start, time.monotonic()

    def menu_item(self, menu_name, item_name):
        # The menu bar may not be on the tree yet while the app starts.
        self.wait(f"the menu \"{menu_name}\"", lambda: self.find("menu item", menu_name), 15)
        return super().menu_item(menu_name, item_name)

    def select_context(self, name):
        row = self.wait(f"the sidebar row \"{name}\"", lambda: self.sidebar_rows().get(name, (None,))[0], 30)
        self.act(row, "Toggle", "Press")
        self.wait(f"\"{name}\" selected",
                  lambda: self.sidebar_rows()[name][0].getState().contains(pyatspi.STATE_SELECTED), 15)

    def bring_into_view(self, node):
        """Focuses the node, which scrolls it into the conversation's visible part."""
        component = node.queryComponent()
        component.grabFocus()
        self.wait("the attachment in view", lambda: node.getState().contains(pyatspi.STATE_FOCUSED)
                  and component.getExtents(pyatspi.DESKTOP_COORDS)[1] >= 0, 15)

    def context_menu(self, node, item_name):
        """Opens the node's context menu with a right click on it and picks `item_name`."""
        # Without a window manager the window never gets the keyboard (Shift+F10 goes nowhere);
        # the pointer reaches it. Qt gives AT-SPI the node's place on the screen.
        x, y, width, height = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        if width <= 0 or height <= 0:
            raise StepFailed("the attachment has no place on the screen")
        clicked = subprocess.run(["xdotool", "mousemove", "--sync", str(x + width // 2), str(y + height // 2),
                                  "click", "3"], capture_output=True, text=True)
        if clicked.returncode != 0:
            raise StepFailed(f"xdotool could not right-click the attachment: {clicked.stderr.strip()}")
        # The popup grabs the keyboard, but AT-SPI does not list it as showing: pick the item by keys.
        if item_name not in IMAGE_MENU:
            raise StepFailed(f"the image menu holds no \"{item_name}\"")
        keys = ["Down"] * (IMAGE_MENU.index(item_name) + 1) + ["Return"]
        time.sleep(0.5)  # the popup maps and takes the keyboard
        subprocess.run(["xdotool", "key", "--delay", "50", *keys], check=True)

    def from_image_menu(self, label, item_name):
        """Once the image `label` has loaded, presses `item_name` in its menu; the longest gap after."""
        image = self.wait(f"the image \"{label}\"", lambda: self.find("push button", label), 30)
        self.wait(f"the image \"{label}\" loaded", lambda: image.getState().contains(pyatspi.STATE_ENABLED), 60)
        # An older image may sit above the visible part; the scroll is not what is measured.
        self.bring_into_view(image)
        self.hold(1)
        start = time.monotonic()
        self.context_menu(image, item_name)
        self.hold(6)
        return self.worst_between(start, time.monotonic())

    def stop(self):
        self.stop_app()
        if self.profile:
            self.profile.stop()
            with self.lock:
                gaps = [gap for _, gap in self.beats if gap.ended is not None]
            self.profile.report(gaps, self.started_at)


class Profile:
    """perf on the app's GUI thread: a sample each millisecond it runs and one each time it leaves
    its core, with its stack, stamped on the monotonic clock that the beat's lines use. Afterwards
    the samples inside each long gap are listed, so a gap reads as running code (what), waiting for a
    core (preempted: state R) or blocked (S or D, and on what)."""

    def __init__(self, pid, path):
        self.path = path
        self.perf = subprocess.Popen(
            ["perf", "record", "-k", "CLOCK_MONOTONIC", "-t", str(pid), "-o", path + ".data",
             "-e", "sched:sched_switch", "-e", "cpu-clock", "-c", "1000000", "--call-graph", "dwarf,8192", "-m", "4096"],
            stdout=subprocess.DEVNULL, stderr=open(path + ".perf.log", "w"))

    def stop(self):
        if self.perf.poll() is None:
            self.perf.send_signal(signal.SIGINT)
        try:
            self.perf.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.perf.kill()
            self.perf.wait()

    @staticmethod
    def samples(text):
        """(time, event, state or "", frames) for each sample perf script printed."""
        found = []
        for block in text.split("\n\n"):
            lines = [line for line in block.splitlines() if line.strip()]
            if not lines:
                continue
            header = re.match(r"\s*(\d+\.\d+):\s+(?:\d+\s+)?(\S+):(.*)", lines[0])
            if not header:
                continue
            state = re.search(r"prev_state=(\S+)", header.group(3))
            frames = []
            for line in lines[1:]:
                parts = line.split(None, 1)
                if len(parts) == 2:
                    frames.append(re.sub(r"\+0x[0-9a-f]+", "", parts[1]).replace("/usr/lib/x86_64-linux-gnu/", ""))
            found.append((float(header.group(1)), header.group(2), state.group(1) if state else "", frames))
        return found

    def report(self, gaps, since):
        script = subprocess.run(["perf", "script", "-i", self.path + ".data", "-F", "time,event,trace,ip,sym,dso"],
                                capture_output=True, text=True, errors="replace")
        samples = self.samples(script.stdout)
        times = [sample[0] for sample in samples]
        with open(self.path + ".gaps.txt", "w", encoding="utf-8") as out:
            for gap in gaps:
                end, length = gap.ended, int(gap)
                if length < PROFILED_GAP_MS:
                    continue
                # The length is whole milliseconds: a little before, the thread left its core.
                start = end - (length + 1) / 1000
                inside = samples[bisect.bisect_left(times, start):bisect.bisect_right(times, end)]
                running = sum(1 for s in inside if s[1] == "cpu-clock")
                out.write(f"gap {length} ms{gap.split()} ending {end:.6f} ({end - since:.3f} s after the start): "
                          f"{running} samples running, {len(inside) - running} times off its core\n")
                stacks = collections.Counter()
                for at, event, state, frames in inside:
                    if event == "cpu-clock":
                        stacks["running  " + " <- ".join(frames[:14])] += 1
                        continue
                    # It ran again at the latest by the thread's next sample.
                    later = bisect.bisect_right(times, at)
                    back = times[later] if later < len(times) else end
                    out.write(f"  off at +{(at - start) * 1000:.1f} ms for up to {(back - at) * 1000:.1f} ms, "
                              f"state {state}: " + " <- ".join(frames[:14]) + "\n")
                for stack, count in stacks.most_common(8):
                    out.write(f"  {count:3d} x {stack}\n")
                out.write("\n")
        if not os.environ.get("TALVO_BENCH_KEEP_PERF"):
            os.remove(self.path + ".data")


def post(url, data=b"", headers=None, timeout=120):
    request = urllib.request.Request(url, data=data, headers=headers or {}, method="POST")
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.loads(answer.read() or b"{}")


def requests_since(log, offset):
    with open(log, encoding="utf-8") as lines:
        lines.seek(offset)
        return [json.loads(line) for line in lines if line.endswith("\n")]


def log_size(log):
    return os.path.getsize(log) if os.path.exists(log) else 0


def spoken_turn(url, context):
    """A voice turn as the app uploads one: the demo answers it with a spoken reply."""
    audio = io.BytesIO()
    with wave.open(audio, "wb") as clip:
        clip.setnchannels(1)
        clip.setsampwidth(2)
        clip.setframerate(16000)
        clip.writeframes(b"\x10\x00" * 16000)
    boundary = uuid.uuid4().hex
    fields = {"client_event_id": str(uuid.uuid4()).upper(), "context_at_record": context, "device_class": "mac"}
    body = b""
    for name, value in fields.items():
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}\r\n").encode()
    body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"turn.wav\"\r\n"
             "Content-Type: audio/wav\r\n\r\n").encode() + audio.getvalue() + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    headers = dict(DEMO_HEADERS)
    headers["Content-Type"] = f"multipart/form-data; boundary={boundary}"
    post(f"{url}/api/v1/events/turn", body, headers)


# MARK: Scenarios

def sound_server(args):
    """The sound server stopped while a reply plays and more are queued."""
    folder = tempfile.mkdtemp(prefix="pulse-", dir=args.out)
    socket = os.path.join(folder, "native")
    env = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=folder, XDG_RUNTIME_DIR=folder)
    env.pop("PULSE_SERVER", None)
    server = subprocess.Popen(
        ["pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--system=no", "--exit-idle-time=-1",
         "--disable-shm=yes", "--realtime=no", "--high-priority=no", "--log-target=stderr",
         "-L", f"module-native-protocol-unix auth-anonymous=1 socket={socket}",
         "-L", "module-null-sink sink_name=bench_speakers"],
        env=env, stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "server.log"), "w"))
    address = f"unix:{socket}"
    app = App(args, "sound", extra_env={"PULSE_SERVER": address})
    try:
        until = time.monotonic() + 15
        while subprocess.run(["pactl", "--server", address, "info"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL).returncode != 0:
            if time.monotonic() > until or server.poll() is not None:
                raise StepFailed("pulseaudio did not start")
            time.sleep(0.1)
        app.start()
        offset = log_size(args.log)
        for _ in range(4):
            spoken_turn(args.url, "talvo")

        def playing():
            return any(r["method"] == "POST" and r["path"] == "/api/v1/playback/lease"
                       for r in requests_since(args.log, offset))
        app.wait("a reply playing (its lease in the demo's log)", playing, 40)
        with Frozen(server.pid):
            # Claims every 5 s, the stalled reply's watchdog and the next reply's start.
            start, end = app.hold(25)
        return app.worst_between(start, end)
    finally:
        app.stop()
        server.terminate()
        server.wait()


def over_file(standin, target):
    """A command prefix that runs a program with `standin` mounted over `target`, for it alone.

    A user and mount namespace of its own lets an unprivileged user bind-mount;
    the inner namespace maps the caller's uid and gid back, because D-Bus's
    EXTERNAL authentication compares the uid the app names with the bus's view.
    Every step execs the next, so the app keeps the pid the bench started."""
    if subprocess.run(["unshare", "-r", "-m", "true"], stderr=subprocess.DEVNULL).returncode != 0:
        raise StepFailed("user namespaces are not allowed here, so the stand-in cannot be mounted")
    script = ('mount --bind "$1" "$2" && uid=$3 gid=$4 && shift 4 && '
              'exec unshare --map-user="$uid" --map-group="$gid" -- "$@"')
    return ["unshare", "-r", "-m", "sh", "-c", script, "sh", standin, target, str(os.getuid()), str(os.getgid())]


def systemctl(args):
    """A systemctl that takes 10 s to answer while the setup guide is open."""
    folder = tempfile.mkdtemp(prefix="slow-systemctl-", dir=args.out)
    standin = os.path.join(folder, "systemctl")
    with open(standin, "w", encoding="utf-8") as script:
        script.write(f"#!/bin/sh\necho \"$*\" >>{folder}/calls\nsleep 10\necho disabled\nexit 1\n")
    os.chmod(standin, 0o755)
    # The app runs /usr/bin/systemctl by its absolute path: the stand-in is mounted there, for the app alone.
    app = App(args, "systemctl", wrap=over_file(standin, "/usr/bin/systemctl"))
    try:
        app.start()
        start = time.monotonic()
        # The menu item presents the guide in the window at once.
        app.act(app.menu_item("Talvo", "Set Up Talvo…"), "Press")
        # Two refreshes of the guide at least, 5 s apart.
        app.hold(15)
        if not os.path.exists(os.path.join(folder, "calls")):
            raise StepFailed("the app never ran the stand-in systemctl")
        return app.worst_between(start, time.monotonic())
    finally:
        app.stop()


def keyring(args):
    """The keyring daemon stopped while the app links and saves the link."""
    app = App(args, "keyring", linked=False)
    try:
        app.start()
        app.wait("the pairing code", lambda: app.find("label", PAIRING_CODE), 30)
        with Frozen(args.keyring_pid):
            start, end = app.hold(15)
        return app.worst_between(start, end)
    finally:
        app.stop()


def quit_hung_keyring(args):
    """The keyring daemon stopped while a Save of the link waits on it, then Quit from the menu:
    the time from the Quit to the app's exit (target <= 1000 ms), not a GUI stall."""
    app = App(args, "quit-keyring")
    try:
        app.start()
        button = app.wait("the toolbar's \"Settings\"", lambda: app.find("push button", "Settings"), 15)
        app.act(button, "Press")
        sheet = app.wait("the settings sheet", lambda: app.find("dialog", "Settings"), 20)
        tab = app.wait("the tab \"Account\"", lambda: app.find("page tab", "Account", sheet), 10)
        app.act(tab, "Switch", "Press", "Click", "Toggle")
        token = app.wait("the field \"Token\"",
                         lambda: app.find_any(["password text", "text"], "Token", app.find("dialog", "Settings")), 10)
        token.queryEditableText().setTextContents("bench-" + uuid.uuid4().hex)
        save = app.wait("\"Save\" enabled",
                        lambda: app.enabled(app.find("push button", "Save", app.find("dialog", "Settings"))), 10)
        with Frozen(args.keyring_pid):
            app.act(save, "Press")
            # The save is on its way to the stopped keyring: the sheet stays open until it answers.
            time.sleep(1.0)
            if app.find("dialog", "Settings") is None:
                raise StepFailed("the save did not wait for the stopped keyring")
            quit_item = app.menu_item("Talvo", "Quit")
            start = time.monotonic()
            app.act(quit_item, "Press")
            try:
                app.app.wait(timeout=30)
            except subprocess.TimeoutExpired:
                raise StepFailed("the app did not end within 30 s of Quit") from None
            return round((time.monotonic() - start) * 1000)
    finally:
        app.stop()


def first_window_hung_keyring(args):
    """The keyring daemon stopped before the start: the time from the start to the window's
    first paint (target <= 1000 ms)."""
    app = App(args, "start-keyring")
    try:
        with Frozen(args.keyring_pid):
            app.start(wait_for_window=False)
            if not app.first_paint.wait(60):
                raise StepFailed("the window did not paint within 60 s")
            return round((app.first_paint_at - app.started_at) * 1000)
    finally:
        app.stop()


def quit_at_start_hung_keyring(args):
    """The keyring daemon stopped before the start, SIGTERM 1 s after it: the time from the
    SIGTERM to the app's exit (target <= 1000 ms)."""
    app = App(args, "start-quit-keyring")
    try:
        with Frozen(args.keyring_pid):
            app.start(wait_for_window=False)
            time.sleep(1.0)
            if app.app.poll() is not None:
                raise StepFailed(f"the app ended (status {app.app.returncode}) before the SIGTERM")
            start = time.monotonic()
            app.app.send_signal(signal.SIGTERM)
            try:
                app.app.wait(timeout=60)
            except subprocess.TimeoutExpired:
                raise StepFailed("the app did not end within 60 s of SIGTERM") from None
            return round((time.monotonic() - start) * 1000)
    finally:
        app.stop()


def file_manager(args):
    """A file manager on the session bus that never answers, while "Show in Files" is pressed."""
    peer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--silent-file-manager"],
                            stdout=subprocess.PIPE, text=True)
    app = App(args, "file-manager")
    try:
        if peer.stdout.readline().strip() != "ready":
            raise StepFailed("the silent file manager did not take its name")
        app.start()
        app.select_context("research")
        gap = app.from_image_menu("p95 latency by day", "Show in Files")
        called = peer.stdout.readline().strip() if select.select([peer.stdout], [], [], 0)[0] else ""
        if not called.startswith("called "):
            raise StepFailed("the app never asked the file manager")
        return gap
    finally:
        app.stop()
        peer.terminate()
        peer.wait()


def large_video(args):
    """A 256 MiB video attachment opened."""
    app = App(args, "video")
    try:
        app.start()
        app.select_context("research")
        post(f"{args.url}/demo/attach?kind=video&bytes={VIDEO_BYTES}&context=research")
        video = app.wait("the video \"Play Screen recording\"",
                         lambda: app.find("push button", "Play Screen recording"), 30)
        start = time.monotonic()
        app.act(video, "Press")
        # The download, its check and its file, and the player asked to open it.
        app.hold(20)
        return app.worst_between(start, time.monotonic())
    finally:
        app.stop()


def large_image(args):
    """"Copy Image" on a large picture."""
    picture = os.path.join(args.out, "large.png")
    width, height = 6000, 5000
    subprocess.run(["convert", "-size", f"{width}x{height}", "gradient:#3060c0-#c06030", picture], check=True)
    app = App(args, "copy-image")
    try:
        app.start()
        app.select_context("research")
        post(f"{args.url}/demo/attach?kind=image&file={picture}&width={width}&height={height}&context=research")
        return app.from_image_menu("Full-size screenshot", "Copy Image")
    finally:
        app.stop()


SCENARIOS = [
    ("sound server stopped while a reply plays, replies queued", sound_server),
    ("systemctl answering in 10 s, setup guide open", systemctl),
    ("file manager not answering, Show in Files", file_manager),
    ("256 MiB video attachment opened", large_video),
    ("Copy Image on a 6000x5000 picture", large_image),
    # Last: linking stores the demo account in the keyring for later starts.
    ("keyring stopped while the app links", keyring),
]

# Not GUI stalls: how long quitting and the first window take, each in its own line with its own target.
QUIT_SCENARIOS = [
    ("quit with a hung keyring write", quit_hung_keyring),
    ("first window with the keyring stopped", first_window_hung_keyring),
    ("quit at start-up with the keyring stopped", quit_at_start_hung_keyring),
]


def silent_file_manager():
    """Owns org.freedesktop.FileManager1 and never answers a call."""
    from gi.repository import Gio, GLib
    node = Gio.DBusNodeInfo.new_for_xml("""
      <node><interface name="org.freedesktop.FileManager1">
        <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
        <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
        <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
      </interface></node>""")
    kept = []

    def called(_connection, _sender, _path, _interface, _method, _parameters, invocation):
        kept.append(invocation)  # never answered
        print(f"called {_method}", flush=True)

    def acquired(connection, _name):
        connection.register_object("/org/freedesktop/FileManager1", node.interfaces[0], called, None, None)
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                     None, acquired, None)
    GLib.MainLoop().run()


def main():
    if sys.argv[1:] == ["--silent-file-manager"]:
        silent_file_manager()
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--keyring-pid", type=int, required=True)
    parser.add_argument("--budget", type=float, default=300)
    parser.add_argument("--only", default="")
    parser.add_argument("--profile", action="store_true",
                        help="record the GUI thread with perf and list what it did in each gap of 20 ms or more")
    args = parser.parse_args()
    if args.profile and shutil.which("perf") is None:
        print("stalls: --profile needs perf (Debian: linux-perf)", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    print("\nlongest gap of a 2 ms beat on the GUI thread while each service hangs   target <= 50 ms")
    worst = 0
    unmeasured = 0
    for title, scenario in SCENARIOS:
        if args.only and args.only not in scenario.__name__:
            continue
        try:
            gap = scenario(args)
            worst = max(worst, gap)
            split = gap.split() if isinstance(gap, Gap) else ""
            print(f"  {title:<60} {gap:6d} ms{split}", flush=True)
        except (StepFailed, subprocess.CalledProcessError, OSError) as failure:
            unmeasured += 1
            print(f"  {title:<60} not measured: {failure}", flush=True)
    if unmeasured:
        print(f"  ({unmeasured} not measured: the worst below leaves them out)")
    print(f"worst GUI stall: {worst} ms", flush=True)
    for title, scenario in QUIT_SCENARIOS:
        if args.only and args.only not in scenario.__name__:
            continue
        try:
            print(f"{title}: {scenario(args)} ms   target <= 1000 ms", flush=True)
        except (StepFailed, subprocess.CalledProcessError, OSError) as failure:
            print(f"{title}: not measured: {failure}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
