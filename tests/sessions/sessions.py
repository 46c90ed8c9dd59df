#!/usr/bin/python3
"""Runs the real session managers on private trees and compares what they start
with what `quarvel list` says for their desktop.

  sessions.py --quarvel BUILD/bin/quarvel [--session NAME]... [--keep]

For each session (xfce, gnome, kde, lxde, lxqt) a private tree is made: HOME, the
XDG directories, a copy of /etc/xdg whose autostart directory holds only the
test's system entries, and recording programs at awkward paths. Everything of
one session runs inside its own mount, process and network namespace (unshare),
with a /tmp of its own; there the copy is bind-mounted on /etc/xdg, a recording opener on /usr/bin/xdg-open
and, for systemd --user, an empty tmpfs on /run/systemd; when the namespace's
first process ends, the kernel ends every process in it. Inside, the items are
added with `quarvel add` against a private agent, listed with `quarvel list
--json`, then the session manager is started (under Xvfb and dbus-run-session;
gnome-session with a private system bus too; systemd --user runs its own
autostart generator). The session runs until every start it should make has
been recorded (at most a minute, for a busy machine) and a little longer for
starts it should not make; then the recordings are read.

A session fails when an item that add accepted does not start with the right
arguments (or the right object opened), when a listed entry does not start, or
when an entry the session starts as the user's is not listed. Exit status 0 when
every session agrees with the listing, 1 otherwise, 2 when the sessions cannot be
run at all (no namespace, a session manager missing): never a quiet pass.
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SESSIONS = ["xfce", "gnome", "kde", "lxde", "lxqt"]
DESKTOP = {"xfce": "XFCE", "gnome": "GNOME", "kde": "KDE", "lxde": "LXDE", "lxqt": "LXQt"}
PROGRAMS = {
    "xfce": ["xfce4-session"],
    "gnome": ["gnome-session"],
    "kde": ["systemd", "systemctl", "systemd-analyze"],
    "lxde": ["lxsession", "openbox"],
    "lxqt": ["lxqt-session", "openbox"],
}
# A session runs until every start it should make has been recorded, at most
# START_BOUND_SECONDS (a busy machine starts sessions slowly), then GRACE_SECONDS
# more for the starts it should not make.
START_BOUND_SECONDS = 60.0
GRACE_SECONDS = 1.5

# Program and document names, each awkward in its own way.
AWKWARD = [
    ("plain", "plain"),
    ("space", "with space"),
    ("apostrophe", "Bob's tools"),
    ("quote", 'say "hi"'),
    ("dollar", "cost $HOME"),
    ("backtick", "back`tick"),
    ("backslash", "back\\slash"),
    ("percent", "100% sure"),
    ("percent-equals", "a%b=c"),
    ("equals", "key=value"),
    ("tilde", "backup~"),
    ("utf8", "caf\u00e9 \u65e5\u672c"),
    ("dash", "-leading"),
    ("semicolon", "semi;colon"),
    ("star", "star*glob"),
    ("hash", "hash#mark"),
    ("field-code", "code %U"),
]

# Foreign entries: (case, where, keys). Exec is added: the case's recorder.
# expect: whether the session starts it as a login item of the user ("item"),
# starts it as the desktop's own ("own"), or does not start it ("off").
FOREIGN = [
    ("f-plain", "user", {}),
    ("f-nodisplay", "user", {"NoDisplay": "true"}),
    ("f-phase", "user", {"X-GNOME-Autostart-Phase": "Applications"}),
    ("f-gnome-off", "user", {"X-GNOME-Autostart-enabled": "false"}),
    ("f-onlyshowin-empty", "user", {"OnlyShowIn": ""}),
    ("f-onlyshowin-all", "user", {"OnlyShowIn": "GNOME;KDE;XFCE;LXDE;LXQt;"}),
    ("f-onlyshowin-none", "user", {"OnlyShowIn": "Nowhere;"}),
    ("f-onlyshowin-lower", "user", {"OnlyShowIn": "gnome;kde;xfce;lxde;lxqt;"}),
    ("f-notshowin-all", "user", {"NotShowIn": "GNOME;KDE;XFCE;LXDE;LXQt;"}),
    ("f-tryexec-missing", "user", {"TryExec": "/nonexistent/program"}),
    ("f-hidden", "user", {"Hidden": "true"}),
    ("f-xfce-override", "user", {"OnlyShowIn": "Nowhere;", "X-XFCE-Autostart-Override": "true"}),
    ("s-plain", "system", {}),
    ("s-hidden-by-user", "system", {}),
    ("s-nodisplay", "system", {"NoDisplay": "true"}),
    ("at-spi-test", "user", {}),
]
# File names other than quarvel-test-CASE.desktop.
FILE_NAMES = {"at-spi-test": "at-spi-quarvel-test.desktop"}
# A system entry and a user file of the same name over it: (case, keys of the
# system file, keys of the user file; None for a user file that holds nothing but
# Hidden=true). Both run the case's recorder.
LAYERED = [
    ("s-hidden-only-by-user", {}, None),
    ("s-inherit-onlyshowin", {"OnlyShowIn": "Nowhere;"}, {}),
    ("s-inherit-tryexec", {"TryExec": "/nonexistent/program"}, {}),
]


def log(*parts):
    print(*parts, flush=True)


# ---- the tree -----------------------------------------------------------------------

RECORDER = """#!/bin/sh
for argument in "$0" "$@"; do printf '%s\\0' "$argument"; done > '{records}/{case}.'$$
"""
OPENER = """#!/bin/sh
for argument in "$@"; do printf '%s\\0' "$argument"; done > '{records}/open.'$$
"""


XFCE_SESSION = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-session" version="1.0">
  <property name="general" type="empty">
    <property name="FailsafeSessionName" type="string" value="Failsafe"/>
  </property>
  <property name="sessions" type="empty">
    <property name="Failsafe" type="empty">
      <property name="IsFailsafe" type="bool" value="true"/>
      <property name="Count" type="int" value="1"/>
      <property name="Client0_Command" type="array">
        <value type="string" value="openbox"/>
      </property>
      <property name="Client0_Priority" type="int" value="15"/>
      <property name="Client0_PerScreen" type="bool" value="false"/>
    </property>
  </property>
</channel>
"""


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text)
    os.chmod(path, mode)


def entry_text(keys):
    lines = ["[Desktop Entry]"] + ["%s=%s" % (key, value) for key, value in keys.items()]
    return "\n".join(lines) + "\n"


def build_tree(root, session):
    """Makes the private tree; answers the cases: a dict case -> description."""
    records = os.path.join(root, "records")
    os.makedirs(records)
    home = os.path.join(root, "home")
    cases = {}
    for case, name in AWKWARD:
        # Each program in a folder of its own, so that the awkward name is the
        # program's own and its folder's.
        program = os.path.join(root, "programs", case, name, name)
        write(program, RECORDER.format(records=records, case="p-" + case), 0o755)
        cases["p-" + case] = {"kind": "program", "path": program,
                              "argv": [program]}
        document = os.path.join(root, "documents", case, name + ".txt")
        write(document, "a document\n")
        cases["d-" + case] = {"kind": "document", "path": document}
    folder = os.path.join(root, "folders", "a folder's $dir")
    os.makedirs(folder)
    cases["d-folder"] = {"kind": "document", "path": folder}
    folder = os.path.join(root, "folders", "100%~")
    os.makedirs(folder)
    cases["d-folder-percent"] = {"kind": "document", "path": folder}
    # Applications with arguments and field codes.
    program = os.path.join(root, "programs", "app", "app")
    write(program, RECORDER.format(records=records, case="a-arguments"), 0o755)
    application = os.path.join(root, "share", "applications", "app-arguments.desktop")
    write(application, entry_text({
        "Type": "Application", "Name": "Arguments",
        "Exec": program + ' --flag "two words" %U'}))
    cases["a-arguments"] = {"kind": "application", "path": application,
                            "argv": [program, "--flag", "two words"]}
    program = os.path.join(root, "programs", "app quoted", "app")
    write(program, RECORDER.format(records=records, case="a-quoted"), 0o755)
    application = os.path.join(root, "share", "applications", "app-quoted.desktop")
    write(application, entry_text({
        "Type": "Application", "Name": "Quoted",
        "Exec": '"' + program + '" %f 100%%'}))
    cases["a-quoted"] = {"kind": "application", "path": application,
                         "argv": [program, "100%"]}
    # Foreign entries, user and system.
    user = os.path.join(home, ".config", "autostart")
    system = os.path.join(root, "etc-xdg", "autostart")
    for case, where, keys in FOREIGN:
        program = os.path.join(root, "programs", "foreign", case)
        write(program, RECORDER.format(records=records, case=case), 0o755)
        entry = {"Type": "Application", "Name": case, "Exec": program}
        entry.update(keys)
        directory = user if where == "user" else system
        name = FILE_NAMES.get(case, "quarvel-test-%s.desktop" % case)
        write(os.path.join(directory, name), entry_text(entry))
        cases[case] = {"kind": "foreign", "path": program, "argv": [program], "keys": keys,
                       "where": where}
    for case, system_keys, user_keys in LAYERED:
        program = os.path.join(root, "programs", "foreign", case)
        write(program, RECORDER.format(records=records, case=case), 0o755)
        name = "quarvel-test-%s.desktop" % case
        for directory, keys in ((system, system_keys), (user, user_keys)):
            entry = {"Type": "Application", "Name": case, "Exec": program}
            entry.update(keys if keys is not None else {})
            write(os.path.join(directory, name),
                  entry_text(entry if keys is not None else {"Hidden": "true"}))
        cases[case] = {"kind": "foreign", "path": program, "argv": [program],
                       "keys": user_keys, "where": "layered"}
    write(os.path.join(user, "quarvel-test-s-hidden-by-user.desktop"), entry_text({
        "Type": "Application", "Name": "switched off", "Exec": "true", "Hidden": "true"}))
    return cases


def copy_etc_xdg(root):
    target = os.path.join(root, "etc-xdg")
    os.makedirs(os.path.join(target, "autostart"), exist_ok=True)
    for name in os.listdir("/etc/xdg"):
        if name == "autostart":
            continue
        source = os.path.join("/etc/xdg", name)
        if os.path.isdir(source) and not os.path.islink(source):
            shutil.copytree(source, os.path.join(target, name), symlinks=True)
        else:
            shutil.copy2(source, os.path.join(target, name), follow_symlinks=False)


def environment(root, session, build_share):
    home = os.path.join(root, "home")
    runtime = os.path.join(root, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    os.chmod(runtime, 0o700)
    env = {
        "HOME": home,
        "USER": "root",
        "LOGNAME": "root",
        "SHELL": "/bin/sh",
        "LANG": "C.UTF-8",
        "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_CONFIG_DIRS": "/etc/xdg",
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_DATA_DIRS": ":".join([os.path.join(root, "share"), build_share,
                                   "/usr/local/share", "/usr/share"]),
        "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_RUNTIME_DIR": runtime,
        "XDG_CURRENT_DESKTOP": DESKTOP[session],
        "NO_AT_BRIDGE": "1",
    }
    return env


# ---- inside the namespace -------------------------------------------------------------

def run_quarvel(quarvel, env, arguments):
    done = subprocess.run([quarvel] + arguments, env=env, capture_output=True, timeout=30)
    return done.returncode, done.stdout.decode("utf-8", "replace"), \
        done.stderr.decode("utf-8", "replace")


def start_x(env, root):
    read, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                             "-screen", "0", "800x600x24"],
                            pass_fds=[write_end], env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(root, "xvfb.log"), "w"))
    os.close(write_end)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            break
        number += chunk
    os.close(read)
    env["DISPLAY"] = ":" + number.decode().strip()
    return xvfb


def start_session(session, root, env, session_log):
    if session == "kde":
        # KDE Plasma's systemd start-up: the user manager runs the autostart
        # generator and starts xdg-desktop-autostart.target.
        manager = subprocess.Popen(["/lib/systemd/systemd", "--user"], env=env,
                                   stdout=session_log, stderr=session_log)
        for _ in range(100):
            if os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "systemd", "private")):
                break
            time.sleep(0.05)
        subprocess.run(["systemctl", "--user", "start", "--no-block",
                        "quarvel-test-session.target"], env=env, stdout=session_log,
                       stderr=session_log, timeout=30)
        return manager
    if session == "gnome":
        bus = os.path.join(root, "system_bus_socket")
        subprocess.run(["dbus-daemon", "--session", "--fork", "--nopidfile",
                        "--address=unix:path=" + bus], env=env, check=True,
                       stdout=session_log, stderr=session_log)
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + bus
        command = ["gnome-session", "--builtin", "--session=quarvel-test"]
    elif session == "xfce":
        command = ["xfce4-session"]
    elif session == "lxde":
        command = ["lxsession", "-s", "LXDE", "-e", "LXDE"]
    else:
        command = ["lxqt-session"]
    return subprocess.Popen(["dbus-run-session", "--"] + command, env=env,
                            stdout=session_log, stderr=session_log)


def tmp_directories_of(paths):
    """The names of the directories of /tmp that hold any of paths."""
    tops = set()
    for path in paths:
        relative = os.path.relpath(os.path.realpath(path), "/tmp")
        if not relative.startswith(".."):
            tops.add(relative.split(os.sep)[0])
    return sorted(tops)


def read_records(records):
    """case -> list of argv lists; "open" -> list of argv lists."""
    found = {}
    for name in sorted(os.listdir(records)):
        case = name.rsplit(".", 1)[0]
        with open(os.path.join(records, name), "rb") as stream:
            data = stream.read()
        arguments = [part.decode("utf-8", "surrogateescape") for part in data.split(b"\0")[:-1]]
        found.setdefault(case, []).append(arguments)
    return found


def expected_starts(cases, result):
    """What the session must start: every item add accepted, every foreign entry
    listed, and the entries every session starts as the desktop's own. A list of
    (case, path): path is what the opener is given for a document, else None."""
    listed = set(result["listed"])
    expected = []
    for case, description in sorted(cases.items()):
        kind = description["kind"]
        if kind != "foreign":
            wanted = result["added"][case][0] == 0
        else:
            wanted = description["path"] in listed or case in STARTED_OWN
        if wanted:
            expected.append((case, description["path"] if kind == "document" else None))
    return expected


def wait_for_starts(records, expected, manager):
    """Polls the records until every expected start is there, the session has
    ended or the bound has passed; answers the cases still missing."""
    deadline = time.monotonic() + START_BOUND_SECONDS
    missing = list(expected)
    while missing and manager.poll() is None and time.monotonic() < deadline:
        time.sleep(0.1)
        found = read_records(records)
        opened = {opened_path(arguments) for arguments in found.get("open", [])}
        missing = [(case, path) for case, path in missing
                   if not (path in opened if path is not None else case in found)]
    return [case for case, _ in missing]


def verify_units(env, session_log):
    """systemd-analyze --user verify on every unit the generator made."""
    directory = os.path.join(env["XDG_RUNTIME_DIR"], "systemd", "generator.late")
    failures = {}
    if os.path.isdir(directory):
        for name in sorted(os.listdir(directory)):
            if not name.endswith(".service"):
                continue
            done = subprocess.run(["systemd-analyze", "--user", "verify",
                                   os.path.join(directory, name)], env=env,
                                  capture_output=True, timeout=30)
            if done.returncode != 0:
                failures[name] = done.stderr.decode("utf-8", "replace").strip()[-300:]
    return failures


def inner(arguments):
    root = arguments.root
    session = arguments.inner
    with open(os.path.join(root, "tree.json")) as stream:
        tree = json.load(stream)
    env = environment(root, session, tree["build_share"])
    # The namespace's own views: never the machine's.
    subprocess.run(["mount", "--bind", os.path.join(root, "etc-xdg"), "/etc/xdg"], check=True)
    subprocess.run(["mount", "--bind", os.path.join(root, "opener"), "/usr/bin/xdg-open"],
                   check=True)
    # A /tmp of its own: the display's lock and socket, the session manager's ICE
    # socket (named by its process id, which is small and alike in every
    # namespace) are never another session's.
    # What the test runs from may lie in /tmp itself (a checkout there): the
    # directories of /tmp that hold it stay visible, bound from the machine's /tmp.
    machine_tmp = os.path.join(root, "machine-tmp")
    os.makedirs(machine_tmp, exist_ok=True)
    subprocess.run(["mount", "--bind", "/tmp", machine_tmp], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)
    for top in tmp_directories_of([tree["quarvel"], tree["build_share"], __file__]):
        os.makedirs(os.path.join("/tmp", top), exist_ok=True)
        subprocess.run(["mount", "--bind", os.path.join(machine_tmp, top),
                        os.path.join("/tmp", top)], check=True)
    # Every session's X server is display 0 in its own namespace, and each writes
    # its compiled keymap as /var/lib/xkb/server-0.xkm: that directory is its own too.
    if os.path.isdir("/var/lib/xkb"):
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/var/lib/xkb"], check=True)
    if session == "kde":
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run/systemd"], check=True)
        os.makedirs("/run/systemd/system")
    result = {"added": {}, "listed": [], "units": {}}
    for case, description in tree["cases"].items():
        if description["kind"] == "foreign":
            continue
        status, output, error = run_quarvel(tree["quarvel"], env, ["add", description["path"]])
        result["added"][case] = [status, (output + error).strip()[-300:]]
    status, output, error = run_quarvel(tree["quarvel"], env, ["list", "--json"])
    if status != 0:
        result["list_error"] = error
    else:
        result["listed"] = [item["path"] for item in json.loads(output)]
    run_quarvel(tree["quarvel"], env, ["agent", "stop"])
    result["entries"] = {}
    autostart = os.path.join(env["XDG_CONFIG_HOME"], "autostart")
    for name in sorted(os.listdir(autostart)):
        with open(os.path.join(autostart, name), encoding="utf-8", errors="replace") as stream:
            result["entries"][name] = stream.read()

    session_log = open(os.path.join(root, "session.log"), "w")
    xvfb = start_x(env, root)
    manager = start_session(session, root, env, session_log)
    started = time.monotonic()
    result["missing"] = wait_for_starts(
        os.path.join(root, "records"), expected_starts(tree["cases"], result), manager)
    result["waited"] = time.monotonic() - started
    result["ended"] = manager.poll() is not None
    time.sleep(GRACE_SECONDS)
    if session == "kde":
        result["units"] = verify_units(env, session_log)
    result["records"] = read_records(os.path.join(root, "records"))
    for process in (manager, xvfb):
        process.send_signal(signal.SIGTERM)
    with open(os.path.join(root, "result.json"), "w") as stream:
        json.dump(result, stream)
    return 0  # the rest of the namespace ends with this process


# ---- judging --------------------------------------------------------------------------

def opened_path(arguments):
    """The path an opener was given, as a path or a file:// URL."""
    if len(arguments) != 1:
        return None
    target = arguments[0]
    if target.startswith("file://"):
        parsed = urllib.parse.urlparse(target)
        if parsed.netloc not in ("", "localhost"):
            return None
        return urllib.parse.unquote(parsed.path, errors="surrogateescape")
    return target


# Entries a session starts that are the desktop's own: started, never listed.
OWN = {"f-nodisplay", "s-nodisplay", "f-phase"}
# Those of them that every session starts.
STARTED_OWN = {"f-nodisplay", "s-nodisplay"}


def judge(session, cases, result):
    """Answers (rows, failures, figures)."""
    failures = []
    listed = set(result["listed"])
    records = result.get("records", {})
    opened = {}
    for arguments in records.get("open", []):
        path = opened_path(arguments)
        opened.setdefault(path, []).append(arguments)
    figures = {"program": [0, 0], "document": [0, 0], "application": [0, 0], "foreign": {}}
    for case, description in sorted(cases.items()):
        kind = description["kind"]
        path = description["path"]
        if kind == "document":
            starts = [[path]] if path in opened else []
            right = path in opened and all(opened_path(item) == path for item in opened[path])
            wrong = []
        else:
            starts = records.get(case, [])
            right = bool(starts) and all(item == description["argv"] for item in starts)
            wrong = [item for item in starts if item != description["argv"]]
        if kind != "foreign":
            status, message = result["added"][case]
            accepted = status == 0
            if accepted:
                figures[kind][1] += 1
                figures[kind][0] += 1 if right else 0
            if accepted and not right:
                failures.append("%s: added, but %s" % (case, "started as %r" % wrong
                                                       if wrong else "never started"))
            if accepted and path not in listed:
                failures.append("%s: added, but not listed" % case)
            if not accepted:
                log("  %s %s: refused: %s" % (session, case, message))
            continue
        is_listed = path in listed
        figures["foreign"][case] = ("started" if starts else "-") + (
            ", listed" if is_listed else "")
        if case in OWN:
            if is_listed:
                failures.append("%s: the desktop's own entry is listed" % case)
            if case in STARTED_OWN and not starts:
                failures.append("%s: the desktop's own entry never started" % case)
            continue
        if is_listed and not starts:
            failures.append("%s: listed, but the session does not start it" % case)
        if starts and not is_listed:
            failures.append("%s: started by the session, but not listed" % case)
    for name, message in result.get("units", {}).items():
        failures.append("unit %s does not load: %s" % (name, message))
    return failures, figures


def outer_session(arguments, session, tree_root):
    root = tempfile.mkdtemp(prefix="quarvel-%s-" % session, dir=tree_root)
    os.chmod(root, 0o755)
    copy_etc_xdg(root)
    cases = build_tree(root, session)
    records = os.path.join(root, "records")
    write(os.path.join(root, "opener"), OPENER.format(records=records), 0o755)
    # gnome-session's session of our own, with nothing required.
    write(os.path.join(root, "share", "gnome-session", "sessions", "quarvel-test.session"),
          "[GNOME Session]\nName=Quarvel test\nRequiredComponents=\n")
    # xfce4-session's failsafe session without the parts of XFCE that are not
    # installed: it waits for them before it reads the autostart entries.
    write(os.path.join(root, "etc-xdg", "xfce4", "xfconf", "xfce-perchannel-xml",
                       "xfce4-session.xml"), XFCE_SESSION)
    # What KDE Plasma's start-up does: a target that wants the autostart one,
    # which refuses to be started by hand.
    write(os.path.join(root, "home", ".config", "systemd", "user",
                       "quarvel-test-session.target"),
          "[Unit]\nDescription=Quarvel test session\nWants=xdg-desktop-autostart.target\n")
    # lxqt-session's window manager.
    write(os.path.join(root, "home", ".config", "lxqt", "session.conf"),
          "[General]\nwindow_manager=openbox\n")
    build_share = os.path.join(os.path.dirname(os.path.dirname(
        os.path.abspath(arguments.quarvel))), "share")
    with open(os.path.join(root, "tree.json"), "w") as stream:
        json.dump({"cases": cases, "quarvel": os.path.abspath(arguments.quarvel),
                   "build_share": build_share}, stream)
    command = ["unshare", "--mount", "--pid", "--net", "--fork", "--mount-proc",
               "--propagation", "private", sys.executable, os.path.abspath(__file__),
               "--inner", session, "--root", root, "--quarvel", arguments.quarvel]
    done = subprocess.run(command, capture_output=True, timeout=300)
    result_path = os.path.join(root, "result.json")
    if done.returncode != 0 or not os.path.exists(result_path):
        return session, None, ["the session could not be run (status %d): %s" % (
            done.returncode, done.stderr.decode("utf-8", "replace")[-1500:])], None, root
    with open(result_path) as stream:
        result = json.load(stream)
    failures, figures = judge(session, cases, result)
    return session, result, failures, figures, root


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quarvel", required=True)
    parser.add_argument("--session", action="append", choices=SESSIONS)
    parser.add_argument("--keep", action="store_true", help="keep the trees")
    parser.add_argument("--inner")
    parser.add_argument("--root")
    arguments = parser.parse_args()
    if arguments.inner:
        return inner(arguments)

    sessions = arguments.session or SESSIONS
    missing = [program for session in sessions for program in PROGRAMS[session] + [
        "Xvfb", "dbus-run-session", "unshare"] if shutil.which(program) is None
        and not os.path.exists("/lib/systemd/" + program)]
    if missing:
        log("FAIL: not installed: %s (scripts/install-deps.sh installs them)" % " ".join(
            sorted(set(missing))))
        return 2
    probe = subprocess.run(["unshare", "--mount", "--pid", "--net", "--fork", "--propagation",
                            "private", "true"], capture_output=True)
    if probe.returncode != 0:
        log("FAIL: no private mount namespace: %s" % probe.stderr.decode().strip())
        return 2
    # Not in /tmp, which each session has of its own.
    tree_root = tempfile.mkdtemp(prefix="quarvel-sessions-", dir="/var/tmp")
    os.chmod(tree_root, 0o755)
    failed = False
    rows = []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(sessions)) as pool:
            outcomes = list(pool.map(lambda name: outer_session(arguments, name, tree_root),
                                     sessions))
        for session, result, failures, figures, root in outcomes:
            if figures is not None:
                rows.append("| %-6s | %5d/%-5d | %5d/%-5d | %5d/%-5d |" % (
                    DESKTOP[session], figures["program"][0], figures["program"][1],
                    figures["document"][0], figures["document"][1],
                    figures["application"][0], figures["application"][1]))
            if result is not None:
                log("  %s: waited %.1f s for the expected starts%s%s" % (
                    session, result["waited"],
                    "; the session manager ended" if result["ended"] else "",
                    "; never: " + " ".join(result["missing"]) if result["missing"] else ""))
            for failure in failures:
                log("FAIL %s: %s" % (session, failure))
            if failures:
                failed = True
                log("  (the tree is %s; session.log there)" % root)
        log("| session | programs | documents+folders | applications |  (right/accepted)")
        for row in rows:
            log(row)
        # What each session made of the foreign entries.
        judged = [(session, figures) for session, _, _, figures, _ in outcomes
                  if figures is not None]
        log("| %-22s | %s |" % ("entry", " | ".join("%-16s" % DESKTOP[session]
                                                   for session, _ in judged)))
        for case in sorted(judged[0][1]["foreign"]) if judged else []:
            log("| %-22s | %s |" % (case, " | ".join(
                "%-16s" % figures["foreign"].get(case, "?") for _, figures in judged)))
    finally:
        if not arguments.keep and not failed:
            shutil.rmtree(tree_root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
