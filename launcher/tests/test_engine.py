"""The real engine: bun.exe started by the launcher, through the starter with
a sealed pack and plainly with Resources\\main.js."""
import os
import shutil
import unittest

from launcher_fixture import LauncherCase, c_path, seal_pack, sha256_file

BUN = os.environ["QVN_BUN_EXE"]
IDENTITY = '{"identifier":"com.example.notes","channel":"stable","name":"Notes","version":"1.0.0"}'

# Writes what it was given to the marker file and ends with a chosen code.
SCRIPT = b"""
const fs = require("fs");
fs.writeFileSync(process.env.QVN_MARKER, JSON.stringify({argv: process.argv.slice(2), cwd: process.cwd(),
  cache: process.env.BUN_RUNTIME_TRANSPILER_CACHE_PATH ?? null, secret: process.env.NOT_ALLOWED ?? null}));
process.exit(Number(process.env.QVN_EXIT_WITH));
"""


class RealEngine(LauncherCase):
    def bundle(self):
        b = self.installed()
        shutil.copyfile(BUN, os.path.join(b.bin, "bun.exe"))
        for name in ("uninstall.exe", ".electrobun-uninstall.json"):
            open(os.path.join(b.channel_root, name), "w").close()
        b.write("Resources/version.json", IDENTITY)
        return b

    def marker(self):
        import json
        with open(os.path.join(self.case_dir, "marker.json")) as f:
            return json.load(f)

    def env(self, code):
        return {"QVN_MARKER": c_path(os.path.join(self.case_dir, "marker.json")), "QVN_EXIT_WITH": str(code),
                "NOT_ALLOWED": "leak"}

    def test_sealed_pack_through_the_starter(self):
        b = self.bundle()
        b.write("Resources/starter.toml", b"")
        b.write("Resources/start.pack", seal_pack([("bun.exe", sha256_file(os.path.join(b.bin, "bun.exe")))], SCRIPT))
        r = b.run(env=self.env(37), timeout=300)
        self.assertEqual(r.code, 37, r)
        got = self.marker()
        self.assertEqual(got["cache"], "0")
        self.assertIsNone(got["secret"])
        self.assertEqual(got["cwd"].lower(), c_path(b.bin).lower())

    def test_main_js_without_a_pack(self):
        b = self.bundle()
        b.write("Resources/main.js", SCRIPT)
        r = b.run(env=self.env(41), timeout=300)
        self.assertEqual(r.code, 41, r)
        got = self.marker()
        self.assertEqual(got["secret"], "leak")
        self.assertEqual(got["cwd"].lower(), c_path(b.bin).lower())


if __name__ == "__main__":
    unittest.main()
