"""The starter: opening the sealed start pack, checking the bundle's files,
the engine's command line and allow-listed environment, and the script
delivered on its standard input."""
import hashlib
import os
import unittest

from launcher_fixture import (EXIT_RE, SPAWN_RE, LauncherCase, c_path, env_of, event_lines, seal_pack,
                              sha256_file)

BURMESE = ("\u1021\u1000\u103a\u1015\u103a\u104f \u1016\u102d\u102f\u1004\u103a\u1019\u103b\u102c"
           "\u1038 \u1015\u103b\u1000\u103a\u1005\u102e\u1038\u1014\u1031\u101e\u100a\u103a \u101e"
           "\u102d\u102f\u1037\u1019\u101f\u102f\u1010\u103a \u1015\u103c\u1031\u102c\u1004\u103a"
           "\u1038\u101c\u1032\u1001\u1036\u1011\u102c\u1038\u101b\u101e\u100a\u103a\u104b Quorvane "
           "\u1000\u102d\u102f \u1015\u103c\u1014\u103a\u101c\u100a\u103a\u1011\u100a\u1037\u103a"
           "\u101e\u103d\u1004\u103a\u1038\u1015\u102b\u104b")
IDENTITY = {"identifier": "com.example.notes", "channel": "stable", "name": "Notes", "version": "1.0.0"}


class StarterCase(LauncherCase):
    def bundle(self, config=b""):
        b = self.installed()
        b.standin("bin/bun.exe")
        for name in ("uninstall.exe", ".electrobun-uninstall.json"):
            open(os.path.join(b.channel_root, name), "w").close()
        b.version_json(**IDENTITY)
        if config is not None:
            b.write("Resources/starter.toml", config)
        b.write("Resources/app.js", "export {}\n")
        return b

    def entries(self, b, *relpaths):
        """(path, digest) for files of the bundle, paths relative to bin."""
        return [(p, sha256_file(os.path.normpath(os.path.join(b.bin, p)))) for p in relpaths]

    def seal(self, b, entries, script=b"", **kw):
        data = seal_pack(entries, script, **kw)
        b.write("Resources/start.pack", data)
        return data

    def start(self, b, env=None, **kw):
        e = {"QVN_STANDIN_STDIN_BUN": "read"}
        e.update(env or {})
        return b.run(env=e, **kw)

    def assert_refused(self, b, r, error):
        self.assertEqual(r.code, 70, r)
        self.assertEqual(r.lines[-1], "Quorvane could not start: " + error, r)
        self.assertIsNone(b.records("bun"), "the engine must not have started")
        self.assertEqual(event_lines(r), [])


class Delivery(StarterCase):
    def test_script_delivered_byte_exact_with_engine_command_line_and_environment(self):
        b = self.bundle()
        script = os.urandom(5 * 1024 * 1024 + 123)
        self.seal(b, self.entries(b, "bun.exe", "../Resources/app.js"), script)
        r = self.start(b, env={"QVN_STANDIN_EXIT_BUN": "42", "qvn_trace": "1", "NODE_OPTIONS": "--inspect",
                               "BUN_RUNTIME_TRANSPILER_CACHE_PATH": "1", "LC_ALL": "C", "SOMETHING_ELSE": "x",
                               "ELECTROBUN_LAUNCHER_PID": "1", "http_proxy": "http://proxy:1"})
        self.assertEqual(r.code, 42, r)
        rec = b.records("bun")
        self.assertEqual(b.stdin_of("bun"), script)
        folder = c_path(b.bin)
        engine = folder + "\\bun.exe"
        config = folder + "\\..\\Resources\\starter.toml"
        self.assertEqual(rec["argv"], [engine, "--config=" + config, "--no-env-file", "--no-install", "run", "-"])
        self.assertEqual(rec["cmdline"], f'"{engine}" "--config={config}" "--no-env-file" "--no-install" "run" "-"')
        self.assertEqual(rec["cwd"], folder)

        env = env_of(rec)
        self.assertEqual(env["QVN_TRACE"], "1")
        self.assertEqual(env["LC_ALL"], "C")
        self.assertEqual(env["HTTP_PROXY"], "http://proxy:1")
        self.assertEqual(env["BUN_RUNTIME_TRANSPILER_CACHE_PATH"], "0")
        self.assertEqual(env["ELECTROBUN_INSTALL_ROOT_NAME"], "stable")
        self.assertEqual(env["ICU_DATA"], folder)
        self.assertIn("PATH", env)
        self.assertIn("SYSTEMROOT", env)
        for gone in ("NODE_OPTIONS", "SOMETHING_ELSE", "TERM"):
            self.assertNotIn(gone, env)
        allowed_prefixes = ("QVN_", "LC_", "CUDA_PATH_V", "=")
        allowed = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TMPDIR", "TMP", "TEMP",
                   "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "HF_ENDPOINT", "UV_DEFAULT_INDEX",
                   "UV_INDEX_URL", "PIP_INDEX_URL", "ELECTROBUN_LAUNCHER_PID", "ELECTROBUN_INSTALL_ROOT_NAME",
                   "SYSTEMROOT", "SYSTEMDRIVE", "WINDIR", "COMSPEC", "PATHEXT", "USERPROFILE", "USERNAME",
                   "USERDOMAIN", "USERDOMAIN_ROAMINGPROFILE", "HOMEDRIVE", "HOMEPATH", "APPDATA", "LOCALAPPDATA",
                   "PROGRAMDATA", "ALLUSERSPROFILE", "PUBLIC", "PROGRAMFILES", "PROGRAMFILES(X86)", "PROGRAMW6432",
                   "COMMONPROGRAMFILES", "COMMONPROGRAMFILES(X86)", "COMMONPROGRAMW6432", "COMPUTERNAME", "OS",
                   "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "PROCESSOR_ARCHITEW6432",
                   "PROCESSOR_IDENTIFIER", "PROCESSOR_LEVEL", "PROCESSOR_REVISION", "DRIVERDATA", "SESSIONNAME",
                   "LOGONSERVER", "PSMODULEPATH", "ONEDRIVE", "ONEDRIVECONSUMER", "ONEDRIVECOMMERCIAL",
                   "CUDA_PATH", "ICU_DATA", "BUN_RUNTIME_TRANSPILER_CACHE_PATH"}
        # Wine's loader adds its own WINE* variables to every process.
        for name in (n for n in env if not n.startswith("WINE")):
            self.assertTrue(name in allowed or name.startswith(allowed_prefixes), name)
        self.assertNotEqual(env["ELECTROBUN_LAUNCHER_PID"], "1")

        # Spawned line, spawn line and exit line; no plain-child code line.
        events = event_lines(r)
        self.assertEqual(len(events), 2, r)
        spawn, end = SPAWN_RE.match(events[0]), EXIT_RE.match(events[1])
        self.assertTrue(spawn and end, events)
        self.assertEqual(int(spawn.group(2)), rec["pid"])
        self.assertEqual(int(end.group(5)), 42)
        self.assertIn("Child process spawned with PID %d" % rec["pid"], r.lines)
        self.assertFalse(any(l.startswith("Child process exited") for l in r.lines), r)

    def test_empty_script_closes_the_input_at_once(self):
        b = self.bundle()
        self.seal(b, self.entries(b, "bun.exe"))
        r = self.start(b, env={"QVN_STANDIN_EXIT_BUN": "3"})
        self.assertEqual(r.code, 3, r)
        self.assertEqual(b.stdin_of("bun"), b"")

    def test_engine_that_never_reads_its_input(self):
        b = self.bundle()
        self.seal(b, self.entries(b, "bun.exe"), os.urandom(4 * 1024 * 1024))
        r = b.run(env={"QVN_STANDIN_EXIT_BUN": "0"})
        self.assertEqual(r.code, 70, r)
        self.assertEqual(r.lines[-1], "Quorvane could not start: ScriptNotDelivered")
        self.assertIsNotNone(b.records("bun"))
        self.assertEqual(len(event_lines(r)), 2, r)

    def test_console_mode_plays_no_part(self):
        b = self.bundle()
        self.seal(b, self.entries(b, "bun.exe"), b"x")
        r = self.start(b, env={"ELECTROBUN_CONSOLE": "1", "QVN_STANDIN_EXIT_BUN": "6"})
        self.assertEqual(r.code, 6, r)
        self.assertEqual(b.records("bun")["argv"][-2:], ["run", "-"])

    def test_a_folder_named_start_pack_means_no_starter(self):
        b = self.bundle()
        os.makedirs(os.path.join(b.resources, "start.pack"))
        r = b.run(env={"QVN_STANDIN_EXIT_BUN": "8"})
        self.assertEqual(r.code, 8, r)
        self.assertEqual(b.records("bun")["argv"][1], c_path(b.bin) + "\\..\\Resources\\main.js")

    def test_dialog_without_quiet(self):
        import subprocess
        import qvntest
        b = self.bundle()
        self.seal(b, self.entries(b, "../Resources/app.js"))
        shown = os.path.join(self.case_dir, "dialog.txt")
        closer = subprocess.Popen([qvntest.WINE_RUN, os.environ["QVN_DIALOG_CLOSER"], qvntest.windows_path(shown),
                                   c_path(b.launcher)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            r = b.run(env={"QVN_STARTER_QUIET": None}, timeout=90)
        finally:
            closer.wait(timeout=90)
        self.assert_refused(b, r, "FileChanged")
        with open(shown, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(text, "The app's files are damaged or were changed. Please install Quorvane again.\n\n"
                         + BURMESE + "\nbuttons: OK\n")

    def test_quiet_with_an_empty_value(self):
        b = self.bundle()
        self.seal(b, self.entries(b, "../Resources/app.js"))
        r = b.run(env={"QVN_STARTER_QUIET": ""}, timeout=60)
        self.assert_refused(b, r, "FileChanged")


class PackOpening(StarterCase):
    def test_every_region_flipped(self):
        b = self.bundle()
        sealed = seal_pack(self.entries(b, "bun.exe"), b"script")
        n = len(sealed)
        regions = [("magic", 0), ("magic end", 7), ("nonce", 8), ("nonce end", 19), ("ciphertext", 20),
                   ("ciphertext middle", 20 + (n - 36) // 2), ("ciphertext end", n - 17), ("tag", n - 16),
                   ("tag end", n - 1)]
        for name, offset in regions:
            with self.subTest(name):
                damaged = bytearray(sealed)
                damaged[offset] ^= 0x01
                b.write("Resources/start.pack", bytes(damaged))
                self.assert_refused(b, self.start(b), "PackDamaged")

    def test_sizes_keys_and_counts(self):
        b = self.bundle()
        tiny = b.write("Resources/tiny.txt", b"t")
        bun = self.entries(b, "bun.exe")
        tiny_entry = ("../Resources/tiny.txt", hashlib.sha256(b"t").digest())
        cases = [
            ("39 bytes", b"QVNPACK1" + bytes(31), "PackDamaged"),
            ("40 bytes, no entries", seal_pack([], b""), "FileChanged"),
            ("another key", seal_pack(bun, b"x", key=bytes(32)), "PackDamaged"),
            ("truncated by one byte", seal_pack(bun, b"x")[:-1], "PackDamaged"),
            ("entry count 4097", seal_pack(bun + [tiny_entry] * 4096), "PackDamaged"),
            ("path length 0", seal_pack(raw_plaintext=b"\x01\x00\x00\x00\x00\x00" + bytes(32)), "PackDamaged"),
            ("digest cut short", seal_pack(raw_plaintext=b"\x01\x00\x00\x00\x07\x00bun.exe" + bytes(31)),
             "PackDamaged"),
            ("count larger than the entries", seal_pack(bun, count=2), "PackDamaged"),
        ]
        for name, data, error in cases:
            with self.subTest(name):
                b.write("Resources/start.pack", data)
                self.assert_refused(b, self.start(b), error)
        os.remove(tiny)

    def test_entry_count_4096_is_accepted(self):
        b = self.bundle()
        b.write("Resources/tiny.txt", b"t")
        tiny_entry = ("../Resources/tiny.txt", hashlib.sha256(b"t").digest())
        self.seal(b, self.entries(b, "bun.exe") + [tiny_entry] * 4095, b"ok")
        r = self.start(b, env={"QVN_STANDIN_EXIT_BUN": "11"})
        self.assertEqual(r.code, 11, r)
        self.assertEqual(b.stdin_of("bun"), b"ok")

    def test_size_limit(self):
        b = self.bundle()
        pack = os.path.join(b.resources, "start.pack")
        for size, error in ((536870913, "PackUnreadable"), (536870912, "PackDamaged")):
            with self.subTest(size=size):
                with open(pack, "wb") as f:
                    f.truncate(size)  # sparse: no disk space used
                self.assert_refused(b, self.start(b), error)
        os.remove(pack)


class FileChecks(StarterCase):
    def test_file_table(self):
        # (name, setup(bundle) -> entries, expected error or None)
        def listed_dll(b):
            b.write("bin/extra.dll", b"lib")
            return self.entries(b, "bun.exe") + [("EXTRA.DLL", hashlib.sha256(b"lib").digest())]

        def unlisted_dll(b):
            b.write("bin/extra.dll", b"lib")
            return self.entries(b, "bun.exe")

        def dll_folder(b):
            os.makedirs(os.path.join(b.bin, "plugins.dll"))
            return self.entries(b, "bun.exe")

        def non_ascii_dll(b):
            b.write("bin/\u00e9.dll", b"lib")
            return self.entries(b, "bun.exe") + [("\u00e9.dll", hashlib.sha256(b"lib").digest())]

        def dll_listed_in_subfolder_only(b):
            b.write("bin/extra.dll", b"lib")
            b.write("bin/sub/extra.dll", b"lib")
            return self.entries(b, "bun.exe", "sub/extra.dll")

        def changed(b):
            entries = self.entries(b, "bun.exe", "../Resources/app.js")
            b.write("Resources/app.js", "export {};\n")
            return entries

        def deleted(b):
            entries = self.entries(b, "bun.exe", "../Resources/app.js")
            os.remove(os.path.join(b.resources, "app.js"))
            return entries

        def no_engine_entry(b):
            return self.entries(b, "../Resources/app.js")

        def engine_upper_case(b):
            return [("BUN.EXE", sha256_file(os.path.join(b.bin, "bun.exe")))]

        def engine_changed(b):
            entries = self.entries(b, "bun.exe")
            with open(os.path.join(b.bin, "bun.exe"), "ab") as f:
                f.write(b"\0")
            return entries

        def backslash_path(b):
            return self.entries(b, "bun.exe") + [("..\\Resources\\app.js", sha256_file(os.path.join(b.resources, "app.js")))]

        cases = [
            ("listed dll, other case", listed_dll, None, b""),
            ("unlisted dll", unlisted_dll, "UnknownLibrary", b""),
            ("folder named .dll", dll_folder, None, b""),
            ("non-ASCII dll name", non_ascii_dll, "UnknownLibrary", b""),
            ("dll listed only under a subfolder", dll_listed_in_subfolder_only, "UnknownLibrary", b""),
            ("changed file", changed, "FileChanged", b""),
            ("deleted file", deleted, "FileMissing", b""),
            ("changed engine", engine_changed, "FileChanged", b""),
            ("no bun.exe entry", no_engine_entry, "FileChanged", b""),
            ("BUN.EXE entry", engine_upper_case, None, b""),
            ("backslashes in an entry", backslash_path, None, b""),
            ("starter.toml missing", lambda b: self.entries(b, "bun.exe"), "FileMissing", None),
            ("starter.toml of one byte", lambda b: self.entries(b, "bun.exe"), "ConfigNotEmpty", b"\n"),
        ]
        for name, setup, error, config in cases:
            with self.subTest(name):
                self.setUp()
                b = self.bundle(config=config)
                self.seal(b, setup(b), b"console.log(1)")
                r = self.start(b, env={"QVN_STANDIN_EXIT_BUN": "5"})
                if error is None:
                    self.assertEqual(r.code, 5, r)
                    self.assertEqual(b.stdin_of("bun"), b"console.log(1)")
                else:
                    self.assert_refused(b, r, error)


if __name__ == "__main__":
    unittest.main()
