#!/usr/bin/python3
"""Drives the real app against the demo backend as a screen-reader user would.

Controls are found through the accessibility bus by role and accessible name
and worked through their actions and text interfaces: no coordinates, no
injected keys or clicks. A screenshot of the display follows every step.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

import pyatspi

# The demo's contexts and how their rows tell their health.
CONTEXTS = {"talvo": "Live", "docs": "Busy", "infra": "Stuck", "research": "out of usage until"}
SETTINGS_TABS = ["General", "Runtime", "Usage", "Account"]


class StepFailed(Exception):
    pass


class Run:
    def __init__(self, args):
        self.args = args
        self.deadline = time.monotonic() + args.budget
        self.step = "start"
        self.shots = 0
        self.app = None
        self.root = None

    # MARK: Waiting

    def wait(self, what, probe, seconds):
        """Polls `probe` until it gives a value, within `seconds` and the run's budget."""
        end = min(time.monotonic() + seconds, self.deadline)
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
                raise StepFailed(f"{what}: not seen within {seconds} s")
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
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
        if result.returncode != 0:
            raise StepFailed(f"the screenshot {path} failed: {result.stderr.decode(errors='replace').strip()}")

    def requests(self):
        lines = []
        with open(self.args.log, encoding="utf-8") as log:
            for line in log:
                if line.endswith("\n"):
                    lines.append(json.loads(line))
        return lines

    # MARK: Steps

    def start(self):
        env = dict(os.environ)
        env["TALVO_BACKEND_URL"] = self.args.url
        env["QT_QPA_PLATFORM"] = "xcb"
        env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        # Quitting leaves waiting work (the pairing poll, the refresh loop) unfreed.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        with open(os.path.join(self.args.out, "app.log"), "wb") as output:
            self.app = subprocess.Popen([self.args.app], env=env, stdin=subprocess.DEVNULL,
                                        stdout=output, stderr=subprocess.STDOUT)
        with open(self.args.pid_file, "w", encoding="utf-8") as pid:
            pid.write(f"{self.app.pid}\n")
        self.root = self.wait("a window \"Talvo\"", self.window, 40)
        self.screenshot("start")

    def link(self):
        code = self.wait("the six-digit pairing code",
                         lambda: self.find("label", re.compile(r"^Pairing code \d( \d){5}$")), 30)
        self.screenshot("link-code")
        print(f"e2e: {code.name}", flush=True)

        def me_with_headers():
            return any(r["path"] == "/api/v1/auth/me" and r["auth_headers"] for r in self.requests())
        self.wait("GET api/v1/auth/me with both auth headers in the demo's log", me_with_headers, 30)
        skip = self.wait("the setup guide's \"Skip for now\"", lambda: self.find("push button", "Skip for now"), 30)
        self.act(skip, "Press")
        self.wait("the setup guide closing", lambda: self.find("push button", "Skip for now") is None, 15)
        self.screenshot("link")

    def sidebar_rows(self):
        """The sidebar's rows by context name: (item, its detail after the name)."""
        rows = {}
        for item, name in self.find_all("list item"):
            head, _, detail = (name or "").partition(", ")
            if head in CONTEXTS:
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

    def typed_turn(self):
        docs = self.sidebar_rows()["docs"][0]
        self.act(docs, "Toggle", "Press")
        self.wait("\"docs\" selected", lambda: self.sidebar_rows()["docs"][0].getState().contains(
            pyatspi.STATE_SELECTED), 15)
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
        self.wait("the reply \"Demo reply: …\" in the conversation within 10 s of sending",
                  lambda: self.find("label", reply), max(0.5, sent + 10 - time.monotonic()))
        # The stream brought it: besides the one refresh that follows a send at
        # once (the demo answers a second later), the app read no ledger page.
        pages = [r["query"] for r in self.requests()[before:] if r["method"] == "GET" and r["path"] == "/api/v1/ledger"]
        if len(pages) > 1 or any("before" in page for page in pages):
            raise StepFailed(f"the app read ledger pages {pages} while waiting for the reply, not only the stream")
        self.screenshot("typed-turn")

    @staticmethod
    def enabled(node):
        return node if node is not None and node.getState().contains(pyatspi.STATE_ENABLED) else None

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

    def quit(self):
        menu = self.find("menu item", "Talvo")
        if menu is None:
            raise StepFailed("the menu \"Talvo\" is not in the menu bar")
        quit_item = None
        for i in range(menu.childCount):
            popup = menu.getChildAtIndex(i)
            for j in range(popup.childCount):
                item = popup.getChildAtIndex(j)
                if item.getRoleName() == "menu item" and item.name == "Quit":
                    quit_item = item
        if quit_item is None:
            raise StepFailed("the menu \"Talvo\" holds no \"Quit\"")
        self.act(quit_item, "Press")
        try:
            status = self.app.wait(timeout=5)
        except subprocess.TimeoutExpired:
            raise StepFailed("the app did not end within 5 s of Quit") from None
        if status != 0:
            raise StepFailed(f"the app ended with status {status}")
        self.screenshot("quit")
        missing = [f"{r['method']} {r['path']}" for r in self.requests() if r["account"] and not r["auth_headers"]]
        if missing:
            raise StepFailed(f"account requests without both auth headers: {missing}")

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
            self.app.wait(timeout=5)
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
    parser.add_argument("--budget", type=float, default=100)
    run = Run(parser.parse_args())
    # Stopped from outside: end through the clean-up below.
    def stopped(*_):
        print(f"e2e: stopped from outside during the step \"{run.step}\"", file=sys.stderr, flush=True)
        sys.exit(143)
    signal.signal(signal.SIGTERM, stopped)
    steps = [("start", run.start), ("link", run.link), ("contexts", run.contexts),
             ("typed turn", run.typed_turn), ("settings", run.settings), ("quit", run.quit)]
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
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
