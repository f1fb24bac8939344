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
    or a quoted include that names no file of the project; a project header
    included with <> is checked like a quoted one;
  - an outside library's header (FFmpeg, SDL2, X11, Opus, OpenSSL,
    PulseAudio, ...) included by a library source whose module neither lists
    that library nor uses a module that exposes it;
  - a module that lists another under DEPS but never includes its headers;
  - an include of another module's header that its PUBLIC_HEADERS omit;
  - an include of the assembly's headers from a library file other than
    the roots that build a stack (RESTRICTED_USERS);
  - a declared port (PORTS Owner::slot) whose owner is neither a class nor
    a header of its module, or that is not of that form;
  - an interface named *Port that no library class implements (a port
    nothing fills in the product).

  scripts/check_layering.py          check, exit status 1 on any finding
  scripts/check_layering.py --fix    rewrite unrooted includes to the rooted
                                     form (layering findings need a person)
  scripts/check_layering.py --print-map
                                     print the module map: per module its
                                     folders, size, uses, outside libraries,
                                     public headers and the ports it waits
                                     for (its PORTS)
  scripts/check_layering.py --write-readme
                                     regenerate the README's module section

The check also fails when the README's module section differs from the map.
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
ANGLE_INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>")
# Include prefixes of outside libraries and the dependency target
# (cmake/VRLDependencies.cmake) a module must list to use them.
OUTSIDE_PREFIXES = (
    ("libavutil/", "vrl::avutil"), ("libavcodec/", "vrl::avcodec"),
    ("libavformat/", "vrl::avformat"), ("libavdevice/", "vrl::avdevice"),
    ("libswscale/", "vrl::swscale"), ("libswresample/", "vrl::swresample"),
    ("SDL2/", "vrl::sdl2"), ("SDL.h", "vrl::sdl2"), ("pulse/", "vrl::pulse"),
    ("X11/extensions/", "vrl::x11capture"), ("X11/", "vrl::x11"),
    ("opus/", "vrl::opus"), ("opus.h", "vrl::opus"), ("openssl/", "vrl::openssl"),
    ("zlib.h", "vrl::zlib"), ("httplib.h", "vrl::httplib"), ("natpmp.h", "vrl::natpmp"),
    ("libyuv", "vrl::yuv"), ("modules/audio_processing/", "vrl::tgowt"),
)
# Declared edges whose code arrives with a later change, so the check of
# unused DEPS leaves them alone until then: module -> {dep: what needs it}
# ("*" for every dep). None is waiting now; an entry goes once its code lands.
RESERVED_EDGES = {}
# Modules only some files of their users may include: module -> path
# prefixes. The assembly of the client stacks is used by the two roots that
# build a stack (the kit object with its live-push factory, and the
# screen-share client), so no other part installs a port behind their back.
RESTRICTED_USERS = {
    "assembly": ("OXKit/OXKit.", "OXKit/OXLivePushPort.", "OXKit/ShareClient/ScreenRecorder."),
}
# Dependency targets that bring others with them (their interface links).
IMPLIED_LIBS = {
    "vrl::httplib": ("vrl::openssl", "vrl::zlib"),
    "vrl::x11capture": ("vrl::x11",),
    "vrl::x11": ("vrl::x11capture",),
}
# Made at configure time into <build>/generated, the second include root.
GENERATED = {"VRLSdwan/Utils/VRLObfuscateDict.inc", "VRLKit/Audio/rnnoise/RnnModelData.inc", "VRLDeclaredPorts.inc"}
KEYWORDS = {"LIBRARY", "DIRS", "FILES", "DEPS", "PUBLIC_LIBS", "PRIVATE_LIBS", "PUBLIC_HEADERS", "PORTS"}
LIB_KEYS = ("PUBLIC_LIBS", "PRIVATE_LIBS")


class Module:
    def __init__(self, name):
        self.name = name
        self.dirs = []
        self.files = []
        self.deps = []
        self.public_libs = []
        self.private_libs = []
        self.public_headers = []
        # Declared ports and hooks, "Owner::slot".
        self.ports = []
        # PUBLIC_HEADERS written with no header: no other module may include
        # any of this module's headers (the composition root, a leaf).
        self.surface_declared = False
        self.library = ""

    def hides(self, header):
        return self.surface_declared and header not in self.public_headers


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
                if word == "PUBLIC_HEADERS":
                    module.surface_declared = True
            elif key == "LIBRARY":
                module.library = word
            elif key == "DIRS":
                module.dirs.append(word.strip("/"))
            elif key == "FILES":
                module.files.append(word)
            elif key == "DEPS":
                module.deps.append(word)
            elif key == "PUBLIC_LIBS":
                module.public_libs.append(word)
            elif key == "PRIVATE_LIBS":
                module.private_libs.append(word)
            elif key == "PUBLIC_HEADERS":
                module.public_headers.append(word)
            elif key == "PORTS":
                module.ports.append(word)
        modules[module.name] = module
    return modules


class Layout:
    def __init__(self, modules):
        self.modules = modules
        # Longest folder first: a nested folder belongs to its own module.
        self.dirs = sorted(((d, m) for m in modules.values() for d in m.dirs), key=lambda x: -len(x[0]))
        self.files = {f: m for m in modules.values() for f in m.files}

    def allowed_libs(self, module):
        """The outside libraries a module may include: its own, and those
        that the modules it uses expose (their PUBLIC_LIBS, transitively)."""
        libs = set(module.public_libs) | set(module.private_libs)
        seen, todo = set(), list(module.deps)
        while todo:
            name = todo.pop()
            if name in seen or name not in self.modules:
                continue
            seen.add(name)
            libs |= set(self.modules[name].public_libs)
            todo.extend(self.modules[name].deps)
        for lib in list(libs):
            libs |= set(IMPLIED_LIBS.get(lib, ()))
        return libs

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
    used = {name: set() for name in layout.modules}
    has_sources = set()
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
        if own is not None and path.endswith((".cpp", ".cc", ".c")):
            has_sources.add(own.name)
        changed = False
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                angle = ANGLE_INCLUDE.match(line)
                if angle and in_library:
                    findings.extend(check_angle(root, layout, own, used, f"{path}:{number}", angle.group(1)))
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
            used[own.name].add(other.name)
            if other.hides(rooted):
                findings.append(f"{where}: {rooted} is not among module {other.name}'s PUBLIC_HEADERS")
            if other.name in RESTRICTED_USERS and not path.startswith(RESTRICTED_USERS[other.name]):
                findings.append(f"{where}: only files under {', '.join(p + '*' for p in RESTRICTED_USERS[other.name])} may include "
                                f"module {other.name}'s headers ({rooted})")
            if other.name not in own.deps:
                findings.append(
                    f"{where}: module {own.name} may not use module {other.name} ({rooted}); "
                    f"{own.name} may use: {', '.join(own.deps) or 'no module'}")
        if changed:
            with open(full, "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write("\n".join(lines))
    for name, module in layout.modules.items():
        if name not in has_sources:
            continue  # declared ahead of its code
        reserved = RESERVED_EDGES.get(name, {})
        for dep in module.deps:
            if dep == "foundation" or dep in reserved or "*" in reserved:
                continue
            if dep not in used[name]:
                findings.append(f"{MODULES_FILE}: module {name} lists {dep} under DEPS but includes none of its headers")
    return findings, fixed


def check_angle(root, layout, own, used, where, target):
    """An <...> include in a library source: a project header is held to the
    module graph like a quoted one; an outside library's header to the
    module's declared libraries."""
    if os.path.isfile(os.path.join(root, target)) and target.startswith(tuple(r + "/" for r in LIBRARY_ROOTS)):
        other = layout.module_of(target)
        if own is None or other is None or other is own:
            return []
        used[own.name].add(other.name)
        if other.hides(target):
            return [f"{where}: {target} is not among module {other.name}'s PUBLIC_HEADERS"]
        if other.name not in own.deps:
            return [f"{where}: module {own.name} may not use module {other.name} (<{target}>); "
                    f"{own.name} may use: {', '.join(own.deps) or 'no module'}"]
        return []
    if own is None:
        return []
    for prefix, lib in OUTSIDE_PREFIXES:
        if target.startswith(prefix):
            if lib not in layout.allowed_libs(own):
                return [f"{where}: module {own.name} includes <{target}> of {lib}, which it does not "
                        f"list under PUBLIC_LIBS or PRIVATE_LIBS"]
            return []
    return []


README = "README.md"
MAP_BEGIN = "<!-- module map: made by scripts/check_layering.py --write-readme; edit cmake/VRLModules.cmake instead -->"
MAP_END = "<!-- end of module map -->"
PORT_HEADER = re.compile(r"(^|/)(\w+Port)\.h$")


def library_sources(root, layout, module):
    for path in project_files(root):
        if path.startswith(tuple(r + "/" for r in LIBRARY_ROOTS)) and layout.module_of(path) is module:
            yield path


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="surrogateescape") as f:
        return f.read()


def port_interfaces(root, layout):
    """The interfaces named *Port (with no base class) in a module's own
    headers, each with the library classes that derive from it."""
    files = [p for p in project_files(root) if p.startswith(tuple(r + "/" for r in LIBRARY_ROOTS))]
    texts = {p: read(root, p) for p in files}
    ports = {}
    for path in files:
        m = PORT_HEADER.search(path)
        module = layout.module_of(path)
        if not m or module is None:
            continue
        name = m.group(2)
        # An interface of its own, not an adapter deriving from another.
        if not re.search(r"\bclass\s+%s\s*\{" % name, texts[path]):
            continue
        derive = re.compile(r"\b(?:class|struct)\s+(\w+)\b[^;{]*:\s*[^{;]*\bpublic\s+(?:\w+::)*%s\b" % name)
        implementers = sorted({c for text in texts.values() for c in derive.findall(text)})
        ports.setdefault(module.name, []).append((name, implementers, path))
    return ports


DECLARED_PORT = re.compile(r"^([A-Za-z_]\w*)::([A-Za-z_][\w.]*)$")


def check_ports(root, layout):
    """Findings on the declared ports and on the *Port interfaces."""
    findings = []
    headers = {}
    for path in project_files(root):
        if path.endswith((".h", ".hpp")) and path.startswith(tuple(r + "/" for r in LIBRARY_ROOTS)):
            module = layout.module_of(path)
            if module is not None:
                headers.setdefault(module.name, []).append(path)
    for name, module in layout.modules.items():
        own = headers.get(name, [])
        texts = [read(root, p) for p in own]
        stems = {os.path.splitext(os.path.basename(p))[0] for p in own}
        for port in module.ports:
            m = DECLARED_PORT.match(port)
            if not m:
                findings.append(f"{MODULES_FILE}: module {name} declares port {port}, not of the form Owner::slot")
                continue
            owner = m.group(1)
            defined = re.compile(r"\b(?:class|struct)\s+(?:\w+\s+)?%s\b[^;]*\{" % owner)
            if owner not in stems and not any(defined.search(t) for t in texts):
                findings.append(f"{MODULES_FILE}: module {name} declares port {port}, but {owner} is neither "
                                f"a class nor a header of that module")
    for name, interfaces in port_interfaces(root, layout).items():
        for port, implementers, path in interfaces:
            if not implementers:
                findings.append(f"{path}: interface {port} of module {name} has no implementer in the library "
                                f"(nothing fills it in the product)")
    return findings


def module_map(root, layout, with_size):
    rows = []
    head = "| module | library | folders | uses | outside libraries | public headers | ports it waits for |"
    if with_size:
        head += " lines |"
    rows.append(head)
    rows.append("|" + "---|" * head.count(" |"))
    for name, m in layout.modules.items():
        folders = ", ".join(f"`{d}`" for d in m.dirs + m.files)
        libs = ", ".join(l.replace("vrl::", "") for l in m.public_libs + m.private_libs) or "-"
        surface = str(len(m.public_headers)) if m.surface_declared else "not declared"
        declared = ", ".join(f"`{p}`" for p in m.ports) or "-"
        row = f"| {name} | {m.library} | {folders} | {', '.join(m.deps) or '-'} | {libs} | {surface} | {declared} |"
        if with_size:
            lines = sum(read(root, p).count("\n") for p in library_sources(root, layout, m))
            row += f" {lines} |"
        rows.append(row)
    return "\n".join(rows) + "\n"


def readme_block(root, layout):
    return MAP_BEGIN + "\n\n" + module_map(root, layout, False) + "\n" + MAP_END


def check_readme(root, layout, write):
    path = os.path.join(root, README)
    if not os.path.isfile(path):
        return []
    text = read(root, README)
    begin, end = text.find(MAP_BEGIN), text.find(MAP_END)
    if begin < 0 or end < begin:
        return [f"{README}: no module map section (run scripts/check_layering.py --write-readme)"]
    current = text[begin:end + len(MAP_END)]
    wanted = readme_block(root, layout)
    if current == wanted:
        return []
    if write:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text[:begin] + wanted + text[end + len(MAP_END):])
        return []
    return [f"{README}: the module map differs from cmake/VRLModules.cmake and the code "
            f"(run scripts/check_layering.py --write-readme)"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--fix", action="store_true", help="rewrite unrooted includes")
    parser.add_argument("--root", default=ROOT, help="repository root")
    parser.add_argument("--print-map", action="store_true", help="print the module map and exit")
    parser.add_argument("--write-readme", action="store_true", help="regenerate the README's module map")
    args = parser.parse_args()
    with open(os.path.join(args.root, MODULES_FILE), encoding="utf-8") as f:
        layout = Layout(read_modules(f.read()))
    if args.print_map:
        sys.stdout.write(module_map(args.root, layout, True))
        return 0
    findings, fixed = check(args.root, args.fix)
    findings += check_ports(args.root, layout)
    findings += check_readme(args.root, layout, args.write_readme)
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
