#!/usr/bin/env python3
"""Checks conventions of the libraries' code that the compiler cannot see.

  - A mutex member of a library header is a vrl::Mutex or vrl::RecursiveMutex
    (VRLSdwan/Utils/VRLMutex.h) and guards something named in the same
    header (VRL_GUARDED_BY, VRL_PT_GUARDED_BY, VRL_REQUIRES, VRL_EXCLUDES,
    directly or through an accessor declared VRL_RETURN_CAPABILITY), so the
    clang build's thread-safety analysis checks every access. No header may
    keep a plain mutex. Vendored code (EXEMPT below) is not edited and not
    checked.
  - A library source (.cpp) declares no plain mutex either: not at namespace
    scope, not as a static (file scope or function-local), not as a member
    of a class it defines. Process-wide tables and registries keep a
    vrl::Mutex beside the state it guards, so the analysis sees them too.
  - "Now" is read from vrl::KitClock by name (steadyMs, wallMs, serverMs):
    no other nowMs() is defined in the libraries.

  scripts/check_conventions.py       exit status 1 on any finding
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIBRARY_ROOTS = ("VRLSdwan", "VRLKit", "VRLExternal", "OXKit")
CLOCK_FILES = ("VRLSdwan/Utils/KitClock.h", "VRLSdwan/Utils/KitClock.cpp")
# Directories and files the mutex check skips, each with its reason.
EXEMPT = {
    "VRLExternal/webrtc/": "vendored",
    "VRLSdwan/Utils/VRLMutex.h": "the annotated mutex types themselves, built on the standard ones",
}
PLAIN_MUTEX = re.compile(
    r"^\s*(?:static\s+|inline\s+|mutable\s+)*(?:std::|boost::)(?:recursive_|shared_|timed_|recursive_timed_)?mutex\s+(\w+)\s*(?:\[[^\]]*\]\s*)*[;{]",
    re.M)
# In a source also a static reference or pointer to one, and an accessor
# that returns one.
SOURCE_PLAIN_MUTEX = re.compile(
    r"^\s*(?:static\s+|inline\s+|mutable\s+|thread_local\s+)*(?:std::|boost::)"
    r"(?:recursive_|shared_|timed_|recursive_timed_)?mutex\s*[&*]?\s*(\w+)\s*(?:\[[^\]]*\]\s*)*[;{=(]",
    re.M)
ANNOTATED_MUTEX = re.compile(r"^\s*(?:mutable\s+)?(?:vrl::)?(?:Recursive)?Mutex\s+(\w+)\s*(?:\[[^\]]*\]\s*)*[;{]", re.M)
NOW_DEFINITION = re.compile(r"\b(?:int64_t|uint64_t|long long|auto)\s+(?:\w+::)*nowMs\s*\(\s*\)\s*(?:noexcept\s*)?\{")


def library_files(root, suffixes):
    for top in LIBRARY_ROOTS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames[:] = sorted(dirnames)
            for f in sorted(filenames):
                if f.endswith(suffixes):
                    yield os.path.relpath(os.path.join(dirpath, f), root)


def names_mutex(text, name):
    """True when the header's annotations name the mutex, directly or through
    an accessor that returns it."""
    if re.search(r"VRL_(?:PT_)?GUARDED_BY\(\s*%s\s*\)|VRL_(?:REQUIRES|EXCLUDES)\([^)]*\b%s\b" % (name, name), text):
        return True
    for accessor in re.findall(r"(\w+)\s*\([^)]*\)\s*(?:const\s*)?VRL_RETURN_CAPABILITY\(\s*%s\b" % name, text):
        if re.search(r"VRL_(?:REQUIRES|EXCLUDES)\([^)]*\b%s\s*\(" % accessor, text):
            return True
    return False


def exemption(path):
    for prefix, reason in EXEMPT.items():
        if path == prefix or (prefix.endswith("/") and path.startswith(prefix)):
            return reason
    return None


def check(root):
    findings = []
    for path in library_files(root, (".h", ".hpp")):
        if exemption(path):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for name in PLAIN_MUTEX.findall(text):
            findings.append(f"{path}: mutex member {name} is a plain mutex; use vrl::Mutex or "
                            f"vrl::RecursiveMutex with VRL_GUARDED_BY on what it guards")
        # VRLExternal's own code has its own Mutex type.
        annotated = [] if path.startswith("VRLExternal/") else ANNOTATED_MUTEX.findall(text)
        for name in annotated:
            # A mutex that serialises calls rather than guarding members is
            # named by the VRL_EXCLUDES of the functions that take it.
            if not names_mutex(text, name):
                findings.append(f"{path}: mutex member {name} guards nothing named in the header "
                                f"(VRL_GUARDED_BY({name}) on the state it protects)")
    for path in library_files(root, (".cpp", ".cc")):
        if exemption(path):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for match in SOURCE_PLAIN_MUTEX.finditer(text):
            name = match.group(1)
            number = text.count("\n", 0, match.start(1)) + 1
            findings.append(f"{path}:{number}: mutex {name} is a plain mutex; use vrl::Mutex or "
                            f"vrl::RecursiveMutex with VRL_GUARDED_BY on what it guards")
    for path in library_files(root, (".h", ".hpp", ".cpp", ".cc")):
        if path in CLOCK_FILES:
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                if NOW_DEFINITION.search(line):
                    findings.append(f"{path}:{number}: a local nowMs(); call vrl::KitClock::steadyMs, "
                                    f"wallMs or serverMs by name")
    return findings


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else ROOT
    findings = check(root)
    for line in findings:
        print(line)
    if findings:
        print(f"{len(findings)} convention finding(s)", file=sys.stderr)
        return 1
    print("conventions: mutexes annotated, time read from the kit clock")
    return 0


if __name__ == "__main__":
    sys.exit(main())
