#!/usr/bin/env python3
"""Writes internal/base/unicode_tables.h: the Unicode tables behind base/strings (letter case,
case folding, white space, printable characters), built from the Unicode Character Database.

The tables follow the rules of Go's unicode package, so that the provider lowers, folds, trims and
quotes text exactly as Go's strings and strconv packages do:

- lower and upper case: the simple mappings of UnicodeData.txt (fields 13 and 12);
- case folding orbits: what unicode.SimpleFold walks, made from the common and simple foldings of
  CaseFolding.txt (statuses C and S) and the simple mappings, by the rules of Go's table maker;
- white space: the White_Space property of PropList.txt (unicode.IsSpace);
- printable: the general categories L, M, N, P and S (unicode.IsPrint; the ASCII space is added in
  code). Unassigned code points are in no category and so are not printable.

Usage (Debian's package unicode-data provides the files; Unicode 15.0 in Debian 12, the version
of Go 1.21 to 1.24):

    python3 tools/gen_unicode_tables.py [--ucd /usr/share/unicode] [--out internal/base/unicode_tables.h]

The generated file is committed; the build does not need the database.
"""

import argparse
import os
import re
import sys

MAX_RUNE = 0x10FFFF
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def read_unicode_data(path):
    """category, upper and lower case of every assigned code point."""
    category, upper, lower = {}, {}, {}
    first = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split(";")
            if len(fields) < 15:
                continue
            code = int(fields[0], 16)
            name, cat = fields[1], fields[2]
            if name.endswith(", First>"):
                first = code
                continue
            if name.endswith(", Last>"):
                for c in range(first, code + 1):
                    category[c] = cat
                first = None
                continue
            category[code] = cat
            if fields[12]:
                upper[code] = int(fields[12], 16)
            if fields[13]:
                lower[code] = int(fields[13], 16)
    return category, upper, lower


def read_case_folding(path):
    """The common and simple foldings: code point -> folded code point."""
    fold = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            code, status, mapping = [x.strip() for x in line.split(";")[:3]]
            if status in ("C", "S"):
                fold[int(code, 16)] = int(mapping, 16)
    return fold


def read_property(path, wanted):
    points = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            codes, prop = [x.strip() for x in line.split(";")[:2]]
            if prop != wanted:
                continue
            lo, _, hi = codes.partition("..")
            points.update(range(int(lo, 16), int(hi or lo, 16) + 1))
    return points


def case_orbit(fold, upper, lower):
    """Go's caseOrbit: the next code point of each orbit that the simple mappings do not describe."""
    orbits = {}
    for c, f in sorted(fold.items()):
        orbits.setdefault(f, [f]).append(c)
    # A code point with case mappings but no folding stands alone (dotless i does not fold to I).
    for c in sorted(set(upper) | set(lower)):
        f = fold.get(c, c)
        if f not in orbits and (upper.get(c, c) != c or lower.get(c, c) != c):
            orbits[c] = [c]
    # A pair that the mappings already describe needs no entry.
    for key, orb in list(orbits.items()):
        if len(orb) == 2:
            a, b = orb
            if upper.get(a) == b and lower.get(b) == a or upper.get(b) == a and lower.get(a) == b:
                del orbits[key]
    nxt = {}
    for orb in orbits.values():
        orb = sorted(orb)
        for i, c in enumerate(orb):
            nxt[c] = orb[(i + 1) % len(orb)]
    return sorted(nxt.items())


def ranges(points):
    """Sorted code points as [lo, hi] runs."""
    out = []
    for c in sorted(points):
        if out and out[-1][1] == c - 1:
            out[-1][1] = c
        else:
            out.append([c, c])
    return out


def delta_ranges(mapping):
    """A mapping as runs {lo, hi, stride, delta}: every stride-th code point from lo to hi maps to
    itself plus delta, and no other code point of the run is mapped."""
    out = []
    for c in sorted(k for k, v in mapping.items() if v != k):
        d = mapping[c] - c
        if out:
            lo, hi, stride, delta = out[-1]
            if delta == d and (lo == hi and c - hi in (1, 2) or lo != hi and c - hi == stride):
                out[-1] = [lo, c, c - hi, d]
                continue
        out.append([c, c, 1, d])
    return out


def rows(items, per_line, fmt):
    lines = []
    for i in range(0, len(items), per_line):
        lines.append("    " + " ".join(fmt(x) for x in items[i : i + per_line]))
    return "\n".join(lines)


def render(ucd_version, category, upper, lower, fold, space):
    printable = [c for c, cat in category.items() if cat[0] in "LMNPS"]
    hexa = lambda n: f"0x{n:04X}"
    print_ranges = ranges(printable)
    space_ranges = ranges(space)
    to_lower = delta_ranges(lower)
    to_upper = delta_ranges(upper)
    orbit = case_orbit(fold, upper, lower)
    pair = lambda r: "{" + hexa(r[0]) + ", " + hexa(r[1]) + "},"
    delta = lambda r: "{" + f"{hexa(r[0])}, {hexa(r[1])}, {r[2]}, {r[3]}" + "},"
    return f"""// Generated by tools/gen_unicode_tables.py from the Unicode Character Database {ucd_version}; do not edit.
// Regenerate with: python3 tools/gen_unicode_tables.py (reads /usr/share/unicode, Debian's unicode-data).
// Only base/strings.cpp includes it.
#pragma once

#include <cstdint>

namespace base::unicode_tables {{

// Code points from lo to hi, both included.
struct Range {{
  uint32_t lo, hi;
}};
// Every stride-th code point from lo to hi maps to itself plus delta.
struct DeltaRange {{
  uint32_t lo, hi;
  uint32_t stride;
  int32_t delta;
}};
// The next code point of a case folding orbit.
struct OrbitStep {{
  uint32_t from, to;
}};

// clang-format off
// General categories L, M, N, P and S.
inline constexpr Range kPrint[] = {{
{rows(print_ranges, 5, pair)}
}};

// White_Space.
inline constexpr Range kSpace[] = {{
{rows(space_ranges, 5, pair)}
}};

// Simple lower-case mappings.
inline constexpr DeltaRange kToLower[] = {{
{rows(to_lower, 3, delta)}
}};

// Simple upper-case mappings.
inline constexpr DeltaRange kToUpper[] = {{
{rows(to_upper, 3, delta)}
}};

// Orbits of simple case folding that the lower- and upper-case mappings alone do not give.
inline constexpr OrbitStep kCaseOrbit[] = {{
{rows([list(p) for p in orbit], 5, pair)}
}};
// clang-format on

}}  // namespace base::unicode_tables
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--ucd", default="/usr/share/unicode", help="folder of the Unicode Character Database")
    ap.add_argument("--out", default=os.path.join(ROOT, "internal", "base", "unicode_tables.h"))
    args = ap.parse_args()
    path = lambda name: os.path.join(args.ucd, name)
    for name in ("UnicodeData.txt", "CaseFolding.txt", "PropList.txt"):
        if not os.path.exists(path(name)):
            sys.exit(f"{path(name)} is missing: install Debian's unicode-data or pass --ucd")
    with open(path("CaseFolding.txt"), encoding="utf-8") as f:
        m = re.match(r"# CaseFolding-(\d+\.\d+\.\d+)\.txt", f.readline())
    version = m.group(1) if m else "(unknown version)"
    category, upper, lower = read_unicode_data(path("UnicodeData.txt"))
    fold = read_case_folding(path("CaseFolding.txt"))
    space = read_property(path("PropList.txt"), "White_Space")
    text = render(version, category, upper, lower, fold, space)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)
    print(f"wrote {os.path.relpath(args.out)} (Unicode {version})")


if __name__ == "__main__":
    main()
