#!/usr/bin/env python3
"""Checks that library code parses JSON only through the depth guard.

JSON in the library comes from outside the process (servers, resolvers,
relays, peers); nlohmann's dump, copy and comparison recurse once per nesting
level, so a document parsed without the guard can overflow the stack later.
The guard (VRLSdwan/Utils/VRLJsonGuard.cpp) is the one file that may call the
JSON library's parsers; every other parse goes through VRLJsonGuard.

  scripts/check_json_guard.py [--root DIR]   exit status 1 on any finding
"""

import argparse
import os
import re
import sys

LIBRARY_ROOTS = ("VRLSdwan", "VRLKit", "VRLExternal", "OXKit")
SOURCE_SUFFIXES = (".h", ".hpp", ".inl", ".inc", ".cpp", ".cc")
GUARD = os.path.join("VRLSdwan", "Utils", "VRLJsonGuard.cpp")
# The JSON library's readers of text and binary forms, by any alias of its
# value type (json, nlohmann::json, ordered_json, basic_json<...>).
PARSE = re.compile(r"\b(?:\w*json|basic_json\s*<[^>]*>)\s*::\s*"
                   r"(parse|accept|sax_parse|from_cbor|from_msgpack|from_ubjson|from_bson|from_bjdata)\s*\(")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)


def source_files(root):
    for top in LIBRARY_ROOTS:
        base = os.path.join(root, top)
        for dirpath, _, files in os.walk(base):
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, f), root)


def findings(root):
    for rel in source_files(root):
        if rel == GUARD:
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        # Comments are blanked line by line so line numbers stay right.
        code = COMMENT.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
        for n, line in enumerate(code.split("\n"), 1):
            m = PARSE.search(line)
            if m:
                yield "%s:%d: JSON %s without the depth guard (use VRLJsonGuard)" % (rel, n, m.group(1))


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
