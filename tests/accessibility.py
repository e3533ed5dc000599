#!/usr/bin/python3
"""The windows as a screen reader meets them, through AT-SPI (pyatspi) on a
session bus of the test's own, under the X server the test runs in: their
roles, the names of what they show, the helper's mnemonics, and Esc and
Ctrl+W closing the helper.

Usage: accessibility.py BIN_DIR   (under xvfb-run)"""
import os
import subprocess
import sys
import tempfile
import time

if "RF_A11Y_SESSION" not in os.environ:
    # A runtime folder and a session bus of its own, where the accessibility
    # bus starts, and where the helper looks for a running one.
    with tempfile.TemporaryDirectory() as runtime:
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, RF_A11Y_SESSION="1")
        sys.exit(subprocess.call(["dbus-run-session", "--", sys.executable, *sys.argv], env=env))

import pyatspi  # noqa: E402 (only inside the session)

bindir = sys.argv[1]
failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + detail))
    if not ok:
        failures.append(what)


def poll(find, seconds=20):
    """What find() gives once it gives something, within seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            found = find()
        except Exception:  # the application is still coming onto the bus
            found = None
        if found:
            return found
        time.sleep(0.1)
    return None


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.get_process_id() == pid and app.childCount > 0:
            return app
    return None


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def start(program, *args):
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", RFDLL_PORTS="/dev/rfreader-none",
               XDG_CONFIG_HOME=os.path.join(os.environ["XDG_RUNTIME_DIR"], "config"))
    env.pop("QT_QPA_PLATFORM", None)
    process = subprocess.Popen([os.path.join(bindir, program), *args], env=env)
    app = poll(lambda: application(process.pid))
    return process, app


def ended(process, seconds=10):
    try:
        process.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        return False


def key(window_name, keys):
    # No window manager: the focus is given to the window directly.
    subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", window_name, "windowfocus", "--sync",
                    "key", "--clearmodifiers", keys], check=False, timeout=20)


# The main window: a frame; before a connect its status line is named, not
# 90 spaces; the main window is otherwise as it was.
rwrf, app = start("rwrf")
check("rwrf is on the bus", app is not None)
if app is not None:
    frame = app[0]
    check("rwrf's window is a frame", frame.getRole() == pyatspi.ROLE_FRAME, frame.getRoleName())
    labels = [n for n in walk(frame) if n.getRole() == pyatspi.ROLE_LABEL]
    names = [n.name for n in labels]
    check("the blank status line is named Status", "Status" in names, repr(names))
    check("no label is named with spaces alone", not any(n and not n.strip() for n in names), repr(names))
rwrf.terminate()
ended(rwrf)

# The helper: a frame; its port list, summary, command box and the line on
# its configuration named; its buttons with mnemonics; Esc and Ctrl+W close it.
conf = os.path.join(os.environ["XDG_RUNTIME_DIR"], "config", "rfreader", "rfdll.conf")
os.makedirs(os.path.dirname(conf), mode=0o700, exist_ok=True)
with open(conf, "w") as f:
    f.write("colour = red\n")
os.chmod(conf, 0o600)
for closing in ("Escape", "ctrl+w"):
    helper, app = start("PreInstaller.exe")
    check("the helper is on the bus", app is not None)
    if app is None:
        helper.kill()
        continue
    frame = app[0]
    if closing == "Escape":
        check("the helper's window is a frame", frame.getRole() == pyatspi.ROLE_FRAME, frame.getRoleName())
        summary = poll(lambda: [n for n in walk(frame) if n.name.startswith("Summary: There is no port")])
        check("the summary is named, with what it says", bool(summary))
        nodes = list(walk(frame))
        named = {n.name: n for n in nodes}
        ports = named.get("Ports, in the order the reader library tries them")
        check("the port list is named", ports is not None and ports.getRole() in (pyatspi.ROLE_TREE_TABLE,
                                                                               pyatspi.ROLE_TABLE,
                                                                               pyatspi.ROLE_TREE))
        check("the command box is named", "Commands to run in a terminal" in named)
        configuration = [n for n in nodes if n.name.startswith("Configuration: " + conf + " line 1 is left out")]
        check("the line on the configuration is named, with what it says",
              bool(configuration) and configuration[0].getRole() == pyatspi.ROLE_LABEL, repr(sorted(named)))
        keys = {}
        for n in nodes:
            enabled = n.getState().contains(pyatspi.STATE_ENABLED)
            if n.getRole() in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX) and enabled:
                try:
                    action = n.queryAction()
                    keys[n.name] = action.getKeyBinding(0) if action.nActions else ""
                except NotImplementedError:
                    keys[n.name] = ""
        without = [name for name, binding in keys.items() if "Alt" not in binding and "<" not in binding]
        check("every button has a mnemonic", len(keys) >= 5 and not without, repr(keys))
        # RFDLL_PORTS is set: it, not the file, decides which ports are tried.
        check("the two buttons say that RFDLL_PORTS decides",
              {"Use only this port (RFDLL_PORTS decides)", "Try every port (RFDLL_PORTS decides)"} <= set(named),
              repr(sorted(named)))
    key("^Reader port setup$", closing)
    check(closing + " closes the helper", ended(helper), "still running")
    if helper.poll() is None:
        helper.kill()
    else:
        check(closing + ": the helper ends with status 0", helper.returncode == 0, str(helper.returncode))

sys.exit(1 if failures else 0)
