#!/usr/bin/env python3
"""The convention check on a small made-up tree: plain or unannotated mutex
members in library headers, plain mutexes in library sources, and local
clocks. Also the settings check (scripts/settings_table.py): the README
table made from the declaration, and a declared setting that no library
code reads."""

import os
import subprocess
import sys
import unittest

from temp_tree import TempTreeCase

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_conventions.py")
SETTINGS_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                               "settings_table.py")


class ConventionCheck(TempTreeCase):
    def setUp(self):
        super().setUp()
        self.write("VRLSdwan/Utils/KitClock.cpp", "int64_t nowMs() { return 0; }\n")
        self.write("VRLSdwan/Good/Guarded.h",
                   "class A {\n    vrl::Mutex lock_;\n    int n_ VRL_GUARDED_BY(lock_) = 0;\n};\n")
        self.write("VRLSdwan/Good/Table.cpp",
                   "namespace {\nvrl::Mutex gMutex;\nint gRows VRL_GUARDED_BY(gMutex) = 0;\n}\n"
                   "void add() {\n    vrl::LockGuard lk(gMutex);\n    ++gRows;\n}\n")

    def run_check(self):
        return subprocess.run([sys.executable, SCRIPT, self.root], capture_output=True, text=True, check=False)

    def test_clean_tree_passes(self):
        result = self.run_check()
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_findings(self):
        cases = [
            ("VRLKit/New/Plain.h", "class B {\n    mutable std::mutex mutex_;\n};\n", "mutex member mutex_ is a plain mutex"),
            ("VRLKit/New/Rec.h", "class B {\n    boost::recursive_mutex m;\n};\n", "mutex member m is a plain mutex"),
            ("VRLKit/New/Static.h", "class B {\n    static std::mutex s_;\n};\n", "mutex member s_ is a plain mutex"),
            ("VRLKit/New/Array.h", "class B {\n    std::mutex locks_[2][3];\n};\n", "mutex member locks_ is a plain mutex"),
            # Only the vendored tree is exempt, not the rest of VRLExternal.
            ("VRLExternal/glue/Plain.h", "class B {\n    std::mutex m_;\n};\n", "mutex member m_ is a plain mutex"),
            ("VRLKit/New/Idle.h", "class B {\n    vrl::Mutex idle_;\n    int n_;\n};\n", "mutex member idle_ guards nothing"),
            # A source's process-wide state: at namespace scope, as a
            # function-local static, or leaked on first use.
            ("VRLKit/New/Table.cpp", "namespace {\nstd::mutex gTableMutex;\nint gRows = 0;\n}\n",
             "VRLKit/New/Table.cpp:2: mutex gTableMutex is a plain mutex"),
            ("VRLKit/New/Local.cpp", "int next() {\n    static std::recursive_mutex m;\n    return 0;\n}\n",
             "VRLKit/New/Local.cpp:2: mutex m is a plain mutex"),
            ("VRLKit/New/Leaked.cpp",
             "std::mutex& lockOf() {\n    static std::mutex& m = *new std::mutex();\n    return m;\n}\n",
             "VRLKit/New/Leaked.cpp:2: mutex m is a plain mutex"),
            ("VRLExternal/glue/Cache.cpp", "static boost::mutex gCacheMutex;\n",
             "VRLExternal/glue/Cache.cpp:1: mutex gCacheMutex is a plain mutex"),
            ("VRLKit/New/Clock.cpp", "namespace {\nint64_t nowMs() { return 1; }\n}\n", "a local nowMs()"),
            ("VRLKit/New/IdleArray.h", "class B {\n    vrl::Mutex locks_[4];\n};\n", "mutex member locks_ guards nothing"),
            # An accessor that returns the mutex names it only where a
            # requirement uses the accessor.
            ("VRLKit/New/Returned.h",
             "class B {\n    vrl::Mutex& lock(int i) VRL_RETURN_CAPABILITY(locks_[i]) { return locks_[i]; }\n"
             "    vrl::Mutex locks_[4];\n};\n", "mutex member locks_ guards nothing"),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                self.write(path, text)
                result = self.run_check()
                self.assertEqual(result.returncode, 1)
                self.assertIn(expected, result.stdout)
                os.remove(os.path.join(self.root, path))

    def test_mutexes_named_through_their_requirements(self):
        # Arrays of locks guard their elements by index; an accessor that
        # returns one counts where a requirement names the accessor.
        self.write("VRLSdwan/Good/Indexed.h",
                   "class L {\n"
                   "    vrl::Mutex& lock(int i) VRL_RETURN_CAPABILITY(locks_[i]) { return locks_[i]; }\n"
                   "    int& slot(int i) VRL_REQUIRES(rows_[i]);\n"
                   "    vrl::Mutex locks_[4];\n"
                   "    vrl::Mutex rows_[4][2];\n"
                   "};\n"
                   "void consume(L& l, int i) VRL_REQUIRES(l.lock(i));\n")
        result = self.run_check()
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_vendored_headers_are_not_checked(self):
        self.write("VRLExternal/webrtc/rtc_base/event.h", "class E {\n    std::mutex mutex_;\n};\n")
        self.write("VRLExternal/webrtc/rtc_base/event.cc", "namespace {\nstd::mutex g_events;\n}\n")
        result = self.run_check()
        self.assertEqual(result.returncode, 0, result.stdout)


class SettingsTableCheck(TempTreeCase):
    TABLE = ("#define VRL_PROCESS_SETTINGS(X) \\\n"
             "    X(http, connectMs, Number, 4 * 1000, 1, 60000, Refuse, \"\", \"`S::connectMs`\", \\\n"
             "      \"connect \" \"time-out\") \\\n"
             "    X(relay, allowLocal, Flag, false, 0, 0, Refuse, \"on, off\", \"`S::setAllowLocal`\", \"loopback\")\n"
             "#define VRL_HELD_SETTINGS(X) \\\n"
             "    X(live, ioSeconds, Number, 10, 1, 99, RefuseLowClampHigh, \"\", \"`L::set`\", \"bound\")\n")
    README = ("# Kit\n\n<!-- settings table: made by scripts/settings_table.py --write-readme; edit "
              "VRLSdwan/Utils/KitSettingsTable.h instead -->\n<!-- end of settings table -->\n")

    def setUp(self):
        super().setUp()
        self.write("VRLSdwan/Utils/KitSettingsTable.h", self.TABLE)
        self.write("README.md", self.README)
        self.write("VRLSdwan/Http/Client.cpp",
                   "namespace cfg = vrl::settings::http;\nint f() { return cfg::connectMs.get(); }\n")
        self.write("VRLSdwan/Core/Relays.cpp", "bool g() { return vrl::settings::relay::allowLocal.get(); }\n")
        self.write("OXKit/Live/Push.h", "int t_ = settings::live::ioSeconds.initial();\n")

    def run_script(self, *args):
        return subprocess.run([sys.executable, SETTINGS_SCRIPT, "--root", self.root, *args], capture_output=True,
                              text=True, check=False)

    def test_table_is_written_and_then_current(self):
        self.assertEqual(self.run_script().returncode, 1)
        self.assertEqual(self.run_script("--write-readme").returncode, 0)
        with open(os.path.join(self.root, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        self.assertIn("| `http.connectMs` | `S::connectMs` | 4000 | 1 to 60000 | connect time-out |", readme)
        self.assertIn("| `live.ioSeconds` | `L::set` | 10 | 1 to 99; below refused, above taken as 99 | bound |",
                      readme)
        result = self.run_script("--check")
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_unread_settings_are_named(self):
        self.run_script("--write-readme")
        cases = [
            ("a process-wide row no code reads", "VRLSdwan/Core/Relays.cpp", "bool g() { return false; }\n",
             "relay.allowLocal is read nowhere"),
            ("a read only in a comment", "VRLSdwan/Core/Relays.cpp",
             "// vrl::settings::relay::allowLocal.get()\nbool g() { return false; }\n", "relay.allowLocal"),
            ("an alias of another section", "VRLSdwan/Http/Client.cpp",
             "namespace cfg = vrl::settings::relay;\nint f() { return cfg::connectMs.get(); }\n", "http.connectMs"),
            ("a held row read with get() instead of its start value", "OXKit/Live/Push.h",
             "int t_ = settings::live::ioSeconds.get();\n", "live.ioSeconds"),
        ]
        for what, path, text, expected in cases:
            with self.subTest(what):
                with open(os.path.join(self.root, path), encoding="utf-8") as f:
                    before = f.read()
                self.write(path, text)
                result = self.run_script()
                self.assertEqual(result.returncode, 1)
                self.assertIn(expected, result.stdout)
                self.write(path, before)


if __name__ == "__main__":
    unittest.main()
