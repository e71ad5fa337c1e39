#!/usr/bin/python3
"""A plain Qt window (testing/qt-accessibility-probe) under Orca, worked with the
keyboard alone, to tell Qt's and Orca's limits from the app's own choices.

It prints and writes to transcript.txt what Orca said at each step: flat
review of a page shown from the start and of one shown later, a widget with
the alert role and one with the notification role coming on screen, a
focused button renamed, a checkable button and a check box pressed, and a
drop-down (named by its label, and by an accessible name) moved and asked
about with Where Am I. It fails only when Orca never reads the window.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from screen_reader import Orca  # noqa: E402


class Probe:
    def __init__(self, args):
        self.args = args
        self.orca = Orca(args.out, args.profile)
        self.heard = []
        self.transcript = open(os.path.join(args.out, "transcript.txt"), "w", encoding="utf-8")

    def listen(self):
        self.heard.extend(self.orca.take())

    def hear(self, pattern, seconds):
        """Whether Orca says something containing `pattern` within `seconds`."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.listen()
            if any(pattern in line for line in self.heard):
                return True
            time.sleep(0.1)
        return False

    def key(self, key):
        subprocess.run(["xdotool", "key", "--delay", "120", key], check=True, timeout=10)

    def quiet(self, seconds=8):
        """Waits until Orca has said what a key did: quiet for a moment after
        more than the key's echo, or `seconds` at most."""
        end = time.monotonic() + seconds
        count, changed = len(self.heard), time.monotonic()
        while time.monotonic() < end:
            self.listen()
            if len(self.heard) != count:
                count, changed = len(self.heard), time.monotonic()
            if len(self.heard) > 1 and time.monotonic() - changed > 2:
                return
            time.sleep(0.1)

    def step(self, name, key, expected=None, seconds=8):
        self.heard = []
        self.key(key)
        said = self.hear(expected, seconds) if expected else (self.quiet(seconds) or True)
        self.transcript.write(f"== {name}\n" + "".join(f"  {line}\n" for line in self.heard))
        self.transcript.flush()
        print(f"probe: {name}: {' | '.join(self.heard)}", flush=True)
        return said

    def run(self):
        if not self.hear("Screen reader on.", 30):
            raise SystemExit("probe: Orca did not start")
        env = dict(os.environ, QT_QPA_PLATFORM="xcb")
        env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", None)
        with open(os.path.join(self.args.out, "probe.log"), "wb") as output:
            probe = subprocess.Popen([self.args.probe], env=env, stdin=subprocess.DEVNULL, stdout=output,
                                     stderr=subprocess.STDOUT)
        try:
            if not self.hear("Show the second page", 30):
                window = subprocess.run(["xdotool", "search", "--sync", "--name", "^Probe$"], capture_output=True,
                                        text=True, timeout=30).stdout.split()
                subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], check=True, timeout=10)
                if not self.hear("Show the second page", 15):
                    raise SystemExit(f"probe: the window's button was never spoken; Orca said {self.heard[-8:]}")
            # Flat review's current line is keypad 8 with Num Lock off (KP_Up) on Orca's desktop layout.
            first = self.step("flat review, the page shown from the start", "KP_Up", "First page text")
            self.step("the second page shown, its button focused", "space", "Back")
            second = self.step("flat review, the page shown later", "KP_Up", "Second page text")
            print(f"probe: flat review reads the first page: {first}; the page shown later: {second}")
            self.step("back to the first page", "space", "Show the second page")
            for name, key in [("Tab to \"Show an alert\"", "Tab"), ("the alert shown", "space"),
                              ("Tab to \"Show a notification\"", "Tab"), ("the notification shown", "space"),
                              ("Tab to \"Rename me\"", "Tab"), ("the focused button renamed \"Renamed\"", "space"),
                              ("Tab to the checkable button \"Hold messages\"", "Tab"),
                              ("the checkable button pressed", "space"), ("pressed again", "space"),
                              ("Tab to the check box \"Keep running\"", "Tab"), ("the check box pressed", "space"),
                              ("Tab to the drop-down labelled \"Session host\"", "Tab"),
                              ("Down: its value now \"Terminal (tmux)\"", "Down"),
                              ("Where Am I (keypad Enter) on it", "KP_Enter"),
                              ("Tab to the drop-down with the accessible name \"Voice\"", "Tab"),
                              ("Down: its value now \"Ariel\"", "Down"),
                              ("Where Am I (keypad Enter) on it", "KP_Enter")]:
                self.step(name, key)
            return 0 if first else 1
        finally:
            probe.terminate()
            probe.wait(10)
            self.orca.stop()
            self.transcript.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--profile", required=True)
    args = parser.parse_args()
    return Probe(args).run()


if __name__ == "__main__":
    sys.exit(main())
