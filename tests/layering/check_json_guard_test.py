#!/usr/bin/env python3
"""The JSON depth-guard check on a small made-up tree: it names library
parses that bypass the guard in any spelling, and accepts the guard itself,
guarded parses, comments and test code."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_json_guard.py")


class JsonGuardCheck(unittest.TestCase):
    def run_on(self, files):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w") as fh:
                    fh.write(text)
            r = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
            return r.returncode, r.stdout

    def test_bypasses_are_named(self):
        cases = [
            "auto j = json::parse(text);",
            "auto j = nlohmann::json::parse(a, b);",
            "auto j = nlohmann::ordered_json::parse(text);",
            "bool ok = json::accept(text);",
            "auto j = json :: from_cbor(bytes);",
            "auto j = nlohmann::basic_json<std::map>::parse(text);",
        ]
        for line in cases:
            with self.subTest(line=line):
                rc, out = self.run_on({"VRLKit/A/A.cpp": "void f() {\n    %s\n}\n" % line})
                self.assertEqual(rc, 1)
                self.assertIn("VRLKit/A/A.cpp:2:", out)

    def test_guard_comments_and_tests_pass(self):
        rc, out = self.run_on({
            "VRLSdwan/Utils/VRLJsonGuard.cpp": "out = nlohmann::json::parse(data, data + size);\n",
            "VRLSdwan/B/B.cpp": "// unlike json::parse(text)\n/* json::parse(x) */ VRLJsonGuard::parse(text, j);\n",
            "tests/T.cpp": "auto j = json::parse(text);\n",
        })
        self.assertEqual((rc, out), (0, ""))


if __name__ == "__main__":
    unittest.main()
