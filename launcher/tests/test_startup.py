"""Launcher start-up: the main process from build.json, the install identity
and location, the --uninstall hand-off and the install-record bootstrap."""
import json
import os
import shutil
import unittest

from launcher_fixture import STANDIN, Bundle, LauncherCase, c_path, env_of

IDENTITY = {"identifier": "com.example.notes", "channel": "stable", "name": "Notes", "version": "1.0.0"}
WARNING = "Warning: could not bootstrap v2 install records: error."


def programs(bundle):
    for name in ("bun.exe", "hollowmere.exe", "main.exe"):
        bundle.standin(os.path.join(os.path.basename(bundle.bin), name))


def started(bundle):
    return [stem for stem in ("bun", "hollowmere", "main") if bundle.records(stem)]


class MainProcessChoice(LauncherCase):
    def test_build_json_table(self):
        zig = '{"mainProcess":"zig"}'
        cases = [
            ("missing", None, "bun"),
            ("bun", '{"mainProcess":"bun"}', "bun"),
            ("hollowmere", '{"mainProcess":"hollowmere"}', "hollowmere"),
            ("zig", zig, "main"),
            ("rust", '{"mainProcess":"rust"}', "main"),
            ("go", '{"mainProcess":"go"}', "main"),
            ("odin", '{"mainProcess":"odin"}', "main"),
            ("Odin in other case", '{"mainProcess":"Odin"}', "bun"),
            ("Hollowmere in other case", '{"mainProcess":"Hollowmere"}', "bun"),
            ("10239 bytes", zig + " " * (10239 - len(zig)), "main"),
            ("10240 bytes", zig + " " * (10240 - len(zig)), "bun"),
            ("duplicate key at the top", '{"mainProcess":"zig","mainProcess":"zig"}', "bun"),
            ("duplicate key nested", '{"mainProcess":"zig","extra":[{"k":1,"k":1}]}', "bun"),
            ("array root", '[{"mainProcess":"zig"}]', "bun"),
            ("string root", '"zig"', "bun"),
            ("not JSON", "mainProcess=zig", "bun"),
            ("a folder named build.json", "folder", "bun"),
        ]
        for name, content, expect in cases:
            with self.subTest(name):
                b = self.loose(name.replace(" ", "_"))
                programs(b)
                if content == "folder":
                    os.makedirs(os.path.join(b.resources, "build.json"))
                elif content is not None:
                    b.write("Resources/build.json", content)
                r = b.run()
                self.assertEqual(r.code, 0, r)
                self.assertEqual(started(b), [expect], r)
                rec = b.records(expect)
                folder = c_path(b.bin)
                program = folder + "\\" + expect + ".exe"
                if expect == "main":
                    self.assertEqual(rec["argv"], [program])
                    self.assertIn("Spawning: " + program + " ", r.lines)
                else:
                    main_js = folder + "\\..\\Resources\\main.js"
                    self.assertEqual(rec["argv"], [program, main_js])
                    self.assertIn("Spawning: " + program + " " + main_js, r.lines)
                self.assertEqual(rec["cwd"], folder)

    def test_start_up_lines_and_ignored_arguments(self):
        for args in ([], ["--Uninstall"], ["/uninstall"], ["--quiet", "--uninstall"], ["x", "y z"]):
            with self.subTest(args=args):
                b = self.loose("args" + str(len(os.listdir(self.case_dir))))
                programs(b)
                r = b.run(args)
                self.assertEqual(r.code, 0, r)
                self.assertEqual(r.lines[:2], ["Launcher starting on windows...",
                                               "Current directory: " + c_path(b.bin)])
                rec = b.records("bun")
                self.assertEqual(len(rec["argv"]), 2, rec["argv"])


class IdentityAndLocation(LauncherCase):
    def run_case(self, bundle, identity, env=None):
        programs(bundle)
        bundle.standin("Resources/uninstall")
        if identity is not None:
            bundle.write("Resources/version.json", identity if isinstance(identity, str) else json.dumps(identity))
        r = bundle.run(env=env)
        self.assertEqual(r.code, 0, r)
        child = env_of(bundle.records("bun"))
        return r, child

    def test_location_table(self):
        # (name, bundle maker, ELECTROBUN_INSTALL_ROOT_NAME, bootstrap runs)
        cases = [
            ("valid layout", lambda: self.installed(), "stable", True),
            ("another install root name", lambda: self.installed(root_name="stable-2"), "stable-2", True),
            ("non-ASCII base and root name", lambda: self.installed(base="L\u00f6kal \u65e5\u672c",
                                                                    root_name="st\u00e4ble"), "st\u00e4ble", True),
            ("identifier folder differs", lambda: self.installed(identifier="com.example.other"), "stable", False),
            ("identifier differs in case", lambda: self.installed(identifier="com.example.NOTES"), "stable", False),
            ("install root name with %", lambda: self.installed(root_name="st%able"), "stable", False),
            ("launcher not in bin", lambda: self.bundle_at(os.path.join("Local", "com.example.notes", "stable", "app"), "bin2"), "stable", False),
            ("launcher copied outside the layout", lambda: self.loose("Desktop/portable"), "stable", False),
        ]
        for name, make, root_name, bootstrap in cases:
            with self.subTest(name):
                self.setUp()
                b = make()
                r, child = self.run_case(b, IDENTITY)
                self.assertEqual(child.get("ELECTROBUN_INSTALL_ROOT_NAME"), root_name, r)
                self.assertEqual(b.records("uninstall") is not None, bootstrap, r)
                self.assertFalse(any(l.startswith("Warning:") for l in r.lines), r)
                self.assertEqual(child["ICU_DATA"], c_path(b.bin))
                if bootstrap:
                    self.assertEqual(b.records("uninstall")["argv"][2], c_path(b.channel_root))

    def bundle_at(self, app_rel, bin_name):
        b = Bundle(self.case_dir, os.path.join(self.case_dir, app_rel))
        # The launcher stands in another folder beside Resources.
        other = os.path.join(b.app, bin_name)
        os.makedirs(other, exist_ok=True)
        os.replace(b.launcher, os.path.join(other, "launcher.exe"))
        os.rmdir(b.bin)
        b.bin = other
        b.launcher = os.path.join(other, "launcher.exe")
        return b

    def test_channel_values(self):
        dev_line = "Dev build detected - console output enabled"
        # (channel, ELECTROBUN_INSTALL_ROOT_NAME, bootstrap, dev line)
        cases = [
            ("stable", "stable", True, False),
            ("canary", "stable", True, False),
            ("dev", "stable", False, True),
            ("beta", None, False, True),
            ("Stable", None, False, True),
        ]
        for channel, root_name, bootstrap, dev in cases:
            with self.subTest(channel):
                b = self.installed(base="Local-" + channel)
                r, child = self.run_case(b, dict(IDENTITY, channel=channel))
                self.assertEqual(child.get("ELECTROBUN_INSTALL_ROOT_NAME"), root_name, r)
                self.assertEqual(b.records("uninstall") is not None, bootstrap, r)
                self.assertEqual(dev_line in r.lines, dev, r)

    def test_at_most_one_console_line(self):
        b = self.installed()
        r, child = self.run_case(b, dict(IDENTITY, channel="dev"), env={"ELECTROBUN_CONSOLE": "1"})
        self.assertIn("Console mode forced via ELECTROBUN_CONSOLE=1", r.lines)
        self.assertNotIn("Dev build detected - console output enabled", r.lines)
        self.assertIsNone(b.records("uninstall"), r)

    def test_unusable_version_json(self):
        cases = [
            ("missing", None),
            ("array root", "[]"),
            ("string root", '"stable"'),
            ("identifier twice", '{"identifier":"com.example.notes","identifier":"com.example.notes","channel":"stable"}'),
            ("no channel", '{"identifier":"com.example.notes"}'),
            ("truncated", '{"identifier":"com.example.notes","channel":"stable"'),
            ("1 MiB", json.dumps(IDENTITY) + " " * (1048576 - len(json.dumps(IDENTITY)))),
        ]
        for name, content in cases:
            with self.subTest(name):
                b = self.installed(base="Local-" + name.replace(" ", "_"))
                r, child = self.run_case(b, content, env={"electrobun_install_root_name": "stale"})
                self.assertNotIn("ELECTROBUN_INSTALL_ROOT_NAME", child, r)
                self.assertIsNone(b.records("uninstall"), r)

    def test_identity_just_under_1_mib_is_read(self):
        b = self.installed()
        text = json.dumps(IDENTITY)
        r, child = self.run_case(b, text + " " * (1048575 - len(text)))
        self.assertEqual(child.get("ELECTROBUN_INSTALL_ROOT_NAME"), "stable", r)


class Bootstrap(LauncherCase):
    def prepare(self, uninstall_exe=False, manifest=False, manager=True):
        b = self.installed()
        programs(b)
        b.version_json(**IDENTITY)
        if manager:
            b.standin("Resources/uninstall")
        root = b.channel_root
        if uninstall_exe:
            with open(os.path.join(root, "uninstall.exe"), "wb") as f:
                f.write(b"MZ")
        if manifest:
            with open(os.path.join(root, ".electrobun-uninstall.json"), "w") as f:
                f.write("{}")
        return b

    def test_runs_only_when_a_record_is_missing(self):
        for uninstall_exe, manifest, runs in ((False, False, True), (True, False, True), (False, True, True),
                                              (True, True, False)):
            with self.subTest(uninstall_exe=uninstall_exe, manifest=manifest):
                self.setUp()
                b = self.prepare(uninstall_exe, manifest)
                r = b.run(env={"QVN_STANDIN_EXIT_BUN": "9"})
                self.assertEqual(r.code, 9, r)
                rec = b.records("uninstall")
                self.assertEqual(rec is not None, runs, r)
                if rec:
                    self.assertEqual(rec["argv"], [c_path(b.bin) + "\\..\\Resources\\uninstall", "--bootstrap-install",
                                                   c_path(b.channel_root), "--quiet"])
                    self.assertEqual(rec["cwd"], c_path(b.bin))
                    # The prepared environment, as the main process gets it.
                    self.assertEqual(env_of(rec)["ELECTROBUN_INSTALL_ROOT_NAME"], "stable")
                    self.assertEqual(env_of(rec)["ELECTROBUN_LAUNCHER_PID"],
                                     env_of(b.records("bun"))["ELECTROBUN_LAUNCHER_PID"])

    def test_manager_found_through_pathext(self):
        # The manager's name has no extension: a file of exactly that name
        # wins, else the name with the launcher's own PATHEXT extensions.
        cases = [
            ("only uninstall.exe", ".EXE;.COM", False, "uninstall.exe"),
            ("folder named uninstall beside uninstall.exe", ".COM;.EXE", True, "uninstall.exe"),
        ]
        for name, pathext, folder, expect in cases:
            with self.subTest(name):
                self.setUp()
                b = self.prepare(manager=False)
                b.standin("Resources/uninstall.exe")
                if folder:
                    os.makedirs(os.path.join(b.resources, "uninstall"))
                r = b.run(env={"PATHEXT": pathext, "QVN_STANDIN_EXIT_BUN": "2"})
                self.assertEqual(r.code, 2, r)
                self.assertFalse(any(l.startswith("Warning:") for l in r.lines), r)
                rec = b.records("uninstall")
                self.assertIsNotNone(rec, r)
                self.assertEqual(os.path.basename(rec["exe"].replace("\\", "/")).lower(), expect)
                self.assertEqual(rec["argv"][1:], ["--bootstrap-install", c_path(b.channel_root), "--quiet"])

    def test_a_failure_is_only_a_warning(self):
        cases = [
            ("exit 3", {"QVN_STANDIN_EXIT_UNINSTALL": "3"}, True, "BootstrapInstallFailed"),
            ("exit 256", {"QVN_STANDIN_EXIT_UNINSTALL": "256"}, True, "BootstrapInstallFailed"),
            ("manager missing", {}, False, "FileNotFound"),
        ]
        for name, env, manager, error in cases:
            with self.subTest(name):
                self.setUp()
                b = self.prepare(manager=manager)
                env = dict(env, QVN_STANDIN_EXIT_BUN="4")
                r = b.run(env=env)
                self.assertEqual(r.code, 4, r)
                self.assertIn(WARNING + error, r.lines)
                self.assertIsNotNone(b.records("bun"))
                # The warning comes before the child starts.
                self.assertLess(r.lines.index(WARNING + error),
                                [i for i, l in enumerate(r.lines) if l.startswith("Child process spawned")][0])


class UninstallHandOff(LauncherCase):
    def prepare(self):
        b = self.installed()
        programs(b)
        b.version_json(**IDENTITY)
        shutil.copyfile(STANDIN, os.path.join(b.channel_root, "uninstall.exe"))
        return b

    def test_accepted_forms_are_handed_over_without_waiting(self):
        for flags in (["--uninstall"], ["--uninstall", "--quiet"], ["--uninstall", "--quiet", "--delete-data"]):
            with self.subTest(flags=flags):
                self.setUp()
                b = self.prepare()
                gate = os.path.join(self.case_dir, "gate")
                # The uninstaller waits for the gate, which opens only after
                # the launcher has ended: a launcher that waited would hang.
                r = b.run(flags, env={"QVN_STANDIN_GATE_UNINSTALL": c_path(gate), "ELECTROBUN_LAUNCHER_PID": "1",
                                      "QVN_STANDIN_EXIT_UNINSTALL": "5"})
                self.assertEqual(r.code, 0, r)
                self.assertIsNone(b.records("uninstall"))
                open(gate, "w").close()
                rec = b.wait_record("uninstall")
                root = c_path(b.channel_root)
                self.assertEqual(rec["argv"], [root + "\\uninstall.exe", *flags])
                self.assertEqual(rec["cwd"], root)
                # The launcher's own environment, unchanged.
                env = env_of(rec)
                self.assertEqual(env["ELECTROBUN_LAUNCHER_PID"], "1")
                self.assertNotIn("ELECTROBUN_INSTALL_ROOT_NAME", env)
                self.assertNotIn("ICU_DATA", env)
                self.assertEqual(started(b), [])

    def test_other_forms_are_invalid_arguments(self):
        for flags in (["--uninstall", "--delete-data"], ["--uninstall", "--quiet", "--delete-data", "x"],
                      ["--uninstall", "--delete-data", "--quiet"], ["--uninstall", "--Quiet"],
                      ["--uninstall", "x"], ["--uninstall", ""], ["--uninstall", "--uninstall"]):
            with self.subTest(flags=flags):
                b = self.prepare()
                r = b.run(flags)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.lines[-1], "error: InvalidArguments")
                self.assertIsNone(b.records("uninstall"))
                self.assertEqual(started(b), [])

    def test_identity_and_location_failures(self):
        cases = [
            ("no version.json", None, False, "error: FileNotFound"),
            ("syntax error", '{"identifier":"com.example.notes" "channel":"stable"}', False, "error: SyntaxError"),
            ("bad channel", json.dumps(dict(IDENTITY, channel="beta")), False, "error: InvalidInstallIdentity"),
            ("duplicate", '{"identifier":"a","identifier":"a","channel":"stable"}', False, "error: DuplicateField"),
            ("1 MiB", json.dumps(IDENTITY) + " " * (1048576 - len(json.dumps(IDENTITY))), False,
             "error: StreamTooLong"),
            ("outside the layout", json.dumps(IDENTITY), True, "error: InvalidInstallLocation"),
        ]
        for name, content, loose, line in cases:
            with self.subTest(name):
                b = self.loose("x-" + name.replace(" ", "_")) if loose else self.installed(base="L-" + name.replace(" ", "_"))
                programs(b)
                if content is not None:
                    b.write("Resources/version.json", content)
                r = b.run(["--uninstall", "--quiet"])
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.lines[-1], line)
                self.assertEqual(started(b), [])

    def test_missing_uninstaller_is_a_start_error(self):
        b = self.installed()
        b.version_json(**IDENTITY)
        r = b.run(["--uninstall"])
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.lines[-1], "error: FileNotFound")


if __name__ == "__main__":
    unittest.main()
