#!/usr/bin/python3
"""What the readers that sessions use make of autostart entries.

Run with the system's python3 (it has python3-gi):

  readers.py glib ENTRY...
      GLib, as GNOME's session starts an entry: the key file, the field codes
      expanded with no files (as at login), then the shell-style split. One line
      per entry: FILE, STARTS, then the arguments (or "!" and why Exec gives
      none). STARTS (1 or 0) is what GDesktopAppInfo decides for
      $XDG_CURRENT_DESKTOP (Type, Hidden, OnlyShowIn, NotShowIn, TryExec, the
      program of Exec) and gnome-session's X-GNOME-Autostart-enabled.
  readers.py glib-launch ENTRY...
      Starts each entry as GNOME's session does (GDesktopAppInfo, no files): one
      line per entry: FILE, 1 when it was started, else 0 and why. This one runs
      the entries' programs.
  readers.py generator
      systemd's autostart generator on the autostart directories of the
      environment's XDG_CONFIG_HOME and XDG_CONFIG_DIRS: one line per entry it
      makes a unit for: NAME, STARTS (its start condition holds for
      $XDG_CURRENT_DESKTOP), then the arguments of the unit's ExecStart.
  readers.py dex DESKTOP
      dex -a -d -v -e DESKTOP (an empty DESKTOP: no -e) on the same directories:
      one line per entry it would start: NAME, then the arguments as dex splits
      the Exec it would run (or "!" and why). A last line "!failed" and the
      reason when dex itself failed.

Fields are separated by tabs; a backslash, tab or newline in a field is written
\\\\, \\t, \\n. Only glib-launch starts programs.
"""
import glob
import importlib.machinery
import importlib.util
import os
import re
import shlex
import subprocess
import sys
import tempfile

GENERATOR = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator"
CONDITION = "/lib/systemd/systemd-xdg-autostart-condition"
DEX = "/usr/bin/dex"
GROUP = "Desktop Entry"


def glib_expand(exec_line, name, icon, filename):
    """GDesktopAppInfo's field-code expansion with no files: %f %F %u %U %d %D
    %n %N give nothing, %i %c %k give shell-quoted values, %% a percent sign,
    any other code nothing."""
    from gi.repository import GLib
    out = []
    index = 0
    while index < len(exec_line):
        character = exec_line[index]
        if character == "%" and index + 1 < len(exec_line):
            code = exec_line[index + 1]
            if code == "%":
                out.append("%")
            elif code == "i" and icon:
                out.append("--icon " + GLib.shell_quote(icon))
            elif code == "c" and name:
                out.append(GLib.shell_quote(name))
            elif code == "k" and filename:
                out.append(GLib.shell_quote(filename))
            index += 2
        else:
            out.append(character)
            index += 1
    return "".join(out)


def glib_keys(keyfile):
    """The values the session rules read, as GLib's key file gives them."""
    keys = {}
    for key in ("Type", "Exec", "TryExec", "X-GNOME-Autostart-Phase", "Name"):
        try:
            keys[key] = keyfile.get_string(GROUP, key)
        except Exception:
            pass
    for key in ("Hidden", "NoDisplay", "X-GNOME-Autostart-enabled"):
        try:
            keys[key] = keyfile.get_boolean(GROUP, key)
        except Exception as error:
            if keyfile.has_key(GROUP, key) if hasattr(keyfile, "has_key") else True:
                try:
                    keyfile.get_value(GROUP, key)
                    keys[key] = "invalid"
                except Exception:
                    pass
    for key in ("OnlyShowIn", "NotShowIn"):
        try:
            keys[key] = list(keyfile.get_string_list(GROUP, key))
        except Exception:
            pass
    return keys


def glib(paths):
    from gi.repository import GLib, Gio
    results = []
    for path in paths:
        result = {"file": path}
        keyfile = GLib.KeyFile()
        try:
            keyfile.load_from_file(path, GLib.KeyFileFlags.NONE)
        except Exception as error:
            result["error"] = "key file: " + str(error)
            results.append(result)
            continue
        result["keys"] = glib_keys(keyfile)
        try:
            exec_line = keyfile.get_string(GROUP, "Exec")
            expanded = glib_expand(exec_line, result["keys"].get("Name"), None, path)
            ok, argv = GLib.shell_parse_argv(expanded)
            result["argv"] = list(argv)
        except Exception as error:
            result["error"] = "Exec: " + str(error)
        try:
            info = Gio.DesktopAppInfo.new_from_keyfile(keyfile)
        except TypeError:
            info = None
        starts = info is not None and not info.get_is_hidden() and info.get_show_in(None)
        if starts and result["keys"].get("X-GNOME-Autostart-enabled") is False:
            starts = False
        result["starts"] = bool(starts)
        results.append(result)
    return results


def glib_launch(paths):
    from gi.repository import Gio
    results = []
    for path in paths:
        result = {"file": path, "starts": False}
        try:
            info = Gio.DesktopAppInfo.new_from_filename(path)
            result["starts"] = bool(info.launch_uris([], None))
        except Exception as error:
            result["error"] = str(error)
        results.append(result)
    return results


def unit_exec_start(text):
    """The ExecStart= of a generated unit, split as systemd splits it, with its
    %% specifiers turned back into percent signs."""
    for line in text.splitlines():
        if line.startswith("ExecStart="):
            command = line[len("ExecStart="):]
            while command[:1] in ("-", "@", ":", "+", "!"):
                command = command[1:]
            return [word.replace("%%", "%") for word in systemd_split(command)]
    return None


def systemd_split(command):
    """systemd's extract_first_word with EXTRACT_UNQUOTE|EXTRACT_CUNESCAPE, as a
    unit's command line is read: double or single quotes, C escapes; an escape C
    does not know (such as \\$ or \\`, which the generator writes) is kept whole,
    backslash and all, after systemd's "Ignoring unknown escape sequences"."""
    words = []
    index = 0
    length = len(command)
    escapes = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'",
               "s": " ", "a": "\a", "b": "\b", "f": "\f", "v": "\v"}
    while index < length:
        while index < length and command[index] in " \t\n":
            index += 1
        if index >= length:
            break
        word = []
        quote = None
        while index < length:
            character = command[index]
            if quote is None and character in " \t\n":
                break
            if character == "\\" and index + 1 < length:
                following = command[index + 1]
                word.append(escapes.get(following, "\\" + following))
                index += 2
                continue
            if quote is None and character in "\"'":
                quote = character
            elif character == quote:
                quote = None
            else:
                word.append(character)
            index += 1
        words.append("".join(word))
    return words


def unit_condition(text):
    for line in text.splitlines():
        if line.startswith("ExecCondition=") and "systemd-xdg-autostart-condition" in line:
            words = systemd_split(line[len("ExecCondition="):])
            return words[1:3]
    return None


def generator():
    output = tempfile.mkdtemp(prefix="generator-")
    subprocess.run([GENERATOR, output, output, output], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = []
    for unit in sorted(glob.glob(os.path.join(output, "app-*@autostart.service"))):
        with open(unit, encoding="utf-8") as stream:
            text = stream.read()
        source = re.search(r"^SourcePath=(.*)$", text, re.M).group(1)
        result = {"name": os.path.basename(source), "file": source,
                  "argv": unit_exec_start(text), "condition": True}
        condition = unit_condition(text)
        if condition is not None:
            result["only_show_in"] = condition[0]
            result["not_show_in"] = condition[1]
            result["condition"] = subprocess.run(
                [CONDITION] + condition, check=False).returncode == 0
        results.append(result)
    subprocess.run(["rm", "-rf", output], check=False)
    return results


def load_dex():
    loader = importlib.machinery.SourceFileLoader("dex_reader", DEX)
    spec = importlib.util.spec_from_loader("dex_reader", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def dex(desktop):
    command = [DEX, "-a", "-d", "-v"]
    if desktop:
        command += ["-e", desktop]
    run = subprocess.run(command, check=False, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    module = load_dex()
    results = []
    # An entry whose Exec dex cannot split: "Execution faild: FILE" and the reason.
    errors = run.stderr.splitlines()
    for index, text in enumerate(errors):
        if text.startswith("Execution faild: "):
            path = text[len("Execution faild: "):]
            reason = errors[index + 1] if index + 1 < len(errors) else ""
            results.append({"name": os.path.basename(path), "file": path, "error": reason})
    for line in run.stdout.splitlines():
        if line.startswith("Autostart file: "):
            path = line[len("Autostart file: "):]
            result = {"name": os.path.basename(path), "file": path}
            try:
                application = module.Application(path)
                result["argv"] = module.Application._build_cmd(
                    application.Exec, needs_terminal=False)
            except Exception as error:
                result["error"] = str(error)
            results.append(result)
    if run.returncode != 0:
        lines = run.stderr.strip().splitlines()
        results.append({"name": "", "error": lines[-1] if lines else "exit status %d" % run.returncode})
    return results


def field(text):
    return str(text).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def line(*fields):
    print("\t".join(field(item) for item in fields))


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "glib":
        results = glib(sys.argv[2:])
    elif len(sys.argv) >= 2 and sys.argv[1] == "glib-launch":
        results = glib_launch(sys.argv[2:])
    elif len(sys.argv) == 2 and sys.argv[1] == "generator":
        results = generator()
    elif len(sys.argv) == 3 and sys.argv[1] == "dex":
        results = dex(sys.argv[2])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for result in results:
        if "argv" in result and result["argv"] is not None:
            rest = result["argv"]
        elif "error" in result:
            rest = ["!", result["error"]]
        else:
            rest = []
        if sys.argv[1] in ("glib", "glib-launch"):
            line(result["file"], int(result.get("starts", False)), *rest)
        elif sys.argv[1] == "generator":
            line(result["name"], int(result["condition"]), *rest)
        elif result["name"]:
            line(result["name"], *rest)
        else:
            line("!failed", result["error"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
