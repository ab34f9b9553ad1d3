#!/usr/bin/env python3
"""The shell completions of pelmora-info, made from options.txt.
Usage: generate.py OPTIONS bash|zsh|fish OUTPUT"""
import sys


def read_options(path):
    options = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            name, value, completion, description = line.split(None, 3)
            options.append({"name": name, "value": None if value == "-" else value,
                            "completion": completion, "description": description.strip()})
    return options


def words(option):
    return option["completion"][len("words:"):].split(",")


def bash(options):
    def names(kind):
        return "|".join("--" + o["name"] for o in options if o["completion"] == kind)

    valued = "|".join("--" + o["name"] for o in options if o["value"] and not o["value"].startswith("="))
    lines = [
        "# pelmora-info(1) completion for bash; made from the tool's list of options.",
        "_pelmora_info()",
        "{",
        "    local cur prev words cword split",
        "    _init_completion -s || return",
        "    # The command of --on-low or --on-critical, after its PERCENT.",
        "    if [[ $cword -ge 3 && ( ${words[cword-2]} == @(%s) ) ]]; then" % names("command"),
        "        COMPREPLY=($(compgen -c -- \"$cur\"))",
        "        return",
        "    fi",
        "    case $prev in",
    ]
    for o in options:
        if o["completion"].startswith("words:"):
            # An optional value, so only after '=' (--prometheus=all).
            lines.append("        --%s) if $split; then COMPREPLY=($(compgen -W '%s' -- \"$cur\")); return; fi ;;"
                         % (o["name"], " ".join(words(o))))
    if names("file"):
        lines.append("        %s) _filedir; return ;;" % names("file"))
    if names("directory"):
        lines.append("        %s) _filedir -d; return ;;" % names("directory"))
    lines += [
        "        %s) return ;;" % valued,
        "    esac",
        "    $split && return",
        "    COMPREPLY=($(compgen -W '%s' -- \"$cur\"))"
        % " ".join("--" + o["name"] + (" -h" if o["name"] == "help" else "") for o in options),
        "} &&",
        "    complete -F _pelmora_info pelmora-info",
        "",
    ]
    return "\n".join(lines)


def zsh_escape(text):
    return text.replace("\\", "\\\\").replace("'", "'\\''").replace("[", "\\[").replace("]", "\\]").replace(":", "\\:")


def zsh(options):
    lines = ["#compdef pelmora-info", "# pelmora-info(1) completion for zsh; made from the tool's list of options.",
             "_arguments -s \\"]
    for o in options:
        description = zsh_escape(o["description"])
        flag = "(- *)'{-h,--help}'" if o["name"] == "help" else "--" + o["name"]
        if o["value"] is None:
            described = "%s[%s]" % (flag, description)
        elif o["value"].startswith("="):
            described = "--%s=-[%s]::%s:(%s)" % (o["name"], description, o["value"][1:].lower(), " ".join(words(o)))
        else:
            message = o["value"].lower()
            action = {"file": "_files", "directory": "_files -/", "command": "_command_names -e"}.get(
                o["completion"], " ")
            if o["completion"] == "command":
                described = "*--%s[%s]:percent: :command:%s" % (o["name"], description, action)
            else:
                described = "--%s[%s]:%s:%s" % (o["name"], description, zsh_escape(message), action)
        if o["name"] == "help":
            lines.append("    %s'[%s]' \\" % (flag, description))
        else:
            lines.append("    '%s' \\" % described)
    lines[-1] = lines[-1][:-2]
    return "\n".join(lines) + "\n"


def fish(options):
    lines = ["# pelmora-info(1) completion for fish; made from the tool's list of options."]
    for o in options:
        description = o["description"].replace("\\", "\\\\").replace("'", "\\'")
        line = "complete -c pelmora-info -l %s" % o["name"]
        if o["name"] == "help":
            line += " -s h"
        if o["value"] is None:
            line += " -f"
        elif o["completion"] == "file":
            line += " -r -F"
        elif o["completion"] == "directory":
            line += " -x -a '(__fish_complete_directories)'"
        elif o["completion"].startswith("words:"):
            line += " -f -a '%s'" % " ".join(words(o))
        else:
            line += " -x"
        lines.append(line + " -d '%s'" % description)
    return "\n".join(lines) + "\n"


def main():
    path, shell, output = sys.argv[1:4]
    text = {"bash": bash, "zsh": zsh, "fish": fish}[shell](read_options(path))
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
