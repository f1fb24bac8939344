#!/usr/bin/env python3
"""Checks that library code parses JSON only through the depth guard.

JSON in the library comes from outside the process (servers, resolvers,
relays, peers); nlohmann's dump, copy and comparison recurse once per nesting
level, so a document parsed without the guard can overflow the stack later.
The guard (VRLSdwan/Utils/VRLJsonGuard.cpp) is the one file that may call the
JSON library's parsers; every other parse goes through VRLJsonGuard. Named
are the readers called through a JSON type in any letter case, through an
alias of one declared anywhere in the tree, a template's type parameter or
decltype; stream reads into a JSON value (in >> j, j << in); and the
"..."_json literal.

  scripts/check_json_guard.py [--root DIR]   exit status 1 on any finding
"""

import argparse
import os
import re
import sys

LIBRARY_ROOTS = ("VRLSdwan", "VRLKit", "VRLExternal", "OXKit")
SOURCE_SUFFIXES = (".h", ".hpp", ".inl", ".inc", ".cpp", ".cc")
GUARD = os.path.join("VRLSdwan", "Utils", "VRLJsonGuard.cpp")
READERS = r"(parse|accept|sax_parse|from_cbor|from_msgpack|from_ubjson|from_bson|from_bjdata)"
# The JSON library's value types, in any letter case: json, Json, JSON,
# ordered_json, json_t, nlohmann::basic_json<...> (a name that merely holds
# "json", such as VRLJsonGuard, is no JSON type).
JSON_TYPE = r"(?:\b\w*[jJ][sS][oO][nN](?:_t)?\b|\bbasic_json\s*<[^>]*>)"
# A reader called through a type: a JSON type by name, an alias of one, or a
# template parameter (J::parse in a template that a JSON type instantiates).
QUALIFIED = r"\b(%s)\s*::\s*" + READERS + r"\s*\("
# decltype(j)::parse(...).
DECLTYPE = re.compile(r"\bdecltype\s*\([^()]*\)\s*::\s*" + READERS + r"\s*\(")
# Aliases of a JSON type, wherever they are declared in the tree.
ALIAS = re.compile(r"\busing\s+(\w+)\s*=\s*[\w:\s]*?" + JSON_TYPE + r"\s*;|"
                   r"\btypedef\s+[\w:\s]*?" + JSON_TYPE + r"\s+(\w+)\s*;")
TEMPLATE_PARAMS = re.compile(r"\btemplate\s*<([^<>]*)>")
TYPE_PARAM = re.compile(r"\b(?:class|typename)\s*(?:\.\.\.\s*)?(\w+)")
# User-defined literals that parse their text: "..."_json.
LITERAL = re.compile(r"[\"')]\s*_json\b(?!_pointer)")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def source_files(root):
    for top in LIBRARY_ROOTS:
        base = os.path.join(root, top)
        for dirpath, dirnames, files in os.walk(base):
            dirnames.sort()
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, f), root)


def code_of(root, rel):
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as fh:
        text = fh.read()
    # Comments are blanked character by character so positions and line
    # numbers stay right.
    return COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def json_variables(code, types):
    """Names declared with a JSON type in `code` (variables, members and
    parameters), for the stream readers `in >> j` and `j << in`."""
    names = set()
    decl = re.compile(r"\b(?:nlohmann\s*::\s*)?(?:%s)\s*(?:const\s*)?[&*]*\s*(\w+)\s*[;,=)({\[]" % types)
    for m in decl.finditer(code):
        names.add(m.group(1))
    return names


def findings(root):
    files = [rel for rel in source_files(root) if rel != GUARD]
    codes = {rel: code_of(root, rel) for rel in files}
    aliases = set()
    for code in codes.values():
        for m in ALIAS.finditer(code):
            aliases.add(m.group(1) or m.group(2))
    types = "|".join([JSON_TYPE] + [re.escape(a) for a in sorted(aliases)])
    for rel in files:
        code = codes[rel]
        params = set()
        for m in TEMPLATE_PARAMS.finditer(code):
            params.update(TYPE_PARAM.findall(m.group(1)))
        qualifiers = "|".join([types] + [re.escape(p) for p in sorted(params)])
        found = []
        for m in re.finditer(QUALIFIED % qualifiers, code):
            found.append((m.start(), m.group(2)))
        for m in DECLTYPE.finditer(code):
            found.append((m.start(), m.group(1)))
        for m in LITERAL.finditer(code):
            found.append((m.start(), "literal"))
        variables = json_variables(code, types)
        if variables:
            names = "|".join(re.escape(v) for v in sorted(variables))
            for m in re.finditer(r">>\s*(?:%s)\b" % names, code):
                found.append((m.start(), "stream read"))
            for m in re.finditer(r"\b(?:%s)\s*<<(?!=)" % names, code):
                found.append((m.start(), "stream read"))
        for pos, what in sorted(set(found)):
            line = code.count("\n", 0, pos) + 1
            yield "%s:%d: JSON %s without the depth guard (use VRLJsonGuard)" % (rel, line, what)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = ap.parse_args()
    found = list(findings(args.root))
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
