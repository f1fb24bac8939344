#!/usr/bin/env python3
"""Checks the project's #include lines against the module graph.

The modules, their folders and what each may use are declared once, in
cmake/VRLModules.cmake (vrl_add_module calls); this script reads them there.
It reports:
  - an include of a header of a module that the including file's module may
    not use (tests, benchmarks, examples and fuzz targets may use any);
  - a library source including a test, benchmark or example header;
  - a project include that is not rooted at the repository root
    ("VRLSdwan/Utils/VRLUtils.h", never "../VRLUtils.h" or "VRLUtils.h"),
    or a quoted include that names no file of the project.

  scripts/check_layering.py          check, exit status 1 on any finding
  scripts/check_layering.py --fix    rewrite unrooted includes to the rooted
                                     form (layering findings need a person)
"""

import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODULES_FILE = os.path.join("cmake", "VRLModules.cmake")
LIBRARY_ROOTS = ("VRLSdwan", "VRLKit", "VRLExternal", "OXKit")
OTHER_ROOTS = ("tests", "bench", "examples", "fuzz")
SOURCE_SUFFIXES = (".h", ".hpp", ".inl", ".inc", ".cpp", ".cc", ".c")
FOREIGN_PLATFORM = re.compile(r"/platform/(darwin|mac)/")
INCLUDE = re.compile(r'^(\s*#\s*include\s*)"([^"]+)"(.*)$')
# Made at configure time into <build>/generated, the second include root.
GENERATED = {"VRLSdwan/Utils/VRLObfuscateDict.inc", "VRLKit/Audio/rnnoise/RnnModelData.inc"}
KEYWORDS = {"LIBRARY", "DIRS", "FILES", "DEPS", "PUBLIC_LIBS", "PRIVATE_LIBS"}


class Module:
    def __init__(self, name):
        self.name = name
        self.dirs = []
        self.files = []
        self.deps = []


def read_modules(text):
    """Parses every vrl_add_module(...) call of the declarations file."""
    text = re.sub(r"#[^\n]*", "", text)
    modules = {}
    for match in re.finditer(r"\bvrl_add_module\s*\(([^)]*)\)", text):
        words = match.group(1).split()
        module = Module(words[0])
        key = None
        for word in words[1:]:
            if word in KEYWORDS:
                key = word
            elif key == "DIRS":
                module.dirs.append(word.strip("/"))
            elif key == "FILES":
                module.files.append(word)
            elif key == "DEPS":
                module.deps.append(word)
        modules[module.name] = module
    return modules


class Layout:
    def __init__(self, modules):
        self.modules = modules
        # Longest folder first: a nested folder belongs to its own module.
        self.dirs = sorted(((d, m) for m in modules.values() for d in m.dirs), key=lambda x: -len(x[0]))
        self.files = {f: m for m in modules.values() for f in m.files}

    def module_of(self, path):
        if path in self.files:
            return self.files[path]
        for d, m in self.dirs:
            if path.startswith(d + "/"):
                return m
        return None


def project_files(root):
    for top in LIBRARY_ROOTS + OTHER_ROOTS:
        base = os.path.join(root, top)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if d not in ("build", "__pycache__"))
            for f in sorted(filenames):
                if f.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(dirpath, f), root)


def resolve(root, path, target):
    """Returns the rooted path an include names, or None when it is not a
    project file (a system header in quotes or a generated file)."""
    here = os.path.dirname(path)
    candidates = [os.path.normpath(os.path.join(here, target))]
    # Old test-support form: rooted at tests/.
    if path.startswith(("tests/", "bench/", "examples/", "fuzz/")):
        candidates.append(os.path.normpath(os.path.join("tests", target)))
    candidates.append(os.path.normpath(target))
    for c in candidates:
        if not c.startswith("..") and os.path.isfile(os.path.join(root, c)):
            return c
    return None


def check(root, fix):
    with open(os.path.join(root, MODULES_FILE), encoding="utf-8") as f:
        layout = Layout(read_modules(f.read()))
    findings = []
    fixed = 0
    for path in project_files(root):
        if FOREIGN_PLATFORM.search("/" + path):
            continue
        in_library = path.startswith(tuple(r + "/" for r in LIBRARY_ROOTS))
        own = layout.module_of(path) if in_library else None
        if in_library and own is None:
            findings.append(f"{path}: in no module of {MODULES_FILE}")
        full = os.path.join(root, path)
        with open(full, encoding="utf-8", errors="surrogateescape") as f:
            lines = f.read().split("\n")
        changed = False
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(2)
            rooted = resolve(root, path, target)
            where = f"{path}:{number}"
            if rooted is None:
                if target not in GENERATED:
                    findings.append(f'{where}: include "{target}" names no file of the project '
                                    f"(system headers take <>)")
                continue
            if rooted != target:
                if fix:
                    lines[number - 1] = f'{m.group(1)}"{rooted}"{m.group(3)}'
                    changed = True
                    fixed += 1
                else:
                    findings.append(f'{where}: include "{target}" is not rooted; write "{rooted}"')
            if not in_library:
                continue
            if rooted.startswith(tuple(r + "/" for r in OTHER_ROOTS)):
                findings.append(f"{where}: library source includes {rooted}")
                continue
            other = layout.module_of(rooted)
            if other is None or own is None or other is own:
                continue
            if other.name not in own.deps:
                findings.append(
                    f"{where}: module {own.name} may not use module {other.name} ({rooted}); "
                    f"{own.name} may use: {', '.join(own.deps) or 'no module'}")
        if changed:
            with open(full, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write("\n".join(lines))
    return findings, fixed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fix", action="store_true", help="rewrite unrooted includes")
    parser.add_argument("--root", default=ROOT, help="repository root")
    args = parser.parse_args()
    findings, fixed = check(args.root, args.fix)
    if fixed:
        print(f"rooted {fixed} include(s)")
    for line in findings:
        print(line)
    if findings:
        print(f"{len(findings)} layering finding(s); the graph is in {MODULES_FILE}", file=sys.stderr)
        return 1
    print("layering: every include is rooted and allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
