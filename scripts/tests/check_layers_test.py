#!/usr/bin/env python3
"""scripts/check_layers on small trees: each case a few files, a target model and the includes the
check must refuse (none: it must pass)."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_layers")

# Every case's tree: lib/ (a library with a public dependency on base/ and a private one on priv/),
# base/, priv/, iface/ (header only), driver/ and cncsim/.
FILES = {
    "base/base.h": "",
    "base/base.cpp": '#include "base/base.h"\n',
    "priv/priv.h": "",
    "priv/priv.cpp": '#include "priv/priv.h"\n',
    "lib/lib.h": '#include "base/base.h"\n',
    "lib/lib.cpp": '#include "lib/lib.h"\n#include "priv/priv.h"\n',
    "lib/local.h": "",
    "iface/iface.h": "",
    "loose/loose.h": "",
    "cncsim/sim.h": "",
    "cncsim/sim.cpp": '#include "cncsim/sim.h"\n',
}

MODEL = """target\tbase\tSTATIC_LIBRARY\t{top}/base
source\tbase\tbase.cpp
target\tpriv\tSTATIC_LIBRARY\t{top}/priv
source\tpriv\tpriv.cpp
target\tlib\tSTATIC_LIBRARY\t{top}/lib
source\tlib\tlib.cpp
link\tlib\tbase\tprivate
link\tlib\tbase\tpublic
link\tlib\tpriv\tprivate
target\tiface\tINTERFACE_LIBRARY\t{top}/iface
source\tiface\tiface.h
target\tsim\tSTATIC_LIBRARY\t{top}/cncsim
source\tsim\tsim.cpp
target\tapp\tEXECUTABLE\t{top}/app
source\tapp\tapp.cpp
link\tapp\tlib\tprivate
link\tapp\tiface\tprivate
link\tapp\tsim\tprivate
target\tdaemon\tEXECUTABLE\t{top}/driver
source\tdaemon\t{top}/driver/daemon.cpp
link\tdaemon\tsim\tprivate
"""

CASES = [
    # (what, file, its text, the include refused or None)
    ("a linked library's header", "app/app.cpp", '#include "lib/lib.h"\n', None),
    ("a header passed on publicly", "app/app.cpp", '#include "base/base.h"\n', None),
    ("a header-only library's listed header", "app/app.cpp", '#include "iface/iface.h"\n', None),
    ("a header found beside the file", "app/app.cpp", '#include "app.h"\n', None),
    ("a header of a library linked by a library privately", "app/app.cpp", '#include "priv/priv.h"\n',
     "app/app.cpp:1: includes priv/priv.h of priv, which app does not link"),
    ("a header of a library not linked", "base/base.cpp", '#include "base/base.h"\n#include "lib/lib.h"\n',
     "base/base.cpp:2: includes lib/lib.h of lib, which base does not link"),
    ("another folder's private header", "app/app.cpp", '\n\n#include "loose/loose.h"\n',
     "app/app.cpp:3: includes loose/loose.h, which belongs to no target"),
    ("an own folder's private header", "lib/lib.cpp", '#include "lib/local.h"\n', None),
    ("a header included by an own header", "lib/lib.h", '#include "lib/local.h"\n#include "iface/iface.h"\n',
     "lib/lib.h:2: includes iface/iface.h of iface, which lib does not link"),
    ("the simulator from driver/, linked or not", "driver/daemon.cpp", '#include "cncsim/sim.h"\n',
     "driver/daemon.cpp:1: includes cncsim/sim.h: the driver reaches"),
]


class CheckLayers(unittest.TestCase):
    def run_case(self, path, text):
        with tempfile.TemporaryDirectory() as top:
            files = dict(FILES, **{"app/app.cpp": "", "app/app.h": "", "driver/daemon.cpp": ""})
            files[path] = text
            for name, content in files.items():
                os.makedirs(os.path.join(top, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(top, name), "w") as f:
                    f.write(content)
            model = os.path.join(top, "model.tsv")
            with open(model, "w") as f:
                f.write(MODEL.format(top=top))
            return subprocess.run([sys.executable, CHECK, top, model], capture_output=True, text=True)

    def test_cases(self):
        for what, path, text, refused in CASES:
            with self.subTest(what):
                result = self.run_case(path, text)
                if refused is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn(refused, result.stdout)

    def test_an_empty_model_is_no_pass(self):
        with tempfile.TemporaryDirectory() as top:
            model = os.path.join(top, "model.tsv")
            open(model, "w").close()
            result = subprocess.run([sys.executable, CHECK, top, model], capture_output=True, text=True)
            self.assertEqual(result.returncode, 2, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
