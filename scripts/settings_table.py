#!/usr/bin/env python3
"""The README's settings table, made from the settings declaration, and the
check that every declared setting is read.

The kit's settings are declared once, in VRLSdwan/Utils/KitSettingsTable.h
(one X(...) row each: section, name, kind, default, min, max, out-of-range
rule, accepted values, setters, description). This script reads the rows
there and
  - writes them as the table between the README's settings markers;
  - reports a row that no library code outside the settings files reads:
    a process-wide row must be read with `<section>::<name>.get()`, a row
    an object holds (VRL_HELD_SETTINGS) with `<section>::<name>.initial()`
    (the object's start value); a namespace alias of vrl::settings::<section>
    counts as the section. VRLHttpSettings, the struct form of the "http"
    section, copies every field and so does not count as a reader.

  scripts/settings_table.py                 check, exit status 1 on any finding
  scripts/settings_table.py --check         the same
  scripts/settings_table.py --write-readme  regenerate the README's table
  scripts/settings_table.py --print         print the table
"""

import argparse
import ast
import operator
import os
import re
import sys
import textwrap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE_FILE = os.path.join("VRLSdwan", "Utils", "KitSettingsTable.h")
README = "README.md"
BEGIN = ("<!-- settings table: made by scripts/settings_table.py --write-readme; "
         "edit VRLSdwan/Utils/KitSettingsTable.h instead -->")
END = "<!-- end of settings table -->"
LIBRARY_ROOTS = ("VRLSdwan", "VRLKit", "VRLExternal", "OXKit")
SOURCE_SUFFIXES = (".h", ".hpp", ".inl", ".inc", ".cpp", ".cc")
# The declaration and its storage, and the struct facade of the "http" rows:
# a mention there is no use of the setting.
SETTINGS_FILES = {
    os.path.join("VRLSdwan", "Utils", "KitSettingsTable.h"),
    os.path.join("VRLSdwan", "Utils", "KitSettings.h"),
    os.path.join("VRLSdwan", "Utils", "KitSettings.cpp"),
    os.path.join("VRLSdwan", "Utils", "KitSettingTypes.h"),
    os.path.join("VRLSdwan", "Http", "corbalith", "VRLHttpSettings.h"),
    os.path.join("VRLSdwan", "Http", "corbalith", "VRLHttpSettings.cpp"),
}
LISTS = ("VRL_PROCESS_SETTINGS", "VRL_HELD_SETTINGS")
FIELDS = ("section", "name", "kind", "default", "min", "max", "policy", "range", "setters", "text")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::)?vrl\s*::\s*settings\s*::\s*(\w+)\s*;")
KIB = 1024
README_WIDTH = 76


class Row:
    def __init__(self, values, held):
        for field, value in zip(FIELDS, values):
            setattr(self, field, value)
        self.held = held

    @property
    def key(self):
        return f"{self.section}.{self.name}"


def split_args(text):
    """Splits a macro's argument text at the commas outside strings and brackets."""
    args, depth, current, i = [], 0, [], 0
    while i < len(text):
        c = text[i]
        if c == '"':
            m = STRING.match(text, i)
            if not m:
                raise ValueError(f"unterminated string in {text[:60]!r}")
            current.append(m.group(0))
            i = m.end()
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == "," and depth == 0:
            args.append("".join(current).strip())
            current = []
        else:
            current.append(c)
        i += 1
    args.append("".join(current).strip())
    return args


def macro_body(text, name):
    m = re.search(r"#define\s+" + name + r"\(X\)((?:[^\n]*\\\n)*[^\n]*)", text)
    if not m:
        raise ValueError(f"{TABLE_FILE}: no #define {name}(X)")
    return m.group(1).replace("\\\n", " ")


def rows_of(body):
    """The X(...) rows of a list macro's body."""
    out, i = [], 0
    while True:
        start = body.find("X(", i)
        if start < 0:
            return out
        depth, j = 0, start + 1
        while True:
            c = body[j]
            if c == '"':
                j = STRING.match(body, j).end()
                continue
            if c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        out.append(split_args(body[start + 2:j]))
        i = j + 1


def literal(arg):
    """The text of one or more adjacent C string literals."""
    parts = STRING.findall(arg)
    if not parts or STRING.sub("", arg).strip():
        raise ValueError(f"not a string literal: {arg!r}")
    return "".join(bytes(p, "utf-8").decode("unicode_escape") for p in parts)


def read_rows(root):
    with open(os.path.join(root, TABLE_FILE), encoding="utf-8") as f:
        text = COMMENT.sub("", f.read())
    rows = []
    for list_name in LISTS:
        for args in rows_of(macro_body(text, list_name)):
            if len(args) != len(FIELDS):
                raise ValueError(f"{TABLE_FILE}: row {args[:2]} has {len(args)} fields, not {len(FIELDS)}")
            values = args[:7] + [literal(a) for a in args[7:]]
            rows.append(Row(values, list_name == "VRL_HELD_SETTINGS"))
    return rows


BINARY = {ast.Mult: operator.mul, ast.Add: operator.add, ast.Sub: operator.sub}


def number(expr):
    """Value of a declared integer: digits, + - * and parentheses only."""
    def value(node):
        if isinstance(node, ast.Constant) and isinstance(node.value, int):
            return node.value
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
            return -value(node.operand)
        if isinstance(node, ast.BinOp) and type(node.op) in BINARY:
            return BINARY[type(node.op)](value(node.left), value(node.right))
        raise ValueError(f"not a plain integer expression: {expr!r}")
    return value(ast.parse(expr, mode="eval").body)


def amount(row, v):
    """A number as the README writes it: bytes in KiB or MiB where whole."""
    if "Bytes" in row.name and v >= KIB and v % KIB == 0:
        for unit, size in (("GiB", KIB ** 3), ("MiB", KIB ** 2), ("KiB", KIB)):
            if v % size == 0:
                return f"{v // size} {unit}"
    return str(v)


def default_text(row):
    d = row.default
    if row.kind == "Number":
        return amount(row, number(d))
    if row.kind == "Flag":
        return {"true": "on", "false": "off"}[d]
    if row.kind == "Endpoint":
        return f"empty (port {number(d)})"
    if d == "{}" or d == '""':
        return "empty"
    return f'"{literal(d)}"'


def range_text(row):
    if row.kind != "Number":
        return row.range
    low, high = amount(row, number(row.min)), amount(row, number(row.max))
    if row.policy == "Clamp":
        return f"{low} to {high}, clamped"
    if row.policy == "RefuseLowClampHigh":
        return f"{low} to {high}; below refused, above taken as {high}"
    return f"{low} to {high}"


def cell(text):
    return text.replace("|", "\\|")


def table(rows):
    held = sorted({r.section for r in rows if r.held}, key=[r.section for r in rows].index)
    intro = ("Rows of the sections " + ", ".join(f"`{s}`" for s in held) + " are held by the object the "
             "setter is called on (which starts at the default); every other setting is process-wide. A number "
             "outside its range is refused with a warning (the setting keeps its value) unless the row says "
             "otherwise.")
    lines = textwrap.wrap(intro, README_WIDTH) + [
        "",
        "| Setting | Set with | Default | Accepts | What it does |",
        "|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(f"| `{r.key}` | {cell(r.setters)} | {cell(default_text(r))} | {cell(range_text(r))} | "
                     f"{cell(r.text)} |")
    return "\n".join(lines) + "\n"


def readme_block(rows):
    return BEGIN + "\n\n" + table(rows) + "\n" + END


def check_readme(root, rows, write):
    path = os.path.join(root, README)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    begin, end = text.find(BEGIN), text.find(END)
    if begin < 0 or end < begin:
        return [f"{README}: no settings table section (run scripts/settings_table.py --write-readme)"]
    wanted = readme_block(rows)
    if text[begin:end + len(END)] == wanted:
        return []
    if write:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text[:begin] + wanted + text[end + len(END):])
        return []
    return [f"{README}: the settings table differs from {TABLE_FILE} (run scripts/settings_table.py --write-readme)"]


def library_sources(root):
    for top in LIBRARY_ROOTS:
        for dirpath, dirnames, files in os.walk(os.path.join(root, top)):
            dirnames.sort()
            for f in sorted(files):
                rel = os.path.relpath(os.path.join(dirpath, f), root)
                if f.endswith(SOURCE_SUFFIXES) and rel not in SETTINGS_FILES:
                    yield rel


def reads(code, row):
    """Whether `code` reads the row: section (or an alias of it), the name, then .get() or .initial()."""
    qualifiers = {row.section} | {a for a, s in ALIAS.findall(code) if s == row.section}
    access = "initial" if row.held else "get"
    pattern = (r"\b(?:" + "|".join(sorted(qualifiers)) + r")\s*::\s*" + row.name + r"\s*\.\s*" + access +
               r"\s*\(")
    return re.search(pattern, code) is not None


def check_reads(root, rows):
    codes = []
    for rel in library_sources(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            codes.append(COMMENT.sub("", f.read()))
    findings = []
    for r in rows:
        if not any(reads(code, r) for code in codes):
            access = "initial()" if r.held else "get()"
            findings.append(f"{TABLE_FILE}: {r.key} is read nowhere outside the settings files "
                            f"(no {r.section}::{r.name}.{access}); remove the row or read it where it applies")
    return findings


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", default=ROOT, help="repository root")
    parser.add_argument("--check", action="store_true", help="check only (the default)")
    parser.add_argument("--write-readme", action="store_true", help="regenerate the README's settings table")
    parser.add_argument("--print", action="store_true", help="print the table and exit")
    args = parser.parse_args()
    rows = read_rows(args.root)
    if args.print:
        sys.stdout.write(table(rows))
        return 0
    seen, findings = set(), []
    for r in rows:
        if r.key in seen:
            findings.append(f"{TABLE_FILE}: {r.key} is declared twice")
        seen.add(r.key)
    findings += check_readme(args.root, rows, args.write_readme)
    findings += check_reads(args.root, rows)
    for line in findings:
        print(line)
    if findings:
        print(f"{len(findings)} settings finding(s)", file=sys.stderr)
        return 1
    print(f"settings: {len(rows)} declared, each read, README table current")
    return 0


if __name__ == "__main__":
    sys.exit(main())
