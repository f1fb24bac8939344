#!/usr/bin/env python3
"""The layering check on a small made-up tree: it refuses an include of a
module that is not declared as used, accepts a declared one, and roots a
folder-relative include with --fix."""

import os
import subprocess
import sys
import unittest

from temp_tree import TempTreeCase

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layering.py")

MODULES = """
vrl_add_module(base LIBRARY VRLKit
  DIRS VRLSdwan/Base
  PUBLIC_LIBS vrl::asio)
vrl_add_module(mid LIBRARY VRLKit
  DIRS VRLSdwan/Mid
  DEPS base)
# A nested folder belongs to its own module.
vrl_add_module(top LIBRARY VRLKit
  DIRS VRLSdwan/Mid/Top
  DEPS base mid)
"""


class LayeringCheck(TempTreeCase):
    def setUp(self):
        super().setUp()
        self.write("cmake/VRLModules.cmake", MODULES)
        self.write("VRLSdwan/Base/Base.h", "#pragma once\n")
        self.write("VRLSdwan/Mid/Mid.h", '#pragma once\n#include "VRLSdwan/Base/Base.h"\n')
        self.write("VRLSdwan/Mid/Top/Top.h", '#pragma once\n#include "VRLSdwan/Mid/Mid.h"\n')

    def run_check(self, *args):
        return subprocess.run([sys.executable, SCRIPT, "--root", self.root, *args],
                              capture_output=True, text=True, check=False)

    def test_declared_uses_pass(self):
        result = self.run_check()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_include_of_an_undeclared_module_fails(self):
        cases = [
            ("VRLSdwan/Base/Up.cpp", '#include "VRLSdwan/Mid/Mid.h"\n', "module base may not use module mid"),
            ("VRLSdwan/Mid/Up.cpp", '#include "VRLSdwan/Mid/Top/Top.h"\n', "module mid may not use module top"),
            ("VRLSdwan/Base/Test.cpp", '#include "tests/support/X.h"\n', "library source includes tests/"),
            ("VRLSdwan/Loose/New.cpp", "", "in no module"),
            ("VRLSdwan/Base/Angle.cpp", "#include <VRLSdwan/Mid/Mid.h>\n", "module base may not use module mid"),
            ("VRLSdwan/Mid/Codec.cpp", "#include <libavcodec/avcodec.h>\n", "does not list under PUBLIC_LIBS"),
            ("VRLSdwan/Mid/Top/Top.cpp", "", "module top lists base under DEPS but includes none"),
        ]
        self.write("tests/support/X.h", "#pragma once\n")
        for path, text, expected in cases:
            with self.subTest(path=path):
                self.write(path, text)
                result = self.run_check()
                self.assertEqual(result.returncode, 1)
                self.assertIn(expected, result.stdout)
                os.remove(os.path.join(self.root, path))

    def test_a_declared_surface_holds_other_modules_to_its_headers(self):
        # mid's users may include Mid.h only; top declares an empty surface.
        self.write("cmake/VRLModules.cmake",
                   MODULES.replace("  DEPS base)", "  DEPS base\n  PUBLIC_HEADERS VRLSdwan/Mid/Mid.h)")
                   .replace("  DEPS base mid)", "  DEPS base mid\n  PUBLIC_HEADERS)"))
        self.write("VRLSdwan/Mid/Inner.h", "#pragma once\n")
        self.write("VRLSdwan/Mid/Top/Tops.h", "#pragma once\n")
        self.assertEqual(self.run_check().returncode, 0)
        cases = [
            ("VRLSdwan/Mid/Top/Inner.cpp", '#include "VRLSdwan/Mid/Inner.h"\n',
             "VRLSdwan/Mid/Inner.h is not among module mid's PUBLIC_HEADERS"),
            ("VRLSdwan/Mid/Top/Angle.cpp", "#include <VRLSdwan/Mid/Inner.h>\n",
             "VRLSdwan/Mid/Inner.h is not among module mid's PUBLIC_HEADERS"),
            ("VRLSdwan/Mid/Top/Own.h", '#include "VRLSdwan/Mid/Top/Tops.h"\n', None),
            ("tests/TopTest.cpp", '#include "VRLSdwan/Mid/Inner.h"\n', None),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path):
                self.write(path, text)
                result = self.run_check()
                if expected is None:
                    self.assertEqual(result.returncode, 0, result.stdout)
                else:
                    self.assertEqual(result.returncode, 1)
                    self.assertIn(expected, result.stdout)
                os.remove(os.path.join(self.root, path))
        self.assertIn("| top | VRLKit | `VRLSdwan/Mid/Top` | base, mid | - | 0 |", self.run_check("--print-map").stdout)

    def test_outside_headers_follow_the_declared_libraries(self):
        # base exposes asio publicly, so its users may include it; a private
        # library of base is not theirs.
        self.write("VRLSdwan/Base/Impl.cpp", "#include <openssl/evp.h>\n")
        self.write("VRLSdwan/Mid/Uses.cpp", "#include <boost/asio.hpp>\n#include <vector>\n")
        self.assertEqual(self.run_check().returncode, 1)
        self.write("cmake/VRLModules.cmake", MODULES.replace("PUBLIC_LIBS vrl::asio", "PUBLIC_LIBS vrl::asio\n  PRIVATE_LIBS vrl::openssl"))
        result = self.run_check()
        self.assertEqual(result.returncode, 0, result.stdout)
        self.write("VRLSdwan/Mid/Crypto.cpp", "#include <openssl/evp.h>\n")
        result = self.run_check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("module mid includes <openssl/evp.h> of vrl::openssl", result.stdout)

    def test_a_stale_module_map_in_the_readme_fails_until_rewritten(self):
        begin = "<!-- module map: made by scripts/check_layering.py --write-readme; edit cmake/VRLModules.cmake instead -->"
        self.write("README.md", f"# Kit\n\n{begin}\n<!-- end of module map -->\n\nmore\n")
        result = self.run_check()
        self.assertEqual(result.returncode, 1)
        self.assertIn("module map differs", result.stdout)
        self.assertEqual(self.run_check("--write-readme").returncode, 0)
        with open(os.path.join(self.root, "README.md"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn("| mid | VRLKit | `VRLSdwan/Mid` | base |", text)
        self.assertTrue(text.endswith("<!-- end of module map -->\n\nmore\n"))
        self.assertEqual(self.run_check().returncode, 0)

    def test_fix_roots_folder_relative_includes(self):
        self.write("VRLSdwan/Mid/Mid.cpp", '#include "Mid.h"\n#include "../Base/Base.h"\n')
        self.assertEqual(self.run_check().returncode, 1)
        self.assertEqual(self.run_check("--fix").returncode, 0)
        with open(os.path.join(self.root, "VRLSdwan/Mid/Mid.cpp"), encoding="utf-8") as f:
            self.assertEqual(f.read(), '#include "VRLSdwan/Mid/Mid.h"\n#include "VRLSdwan/Base/Base.h"\n')


if __name__ == "__main__":
    unittest.main()
