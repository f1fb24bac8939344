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

    def test_other_spellings_are_named(self):
        cases = [
            ("Json::parse by another letter case",
             {"VRLSdwan/A/A.cpp": "void f() {\n    auto j = Json::parse(t);\n}\n"}, "VRLSdwan/A/A.cpp:2:"),
            ("an alias declared in another file",
             {"VRLSdwan/A/Doc.h": "using Doc = nlohmann::json;\n",
              "VRLSdwan/A/A.cpp": "void f() {\n    auto j = Doc::parse(t);\n}\n"}, "VRLSdwan/A/A.cpp:2:"),
            ("a typedef", {"VRLKit/A/A.cpp": "typedef nlohmann::ordered_json Doc;\nauto j = Doc::accept(t);\n"},
             "VRLKit/A/A.cpp:2:"),
            ("a template's parameter",
             {"OXKit/A/A.h": "template <class J>\nJ read(const std::string& t) {\n    return J::parse(t);\n}\n"},
             "OXKit/A/A.h:3:"),
            ("decltype", {"VRLKit/A/A.cpp": "nlohmann::json j;\nj = decltype(j)::parse(t);\n"}, "VRLKit/A/A.cpp:2:"),
            ("a stream read", {"VRLKit/A/A.cpp": "void f(std::istream& in) {\n    nlohmann::json j;\n    in >> j;\n}\n"},
             "VRLKit/A/A.cpp:3:"),
            ("a stream read the other way",
             {"VRLKit/A/A.cpp": "void f(std::istream& in, json& doc) {\n    doc << in;\n}\n"}, "VRLKit/A/A.cpp:2:"),
            ("a literal", {"VRLKit/A/A.cpp": 'void f() {\n    auto j = R"({\"a\":1})"_json;\n}\n'}, "VRLKit/A/A.cpp:2:"),
            ("split over lines", {"VRLKit/A/A.cpp": "void f() {\n    auto j = nlohmann::json::\n        parse(t);\n}\n"},
             "VRLKit/A/A.cpp:2:"),
        ]
        for name, files, where in cases:
            with self.subTest(name):
                rc, out = self.run_on(files)
                self.assertEqual(rc, 1, out)
                self.assertIn(where, out)

    def test_other_parsers_and_writes_pass(self):
        rc, out = self.run_on({
            "VRLSdwan/B/B.cpp": "void f(const nlohmann::json& j, std::ostream& out) {\n"
                                "    VRLJsonGuard::parse(text, doc);\n"
                                "    auto hp = VRLHostPort::parse(text);\n"
                                "    out << j;\n"
                                "    auto p = \"/a\"_json_pointer;\n"
                                "}\n"
                                "template <class T>\nint g() { return T::value; }\n",
        })
        self.assertEqual((rc, out), (0, ""))

    def test_guard_comments_and_tests_pass(self):
        rc, out = self.run_on({
            "VRLSdwan/Utils/VRLJsonGuard.cpp": "out = nlohmann::json::parse(data, data + size);\n",
            "VRLSdwan/B/B.cpp": "// unlike json::parse(text)\n/* json::parse(x) */ VRLJsonGuard::parse(text, j);\n",
            "tests/T.cpp": "auto j = json::parse(text);\n",
        })
        self.assertEqual((rc, out), (0, ""))


if __name__ == "__main__":
    unittest.main()
