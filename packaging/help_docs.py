#!/usr/bin/env python3
"""Makes a program's bash completion, and the part of its man page that its
own --help leaves out (each subcommand's help), from what the program prints
for --help. Run at build time on the program just built, so the completion
and the man page always list the options the program takes.

usage: help_docs.py PROGRAM NAME DOCDIR COMPLETION_OUT MAN_INCLUDE_OUT
"""
import re
import subprocess
import sys

# An option as the help lists it, with the value it takes, if any:
# "--config FILE", "--read-period-ms MS:UINT in [...]", "--role ROLE:{a,b}=a",
# "--node TEXT=UPSWatch", "--dir FOLDER", "-h,--help".
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)(?:[ =]([A-Z][A-Z0-9_]*)(:\{([^}]*)\}|[:=]\S*)?)?")
FILE_VALUES = {"FILE", "PATH"}
FOLDER_VALUES = {"DIR", "FOLDER"}


def run_help(argv):
    result = subprocess.run(argv + ["--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            timeout=60, check=False)
    text = result.stdout.decode("utf-8", "replace")
    if result.returncode != 0:
        sys.exit(f"help_docs.py: {' '.join(argv)} --help exited with {result.returncode}; "
                 f"every program must print its help and exit 0:\n{text}")
    return text


def options(text):
    """Every option the help names: {option: (value kind, choices)} where the
    kind is None (a flag), 'file', 'folder' or 'word'."""
    found = {}
    for line in text.splitlines():
        # Only where options are listed (a line that starts with one) or
        # shown in a usage line, not every "--x" in the prose.
        stripped = line.lstrip()
        if not (stripped.startswith("-") or stripped.startswith("Usage:")
                or re.match(r"^\s*[\w-]+\s+\[?--", line)):
            continue
        for match in OPTION.finditer(line):
            name, value, _, choices = match.groups()
            kind = None
            if value:
                kind = ("file" if value in FILE_VALUES else
                        "folder" if value in FOLDER_VALUES else "word")
            # An option named in another's description is seen as a flag
            # first; its own line says what value it takes.
            previous = found.get(name)
            if previous is None or (previous[0] is None and kind is not None):
                found[name] = (kind, choices.split(",") if choices else [])
    return found


def subcommands(text):
    """The subcommands of a CLI11 help: the names under "Subcommands:"."""
    names = []
    inside = False
    for line in text.splitlines():
        if line.strip() == "Subcommands:":
            inside = True
            continue
        if inside:
            match = re.match(r"^  ([a-z][a-z0-9-]*)\s", line)
            if match:
                names.append(match.group(1))
            elif line.strip() and not line.startswith("    "):
                inside = False
    return names


def quoted(words):
    return " ".join(sorted(words))


def completion(name, top, subs):
    """The bash completion script: subcommands and options after the
    program, each subcommand's options after it, files after an option that
    takes a file, the listed choices after one that takes one of them."""
    function = "_" + re.sub(r"[^A-Za-z0-9]", "_", name)
    values = {}
    for table in [top] + [table for table in subs.values()]:
        for option, (kind, choices) in table.items():
            if kind is not None:
                values.setdefault(option, (kind, choices))
    lines = [
        f"# bash completion for {name}, made from its --help when it was built.",
        f"{function}() {{",
        "  local cur=${COMP_WORDS[COMP_CWORD]} prev=\"\" sub=\"\" i",
        "  [ \"$COMP_CWORD\" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD-1]}",
    ]
    if subs:
        lines += [
            "  for ((i = 1; i < COMP_CWORD; i++)); do",
            "    case ${COMP_WORDS[i]} in",
            f"      {'|'.join(sorted(subs))}) sub=${{COMP_WORDS[i]}}; break ;;",
            "    esac",
            "  done",
        ]
    cases = []
    for kind, action in (("file", "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))"),
                         ("folder", "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\"))"),
                         ("word", "COMPREPLY=()")):
        chosen = sorted(o for o, (k, c) in values.items() if k == kind and not c)
        if chosen:
            cases.append(f"    {'|'.join(chosen)}) {action}; return ;;")
    for option, (kind, choices) in sorted(values.items()):
        if choices:
            cases.append(f"    {option}) COMPREPLY=($(compgen -W \"{quoted(choices)}\" -- \"$cur\")); "
                         "return ;;")
    if cases:
        lines += ["  case $prev in"] + cases + ["  esac"]
    lines.append("  local words")
    if subs:
        lines.append("  case $sub in")
        for sub, table in sorted(subs.items()):
            lines.append(f"    {sub}) words=\"{quoted(table)}\" ;;")
        lines.append(f"    *) words=\"{quoted(list(top) + list(subs))}\" ;;")
        lines.append("  esac")
    else:
        lines.append(f"  words=\"{quoted(top)}\"")
    lines += [
        "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))",
        "}",
        f"complete -F {function} {name}",
        "",
    ]
    return "\n".join(lines)


def man_include(name, docdir, sub_help):
    """help2man's --include text: a section with each subcommand's help, and
    where the rest of the documentation is."""
    parts = ["[SEE ALSO]", f"The documentation in {docdir}, and README.md there."]
    if sub_help:
        parts.append("[SUBCOMMANDS]")
    for sub, text in sub_help.items():
        parts.append(f".SS \"{name} {sub}\"")
        parts.append(".nf")
        # Lines that troff would take as requests or escapes are kept as text.
        for line in text.rstrip().splitlines():
            line = line.replace("\\", "\\e")
            if line.startswith((".", "'")):
                line = "\\&" + line
            parts.append(line)
        parts.append(".fi")
    return "\n".join(parts) + "\n"


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    program, name, docdir, completion_out, man_out = sys.argv[1:]
    top_text = run_help([program])
    subs, sub_help = {}, {}
    for sub in subcommands(top_text):
        sub_help[sub] = run_help([program, sub])
        subs[sub] = options(sub_help[sub])
    with open(completion_out, "w", encoding="utf-8") as out:
        out.write(completion(name, options(top_text), subs))
    with open(man_out, "w", encoding="utf-8") as out:
        out.write(man_include(name, docdir, sub_help))


if __name__ == "__main__":
    main()
