#!/usr/bin/env python3
"""The popup as a screen reader sees it over AT-SPI.

Runs wexlo-bar without a tray (the popup is its window) on a private Xvfb display, with its own
session bus and accessibility bus, walks the accessibility tree with gdbus and checks the names,
roles and descriptions the popup exposes, and that nothing hidden is in the tree. Meant to run
under dbus-run-session. Usage: popup_atspi_tree.py WEXLO_BAR [DUMP_FILE]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import time


def gdbus(*args, address=None, timeout=10):
    command = ["gdbus", "call"] + (["--address", address] if address else ["--session"]) + list(args)
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout).stdout.strip()


class Tree:
    def __init__(self, address):
        self.address = address

    def call(self, dest, path, method, *args):
        return gdbus("--dest", dest, "--object-path", path, "--method", method, *args, address=self.address)

    def children(self, dest, path):
        out = self.call(dest, path, "org.a11y.atspi.Accessible.GetChildren")
        return re.findall(r"\('([^']+)', (?:objectpath )?'([^']+)'\)", out)

    def text_property(self, dest, path, name):
        out = self.call(dest, path, "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible", name)
        match = re.match(r"""\(<(['"])(.*)\1>,\)$""", out, re.S)
        return match.group(2).replace('\\"', '"').replace("\\'", "'") if match else ""

    def role(self, dest, path):
        out = self.call(dest, path, "org.a11y.atspi.Accessible.GetRoleName")
        match = re.match(r"\('(.*)',\)$", out)
        return match.group(1) if match else out

    def walk(self, dest, path, depth, rows):
        rows.append({"depth": depth, "role": self.role(dest, path), "name": self.text_property(dest, path, "Name"),
                     "description": self.text_property(dest, path, "Description")})
        for child_dest, child_path in self.children(dest, path):
            self.walk(child_dest, child_path, depth + 1, rows)

    def dump(self):
        rows = []
        for dest, path in self.children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"):
            self.walk(dest, path, 0, rows)
        return rows


def free_display():
    for n in range(120, 220):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}") and not os.path.exists(f"/tmp/.X{n}-lock"):
            return f":{n}"
    raise SystemExit("no free X display number")


SCENE = {
    "clocking": "realtime",
    "driver": {"installed": True, "visible": False, "sampleRate": 48000, "bufferFrames": 480},
    "devices": [
        {"uid": "desk-mic", "name": "Desk Mic", "inputChannels": 1, "sampleRate": 48000},
        {"uid": "phones", "name": "Headphones", "outputChannels": 2, "sampleRate": 48000, "sink": {"type": "memory"}},
    ],
    "defaultInput": "desk-mic",
    "defaultOutput": "phones",
}

SEND_HELP = ("Set the meeting app's microphone to \"Wexlo Mic\". Audio always flows; the toggle only turns noise "
             "cancellation on or off.")
RECV_HELP = ("Set the meeting app's output (speaker) to \"Wexlo Speaker\". Audio always flows; the toggle only turns "
             "noise cancellation on or off.")

# (role, name, description) that must be in the tree.
EXPECTED = [
    ("label", "Wexlo", ""),
    ("check box", "Remove my noise", ""),
    ("combo box", "Input", "System Default (Desk Mic)"),
    ("push button", "Refresh device list (Send)", "Refresh device list"),
    ("label", SEND_HELP, ""),
    ("check box", "Remove others' noise", ""),
    ("combo box", "Output", "System Default (Headphones)"),
    ("push button", "Refresh device list (Receive)", "Refresh device list"),
    ("label", "Wexlo Speaker: playback IO stopped", ""),
    ("push button", "Reconnect Wexlo Devices", ""),
    ("label", RECV_HELP, ""),
    ("push button", "Diagnostics", "collapsed"),
]
# Shown only in other states: hidden, they must not be in the tree.
ABSENT = ["Retry", "Resume Auto-Recovery", "Reconnecting…", "Install Driver", "Reinstall", "Uninstall"]


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    executable = sys.argv[1]
    dump_file = sys.argv[2] if len(sys.argv) > 2 else None
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        raise SystemExit("run under dbus-run-session")
    with tempfile.TemporaryDirectory(prefix="wexlo-atspi-") as root:
        os.chmod(root, 0o700)
        display = free_display()
        processes = []
        try:
            processes.append(subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            processes.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            address = ""
            for _ in range(100):
                out = gdbus("--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus", "--method",
                            "org.a11y.Bus.GetAddress")
                match = re.match(r"\('(.+)',\)$", out)
                if match and os.path.exists(f"/tmp/.X11-unix/X{display[1:]}"):
                    address = match.group(1)
                    break
                time.sleep(0.1)
            if not address:
                raise SystemExit("the accessibility bus or Xvfb did not start")
            scene = os.path.join(root, "scene.json")
            with open(scene, "w") as f:
                json.dump(SCENE, f)
            environment = {
                "PATH": "/usr/bin:/bin", "DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS":
                os.environ["DBUS_SESSION_BUS_ADDRESS"], "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                "WEXLO_AUDIO_BACKEND": "simulated", "WEXLO_SIMULATED_SCENE": scene,
                "WEXLO_SIMULATED_PLUGIN_DIR": os.path.join(root, "HAL"), "XDG_CONFIG_HOME": os.path.join(root, "config"),
                "XDG_RUNTIME_DIR": root, "WEXLO_LOG_TO_STDERR": "1",
            }
            log = open(os.path.join(root, "app.txt"), "w")
            processes.append(subprocess.Popen([executable], env=environment, stdout=log, stderr=log))
            tree = Tree(address)
            rows = []
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                rows = tree.dump()
                if any(r["name"] == "Diagnostics" for r in rows):
                    break
                time.sleep(0.5)
            if dump_file:
                os.makedirs(os.path.dirname(os.path.abspath(dump_file)), exist_ok=True)
                with open(dump_file, "w") as f:
                    for r in rows:
                        f.write("  " * r["depth"] + f"{r['role']} | {r['name']} | {r['description']}\n")
            failures = []
            present = {(r["role"], r["name"], r["description"]) for r in rows}
            for want in EXPECTED:
                if want not in present:
                    failures.append(f"missing {want}")
            for name in ABSENT:
                if any(r["name"] == name for r in rows):
                    failures.append(f"hidden but in the tree: {name}")
            for r in rows:
                if r["role"] in ("push button", "check box", "combo box") and not r["name"]:
                    failures.append(f"unnamed {r['role']}")
                if r["role"] == "indicator":
                    failures.append("a busy indicator is in the tree while nothing is busy")
                if r["role"] == "menu item":
                    failures.append(f"a list row is in the tree while no list is open: {r['name']}")
            frames = [r["name"] for r in rows if r["depth"] == 1]
            if frames != ["Wexlo"]:
                failures.append(f"windows in the tree: {frames}, expected only the popup's while no list is open")
            # The Input list opened by a click: its window joins the tree, named after the picker,
            # with a menu item per device.
            x_env = {"DISPLAY": display, "PATH": "/usr/bin:/bin"}
            geometry = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Wexlo$", "getwindowgeometry",
                                       "--shell"], env=x_env, capture_output=True, text=True, timeout=10).stdout
            g = dict(line.split("=", 1) for line in geometry.splitlines() if "=" in line)
            list_rows = []
            if "X" in g:
                subprocess.run(["xdotool", "mousemove", str(int(g["X"]) + 180), str(int(g["Y"]) + 89), "click", "1"],
                               env=x_env, timeout=10)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and not list_rows:
                    opened = tree.dump()
                    for i, r in enumerate(opened):
                        if r["depth"] == 1 and r["role"] == "frame" and r["name"] == "Input":
                            for below in opened[i + 1:]:
                                if below["depth"] <= 1:
                                    break
                                list_rows.append(below)
                    time.sleep(0.5)
            if dump_file and list_rows:
                with open(dump_file, "a") as f:
                    f.write("-- the Input list open:\n  frame | Input | Input\n")
                    for r in list_rows:
                        f.write("  " * r["depth"] + f"{r['role']} | {r['name']} | {r['description']}\n")
            items = {r["name"] for r in list_rows if r["role"] == "menu item"}
            for name in ("System Default (Desk Mic)", "Desk Mic"):
                if name not in items:
                    failures.append(f"the open list's row {name!r} is not in the tree")
            if failures:
                print("\n".join(failures))
                for r in rows:
                    print("  " * r["depth"] + f"{r['role']} | {r['name']} | {r['description']}")
                with open(os.path.join(root, "app.txt")) as f:
                    print(f.read())
                return 1
            print(f"{len(rows)} accessible nodes, all expected names and roles present")
            return 0
        finally:
            for process in reversed(processes):
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()


if __name__ == "__main__":
    sys.exit(main())
