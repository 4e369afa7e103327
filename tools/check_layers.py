#!/usr/bin/env python3
"""Finds includes that climb a layer of internal/.

The layers link one way: provider uses client and framework; the client knows nothing of Terraform
and the framework nothing of Quillbay; base is below both. Every layer's headers are found from the
one include root internal/, so the build cannot tell a header of another layer from one of its own:
this checker can. It reads each file's #include lines (quoted or in angle brackets, relative ones
resolved against the file's folder) and reports the ones that name a header of a layer the file's
own layer may not use. Includes of no layer (the standard library, generated headers, the build's
settings) are not its business.

    check_layers.py [file...]     (default: every .cpp and .h under internal/)

Exit status 1 when it reports anything.
"""

import re
import sys
from pathlib import Path, PurePosixPath

# What each layer may include, itself included.
ALLOWED = {
    "base": {"base"},
    "client": {"base", "client"},
    "framework": {"base", "framework"},
    "provider": {"base", "client", "framework", "provider"},
}
WHY = {
    "client": "the client knows nothing of Terraform",
    "framework": "the framework knows nothing of Quillbay",
    "base": "base is below every other layer",
}
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)


def layer_of(path):
    """The layer of a path inside internal/ (given from the repository's root or as an include),
    or None."""
    parts = PurePosixPath(path).parts
    if len(parts) >= 2 and parts[0] == "internal" and parts[1] in ALLOWED:
        return parts[1]
    return None


def normal(path):
    """The path with "." and ".." segments folded, as a relative POSIX path."""
    out = []
    for part in PurePosixPath(path).parts:
        if part == "..":
            if out:
                out.pop()
        elif part != ".":
            out.append(part)
    return PurePosixPath(*out)


def check(path, text=None):
    """The includes of the file at path (relative to the repository's root, inside internal/) that
    climb a layer, each as "path:line: ...". text is the file's content, read from path when None."""
    own = layer_of(path)
    if own is None:
        return []
    if text is None:
        text = Path(path).read_text()
    problems = []
    for m in INCLUDE.finditer(text):
        name = m.group(1)
        # As the compiler finds it: beside the file first (for a relative or quoted name), then
        # from the include root internal/.
        target = None
        if name.startswith("."):
            target = layer_of(normal(PurePosixPath(path).parent / name))
        if target is None:
            first = PurePosixPath(name).parts[0]
            target = first if first in ALLOWED and len(PurePosixPath(name).parts) > 1 else None
        if target is None or target in ALLOWED[own]:
            continue
        line = text.count("\n", 0, m.start()) + 1
        problems.append(f"{path}:{line}: {own} includes {name}, a header of {target}: {WHY[own]}")
    return problems


def main(argv):
    files = argv[1:] or sorted(
        str(p) for p in Path("internal").rglob("*") if p.suffix in (".cpp", ".h") and p.is_file()
    )
    problems = [p for f in files for p in check(f)]
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print("the layers link one way: see tools/check_layers.py and CONTRIBUTING.md", file=sys.stderr)
        return 1
    print(f"layers: {len(files)} files, every include within its own layer or one it may use")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
