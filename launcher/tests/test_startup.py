import os, unittest
from launcher_fixture import *

class Smoke(LauncherCase):
    def test_smoke(self):
        b = self.installed()
        b.version_json(identifier="com.example.notes", channel="stable", name="Notes", version="1.0")
        b.standin("bin/bun.exe")
        b.standin("Resources/uninstall")
        r = b.run(env={"QVN_STANDIN_EXIT_BUN": "7"})
        print(r, r.lines)
        print(b.records("bun"))
        print(b.records("uninstall"))
        r = b.run(["--uninstall"])
        print(r.lines)

if __name__ == "__main__":
    unittest.main()
