#!/usr/bin/env python3
"""Checks that every relative link of the Markdown files in a source tree resolves.

    tests/docs/check_links.py SOURCE_DIR

A link [text](target), ![alt](target) or [label]: target that names no scheme
(http:, mailto:, ...) must name a file or folder of the tree, relative to the
file it is in; its #anchor, when it points into a Markdown file, must be one
of that file's headings as the rendered page names them (lower case,
punctuation dropped, spaces as hyphens, -1, -2 for repeated headings) or an
<a id> / <a name> in it. Code blocks and code spans are not read. Folders
whose names start with "build" or ".", and out/, are skipped.

Prints one line per broken link (FILE:LINE: what is wrong, and what to do)
and exits 1 when there is any, else prints how many links it checked and
exits 0.
"""
import os
import re
import sys

SKIPPED_FOLDERS = ("out",)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)"
                         r"(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
EXPLICIT_ANCHOR = re.compile(r"<a\s+(?:[^>]*\s)?(?:id|name)\s*=\s*[\"']([^\"']+)[\"']", re.I)
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")


def markdown_files(root):
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(d for d in subfolders
                               if not d.startswith((".", "build")) and d not in SKIPPED_FOLDERS)
        for name in sorted(files):
            if name.endswith(".md"):
                yield os.path.join(folder, name)


def prose_lines(text):
    """(line number, line) of every line outside code blocks, code spans blanked."""
    fence = None
    previous_blank = True
    in_indented_code = False
    for number, line in enumerate(text.split("\n"), 1):
        match = FENCE.match(line)
        if fence:
            if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence):
                fence = None
            previous_blank = False
            continue
        if match:
            fence = match.group(1)
            continue
        blank = not line.strip()
        indented = line.startswith("    ") or line.startswith("\t")
        if in_indented_code and (blank or indented):
            continue
        in_indented_code = indented and previous_blank and not blank
        previous_blank = blank
        if in_indented_code:
            continue
        yield number, CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)


def heading_text(raw):
    """The heading's text as rendered: code spans kept as their text, links as their text."""
    text = re.sub(r"(`+)(.+?)\1", lambda m: m.group(2), raw)
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    return re.sub(r"<[^>]+>", "", text)


def slug(text):
    text = heading_text(text).strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(path, cache):
    if path not in cache:
        with open(path, encoding="utf-8") as file:
            text = file.read()
        names = set()
        seen = {}
        fence = None
        for line in text.split("\n"):
            match = FENCE.match(line)
            if fence:
                if match and match.group(1)[0] == fence[0] and len(match.group(1)) >= len(fence):
                    fence = None
                continue
            if match:
                fence = match.group(1)
                continue
            heading = HEADING.match(line)
            if heading:
                base = slug(heading.group(2))
                count = seen.get(base, 0)
                seen[base] = count + 1
                names.add(base if count == 0 else f"{base}-{count}")
            names.update(EXPLICIT_ANCHOR.findall(line))
        cache[path] = names
    return cache[path]


def link_targets(line):
    for match in INLINE_LINK.finditer(line):
        yield match.group(1)
    match = REFERENCE_DEFINITION.match(line)
    if match:
        yield match.group(1)


def check_file(root, path, cache):
    """(problems, links checked) of one Markdown file."""
    problems = []
    checked = 0
    with open(path, encoding="utf-8") as file:
        text = file.read()
    shown = os.path.relpath(path, root)
    for number, line in prose_lines(text):
        for target in link_targets(line):
            target = target.strip("<>")
            if not target or SCHEME.match(target):
                continue
            checked += 1
            file_part, _, anchor = target.partition("#")
            resolved = path if not file_part else os.path.normpath(
                os.path.join(os.path.dirname(path), file_part))
            where = f"{shown}:{number}: link '{target}'"
            if not os.path.exists(resolved):
                problems.append(f"{where}: {os.path.relpath(resolved, root)} does not exist "
                                "(correct the path, relative to this file, or add the file)")
                continue
            if os.path.relpath(resolved, root).startswith(".."):
                problems.append(f"{where}: leaves the source tree (link to a file of the tree)")
                continue
            if anchor and resolved.endswith(".md") and os.path.isfile(resolved):
                if anchor not in anchors(resolved, cache):
                    problems.append(f"{where}: {os.path.relpath(resolved, root)} has no heading "
                                    f"whose anchor is '#{anchor}' (correct the anchor to one of "
                                    "its headings, in lower case with hyphens)")
    return problems, checked


def check_tree(root):
    """(problems, links checked) of every Markdown file under root."""
    root = os.path.abspath(root)
    cache = {}
    problems = []
    checked = 0
    for path in markdown_files(root):
        found, count = check_file(root, path, cache)
        problems += found
        checked += count
    return problems, checked


def main(argv):
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print("usage: check_links.py SOURCE_DIR (the folder whose Markdown files to check)",
              file=sys.stderr)
        return 2
    problems, checked = check_tree(argv[1])
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} of {checked} relative links do not resolve", file=sys.stderr)
        return 1
    print(f"{checked} relative links resolve")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
