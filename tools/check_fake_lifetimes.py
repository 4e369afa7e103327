#!/usr/bin/env python3
"""Finds unit tests whose API fake may outlive what its handlers touch.

The fake answers on its own threads until its destructor stops the server and joins them. A
handler still running then (a request the client gave up on, a stalled answer) reads whatever it
captured; locals die in the reverse order of their declaration, so a local declared after the
fake is already gone. The rule: whatever a fake's handlers touch is declared before the fake (or
is owned by the fake). In a fixture, the fake is the last member its handlers read.

This checker reads each test file, finds every local fake (a fake::API, or an object of a class of
the file that holds one, such as a fixture's zone) and the lambdas handed to it (its constructor's
arguments, its on() calls, and handlers assigned to its members: d.api.onCreate = [&] ...) and every
object handed the fake itself (x.serve(api), which installs handlers that capture x), and reports a
name such a lambda uses, or such an object, that is declared after the fake in the same block. In a
class, it reports data members declared after a fake member whose handlers capture `this`. It is a
reader of the code's shape, not a C++ parser: it looks for declarations of the forms the tests use.

Exit status 1 when it reports anything.
"""

import re
import sys
from pathlib import Path

FAKES = ["fake::API", "FakeAPI"]
CLASS = re.compile(r"\b(?:struct|class)\s+(\w+)[^;{}()]*\{")
DECL = re.compile(
    r"(?:^|(?<=[;{}]))\s*(?:(?:const|static|constexpr)\s+)*"
    r"(?:auto\s*&?\s*\[(?P<bind>[\w\s,]+)\]|[A-Za-z_][\w:]*(?:<[^;{}()]*>)?\s*[&*]?\s+(?P<name>\w+))"
    r"\s*(?=[=({;\[])"
)
NOT_TYPES = {"return", "else", "delete", "new", "throw", "case", "goto", "using", "typedef", "co_return"}
LAMBDA_TRAILER = re.compile(r"(?:\s|mutable|constexpr|noexcept|->\s*[\w:<>,&*\s]+?)*")
IDENT = re.compile(r"\b[A-Za-z_]\w*\b")


def blank_comments_and_strings(src):
    """The source with comments and string/char literals replaced by spaces, offsets kept."""
    out = []
    i, n = 0, len(src)
    while i < n:
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
        elif src.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', src[i:])
            end = src.find(")" + m.group(1) + '"', i) if m else -1
            j = n if end < 0 else end + len(m.group(1)) + 2
        elif src[i] in "\"'":
            q, j = src[i], i + 1
            while j < n and src[j] != q:
                j += 2 if src[j] == "\\" else 1
            j += 1
        else:
            out.append(src[i])
            i += 1
            continue
        out.append("".join(c if c == "\n" else " " for c in src[i:j]))
        i = j
    return "".join(out)


def match_close(text, i):
    """Index just past the bracket that closes the one at text[i]."""
    pairs = {"(": ")", "{": "}", "[": "]"}
    stack = [pairs[text[i]]]
    j = i + 1
    while j < len(text) and stack:
        c = text[j]
        if c in pairs:
            stack.append(pairs[c])
        elif c == stack[-1]:
            stack.pop()
        j += 1
    return j


def enclosing_block(text, pos):
    """(start, end) of the innermost {...} around pos."""
    depth, i = 0, pos
    while i > 0:
        i -= 1
        if text[i] == "}":
            depth += 1
        elif text[i] == "{":
            if depth == 0:
                return i, match_close(text, i)
            depth -= 1
    return 0, len(text)


def declared(text):
    """[(offset, name)] of the declarations in text."""
    out = []
    for m in DECL.finditer(text):
        if m.group("bind"):
            out += [(m.start(), b.strip()) for b in m.group("bind").split(",")]
        elif m.group("name") and text[m.start() :].split(None, 1)[0] not in NOT_TYPES:
            out.append((m.start(), m.group("name")))
    return out


def lambdas(text):
    """[(captures, body)] of the lambdas in text."""
    out = []
    for m in re.finditer(r"\[([^\[\]]*)\]\s*\(", text):
        close = match_close(text, m.end() - 1)
        brace = text.find("{", close)
        if brace < 0 or not LAMBDA_TRAILER.fullmatch(text[close:brace]):
            continue
        out.append((m.group(1), text[brace : match_close(text, brace)]))
    return out


def statement_end(text, i):
    """Index of the ';' that ends the statement going on at i."""
    while i < len(text) and text[i] != ";":
        i = match_close(text, i) if text[i] in "({[" else i + 1
    return i


def used_in(body):
    """The names a lambda's body uses that it does not declare itself."""
    return set(IDENT.findall(body)) - {name for _, name in declared(body)}


def handed_to(text, fake, start, end):
    """The texts given to the fake declared at start, up to end: its initializer, its on() calls and
    what is assigned to its members, also through members that hold a fake (d.api.on(...),
    d.api.onCreate = ...)."""
    args = []
    m = re.compile(r"\b" + fake + r"\s*([({])").match(text, start)
    if m:
        args.append(text[m.start(1) : match_close(text, m.start(1))])
    chain = r"\b" + fake + r"(?:\s*(?:\.|->)\s*\w+)*"
    for m in re.finditer(chain + r"\s*\.\s*on\s*\(", text[start:end]):
        o = start + m.end() - 1
        args.append(text[o : match_close(text, o)])
    for m in re.finditer(chain + r"\s*(?:\.|->)\s*\w+\s*=(?!=)", text[start:end]):
        o = start + m.end()
        args.append(text[o : statement_end(text, o)])
    return args


def check_local(text, fake, pos, report):
    """pos: where the fake's name stands in its declaration."""
    _, b1 = enclosing_block(text, pos)
    later = {name for off, name in declared(text[pos:b1]) if off > 0 and name != fake}
    for arg in handed_to(text, fake, pos, b1):
        for captures, body in lambdas(arg):
            if "&" not in captures:
                continue
            for name in sorted(later & used_in(body)):
                report(pos, f"a handler of {fake} uses {name}, declared after {fake}: declare it before")
    # An object that installs handlers on the fake: obj.serve(fake).
    for m in re.finditer(r"\b(\w+)\s*\.\s*\w+\s*\(\s*" + fake + r"\b", text[pos:b1]):
        if m.group(1) in later:
            report(pos, f"{m.group(1)} is handed {fake} but declared after it: declare it before")


def fake_types(text):
    """The fake's type names, and the classes of text that hold a fake (a member of such a type),
    found until no more are: a local of any of them answers on the fake's threads."""
    types = list(FAKES)
    while True:
        member = re.compile(r"(?:^|[;{}])\s*(?:" + "|".join(map(re.escape, types)) + r")\s+\w+\s*[({;=]")
        found = []
        for m in CLASS.finditer(text):
            if m.group(1) in types:
                continue
            body, depth = [], 0
            for c in text[m.end() : match_close(text, m.end() - 1) - 1]:
                depth += c == "{"
                body.append(c if depth == 0 else " ")
                depth -= c == "}"
            if member.search("".join(body)):
                found.append(m.group(1))
        if not found:
            return types
        types += found


def check_member(text, fake, pos, cls, member, report):
    """A fake member of class cls, declared at pos: the members declared after it die first, so its
    handlers, installed in the class or in the TEST_F bodies of cls, must not touch them."""
    b0, b1 = enclosing_block(text, pos)
    init = member.match(text, pos)
    stop = match_close(text, init.end() - 1) if init else text.index(";", pos)
    # Data members after the fake: declarations at the class body's own depth.
    top, depth = [], 0
    for c in text[stop:b1]:
        depth += c == "{"
        top.append(c if depth == 0 else " ")
        depth -= c == "}"
    later = {name for _, name in declared("".join(top)) if name != fake}
    if not later:
        return
    if init and "this" in text[pos : match_close(text, init.end() - 1)]:
        for name in sorted(later):
            report(pos, f"member {name} is declared after {fake}, whose handlers use this: declare the fake last")
        return
    spans = [(b0, b1)]
    for m in re.finditer(r"\bTEST_F\(\s*" + cls + r"\s*,[^)]*\)\s*\{", text):
        spans.append((m.end() - 1, match_close(text, m.end() - 1)))
    for s0, s1 in spans:
        for arg in handed_to(text, fake, s0, s1):
            for captures, body in lambdas(arg):
                if "&" in captures or "this" in captures:
                    for name in sorted(later & used_in(body)):
                        report(pos, f"a handler of {fake} uses member {name}, declared after {fake}: declare it before")
        for m in re.finditer(r"\b(\w+)\s*(?:\.|->)\s*\w+\s*\(\s*" + fake + r"\b", text[s0:s1]):
            if m.group(1) in later:
                report(pos, f"member {m.group(1)} is handed {fake} but declared after it: declare it before")


def check(path):
    src = Path(path).read_text()
    text = blank_comments_and_strings(src)
    problems = {}

    def report(pos, msg):
        problems[f"{path}:{text.count(chr(10), 0, pos) + 1}: {msg}"] = None

    names = "|".join(map(re.escape, fake_types(text)))
    decl = re.compile(r"(?<![\w:])(?:" + names + r")\s+(\w+)\s*(?=[({;])")
    member = re.compile(r"(?<![\w:])(?:" + names + r")\s+(\w+)\s*\{")
    for m in decl.finditer(text):
        b0, _ = enclosing_block(text, m.start())
        cls = re.search(r"\b(?:struct|class)\s+(\w+)[^;{}()]*$", text[:b0].rstrip())
        if cls:
            check_member(text, m.group(1), m.start(), cls.group(1), member, report)
        else:
            check_local(text, m.group(1), m.start(1), report)
    return list(problems)


def main(argv):
    files = argv[1:] or [str(p) for p in sorted(Path("tests/unit").rglob("*.cpp"))]
    problems = [p for f in files for p in check(f)]
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(
            "a fake's handlers may run until the fake is destroyed: see tools/check_fake_lifetimes.py", file=sys.stderr
        )
        return 1
    print(f"fake lifetimes: {len(files)} test files, every handler's state outlives its fake")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
