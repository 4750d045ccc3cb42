#!/usr/bin/env python3
"""The link check on small trees of its own: what it must find, and what it must let be."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_links  # noqa: E402

# A tree that every case shares: the files its links may name.
TREE = {
    "docs/part.md": "# The part (`libpart.so`)\n\n## Who may talk\n\n## Who may talk\n\n"
                    "## Other machines, over NATS\n\n<a id=\"kept-name\"></a>\n\n"
                    "```\n# not a heading\n```\n",
    "examples/server.conf": "listen: 4222\n",
}

# (what the case shows, README.md's text, the broken links the check must report)
CASES = [
    ("a file, a folder and a heading resolve",
     "[part](docs/part.md) [examples](examples/) [conf](examples/server.conf)\n"
     "[heading](docs/part.md#the-part-libpartso) [same](#top)\n\n# Top\n", []),
    ("a repeated heading is the name with -1, an <a id> names an anchor too",
     "[second](docs/part.md#who-may-talk-1) [kept](docs/part.md#kept-name)\n"
     "[punctuation](docs/part.md#other-machines-over-nats)\n", []),
    ("a missing file is reported with its line",
     "first line\n[gone](docs/gone.md)\n", ["README.md:2: link 'docs/gone.md'"]),
    ("a missing anchor is reported, in another file and in this one",
     "[a](docs/part.md#who-may-talk-2)\n[b](#nowhere)\n",
     ["README.md:1: link 'docs/part.md#who-may-talk-2'", "README.md:2: link '#nowhere'"]),
    ("a heading inside a code block is no anchor",
     "[fenced](docs/part.md#not-a-heading)\n",
     ["README.md:1: link 'docs/part.md#not-a-heading'"]),
    ("a reference definition and an image are links too",
     "![shot](docs/shot.png)\n\n[ref]: docs/missing.md\n",
     ["README.md:1: link 'docs/shot.png'", "README.md:3: link 'docs/missing.md'"]),
    ("links in code, and links with a scheme, are not checked",
     "`[a](docs/none.md)` and ``[b](none.md)``\n\n```\n[c](none.md)\n```\n\n"
     "    [d](none.md)\n\n[web](https://example.org/none) [mail](mailto:a@b)\n", []),
    ("a link out of the tree is reported",
     "[up](../outside.md)\n", ["README.md:1: link '../outside.md'"]),
]


class CheckLinksTest(unittest.TestCase):
    def test_cases(self):
        for what, readme, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as parent:
                root = os.path.join(parent, "tree")
                files = dict(TREE, **{"README.md": readme})
                for name, text in files.items():
                    path = os.path.join(root, name)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w", encoding="utf-8") as file:
                        file.write(text)
                # A file just outside the tree, so that only the rule can refuse it.
                with open(os.path.join(parent, "outside.md"), "w", encoding="utf-8") as file:
                    file.write("# Outside\n")
                problems, _ = check_links.check_tree(root)
                found = sorted(p[:p.index("': ") + 1] for p in problems)
                self.assertEqual(sorted(expected), found, "\n".join(problems))

    def test_build_folders_are_not_read(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "build", "w"))
            with open(os.path.join(root, "build", "w", "notes.md"), "w") as file:
                file.write("[gone](gone.md)\n")
            self.assertEqual(([], 0), check_links.check_tree(root))


if __name__ == "__main__":
    unittest.main()
