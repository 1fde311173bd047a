"""lintaro_pdf_raster loaded by a real Windows JavaScript host under Wine.

QVN_PDF_HOST picks node or bun; every case runs the same JavaScript in that
host. Each case is one host process that writes its results to a file (a
host's console cannot be read through a Linux pipe under Wine), and the
images it got as separate files, which are decoded here.
"""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import pdfgen
import qvntest
from qvntest import windows_path

HOST = os.environ["QVN_PDF_HOST"]
EXE = os.environ["QVN_NODE_EXE"] if HOST == "node" else os.environ["QVN_BUN_EXE"]
MODULE = os.environ["QVN_PDF_MODULE"]
PDFIUM_DLL = os.path.join(os.environ["QVN_PDFIUM_DIR"], "pdfium.dll")
IMAGE_DECODE = os.environ["QVN_PDF_IMAGE_DECODE"]
WORK = os.path.join(os.environ["QVN_PDF_WORK"], HOST)

RED = (255, 0, 0, 255)
BLUE = (0, 0, 255, 255)
WHITE = (255, 255, 255, 255)

PRELUDE = r"""
const fs = require('fs');
const args = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const mod = require(args.module);
const results = {};
const F = args.files;
const LIB = args.lib;

function describe(e) {
  if (!(e instanceof Error)) return { notError: true, value: String(e) };
  return { message: e.message, code: e.code, keys: Object.keys(e) };
}
function pagesInfo(name, pages) {
  if (!Array.isArray(pages)) return { notArray: true };
  return pages.map((p, i) => {
    const file = `${name}-${i}`;
    fs.writeFileSync(args.out + file, p.data);
    return { keys: Object.keys(p), pageIndex: p.pageIndex, mimeType: p.mimeType, width: p.width,
             height: p.height, dpi: p.dpi, isBuffer: Buffer.isBuffer(p.data), size: p.data.length, file };
  });
}
// Starts a call; a throw is recorded at once, a promise when it settles.
function start(name, f) {
  let p;
  try { p = f(); } catch (e) { results[name] = { thrown: describe(e) }; return Promise.resolve(); }
  if (!(p instanceof Promise)) { results[name] = { notPromise: true }; return Promise.resolve(); }
  return p.then(pages => { results[name] = { pages: pagesInfo(name, pages) }; },
                e => { results[name] = { rejected: describe(e) }; });
}
async function settle(name, f) { await start(name, f); }
async function main() {
BODY
}
main().then(() => fs.writeFileSync(args.results, JSON.stringify(results)),
            e => fs.writeFileSync(args.results, JSON.stringify({ fatal: String(e && e.stack || e) })));
"""


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def read_png(path):
    """Width, height and rows of RGBA tuples of an 8-bit RGBA PNG."""
    data = slurp(path)
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 6), "not 8-bit RGBA"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, rows


def pixel(rows, x, y):
    return tuple(rows[y][x * 4:x * 4 + 4])


def jpeg_size(path):
    data = slurp(path)
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    pos = 2
    while pos < len(data):
        marker, (n,) = data[pos + 1], struct.unpack(">H", data[pos + 2:pos + 4])
        if marker in (0xC0, 0xC1, 0xC2):
            h, w = struct.unpack(">HH", data[pos + 5:pos + 9])
            return w, h
        pos += 2 + n
    raise AssertionError("no frame header")


def decode(path):
    """Width, height and raw RGBA bytes of a WebP or JPEG, decoded in a Windows helper."""
    raw_path = path + ".raw"
    r = qvntest.run(IMAGE_DECODE, [windows_path(path), windows_path(raw_path)])
    assert r.code == 0, r
    raw = slurp(raw_path)
    head, pixels = raw.split(b"\n", 1)
    w, h = map(int, head.split())
    return w, h, pixels


def read_webp(path):
    data = slurp(path)
    assert data[:4] == b"RIFF" and data[8:16] == b"WEBPVP8L", "not a lossless WebP"
    return decode(path)


def make_fixtures(folder):
    P = pdfgen.Page
    docs = {
        "letter": [P(612, 792, rects=[(0, 692, 100, 100, (1, 0, 0))])],
        "colour": [P(200, 100, rects=[(20, 30, 50, 40, (1, 0, 0))])],
        "three": [P(100, 50), P(200, 50), P(300, 50)],
        "rotated": [P(200, 100, rotate=90)],
        "tiny": [P(10, 10)],
        "strip": [P(72, 1)],
        "square": [P(72, 72)],
        "form": [P(200, 100, field=(100, 20, 50, 30, (0, 0, 1)))],
        "empty": [],
    }
    files = {}
    for name, pages in docs.items():
        files[name] = os.path.join(folder, name + ".pdf")
        with open(files[name], "wb") as f:
            f.write(pdfgen.build(pages))
    # A page tree that claims more pages than a 16-bit count holds.
    files["too_many"] = os.path.join(folder, "too-many.pdf")
    with open(files["too_many"], "wb") as f:
        f.write(pdfgen.build([P(10, 10)], count=70000))
    letter = slurp(files["letter"])
    files["truncated"] = os.path.join(folder, "truncated.pdf")
    with open(files["truncated"], "wb") as f:
        f.write(letter[:len(letter) // 3])
    files["garbage"] = os.path.join(folder, "garbage.pdf")
    with open(files["garbage"], "wb") as f:
        f.write(b"this is not a PDF document at all\n" * 20)
    files["secret"] = os.path.join(folder, "secret.pdf")
    pdfgen.encrypt(files["colour"], files["secret"], "open-sesame")
    files["missing"] = os.path.join(folder, "no-such-file.pdf")
    return files


class Host(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        cls.fixtures = os.path.join(WORK, "fixtures")
        os.makedirs(cls.fixtures)
        cls.files = make_fixtures(cls.fixtures)
        cls.lib_dir = os.path.join(WORK, "lib")
        os.makedirs(cls.lib_dir)
        shutil.copy(PDFIUM_DLL, cls.lib_dir)

    def js(self, body, env=None, cwd=None, lib=None, extra=None):
        """Runs one script in the host; returns (results, image folder)."""
        d = tempfile.mkdtemp(dir=WORK)
        args = {
            "module": windows_path(MODULE),
            "out": windows_path(d) + "\\",
            "results": windows_path(os.path.join(d, "results.json")),
            "files": {k: windows_path(v) for k, v in self.files.items()},
            "lib": windows_path(lib or self.lib_dir),
            **(extra or {}),
        }
        with open(os.path.join(d, "args.json"), "w") as f:
            json.dump(args, f)
        with open(os.path.join(d, "case.js"), "w") as f:
            f.write(PRELUDE.replace("BODY", body))
        full_env = {"PDFIUM_LIB_PATH": None, "PDFIUM_GLUE_INIT_LOG": None}
        full_env.update(env or {})
        r = qvntest.run(EXE, [windows_path(os.path.join(d, "case.js")), windows_path(os.path.join(d, "args.json"))],
                        env=full_env, cwd=cwd or d, timeout=600)
        path = os.path.join(d, "results.json")
        self.assertTrue(os.path.exists(path), f"the host wrote no results: {r}")
        with open(path) as f:
            results = json.load(f)
        self.assertNotIn("fatal", results, results.get("fatal"))
        return results, d

    def pages_of(self, result):
        self.assertIn("pages", result, result)
        return result["pages"]

    def rejection(self, result, code, status):
        self.assertIn("rejected", result, result)
        e = result["rejected"]
        self.assertTrue(e["message"].startswith(code + ": "), e)
        self.assertEqual(e["code"], status, e)
        self.assertEqual(e["keys"], ["code"], e)
        return e["message"]

    # ---------------------------------------------------------- page sizes

    def test_page_sizes_follow_dpi_with_clamps_and_encoder_limits(self):
        cases = [
            # name, file, options, (width, height) or encode error format
            ("letter300", "letter", {}, (2550, 3300)),
            ("letter301", "letter", {"dpi": 301}, (2559, 3312)),
            ("letter_dpi_fraction", "letter", {"dpi": 150.7}, (1275, 1650)),
            ("strip_png_widest", "strip", {"dpi": 100000}, (65535, 910)),
            ("strip_png_20000", "strip", {"dpi": 20000}, (20000, 278)),
            ("strip_webp_20000", "strip", {"dpi": 20000, "outputFormat": "webp"}, "webp"),
            ("tiny_dpi1", "tiny", {"dpi": 1}, (1, 1)),
            ("rotated", "rotated", {"dpi": 72}, (100, 200)),
        ]
        if HOST == "bun":
            # After this page's quarter-gigabyte bitmap, bun releases memory
            # through DiscardVirtualMemory, which Wine 8 does not implement:
            # the host aborts. The widest page is checked in node only.
            cases = [c for c in cases if c[0] != "strip_png_widest"]
        body = "".join(f"await settle({n!r}, () => mod.convertPath(F[{f!r}], {json.dumps(o)}, LIB));\n"
                       for n, f, o, _ in cases)
        results, _ = self.js(body)
        for name, _, options, want in cases:
            with self.subTest(name):
                if isinstance(want, str):
                    message = self.rejection(results[name], "RENDER_ERROR", "GenericFailure")
                    self.assertTrue(message.startswith(f"RENDER_ERROR: Failed to encode {want} output: "), message)
                    continue
                (page,) = self.pages_of(results[name])
                self.assertEqual((page["width"], page["height"]), want)
                self.assertEqual(page["dpi"], int(options.get("dpi", 300)))

    def test_huge_bitmap_refusal_fails_that_call_only(self):
        results, _ = self.js("""
            await settle('huge', () => mod.convertPath(F.square, { dpi: 100000 }, LIB));
            await settle('after', () => mod.convertPath(F.tiny, { dpi: 72 }, LIB));
        """)
        message = self.rejection(results["huge"], "MALFORMED_PDF", "GenericFailure")
        self.assertTrue(message.startswith("MALFORMED_PDF: The PDF could not be parsed: "), message)
        self.assertEqual(len(self.pages_of(results["after"])), 1)

    # ------------------------------------------------------ formats, pixels

    def test_formats_pixels_and_crop(self):
        crop = {"x": 20, "y": 30, "width": 50, "height": 40}
        results, d = self.js(f"""
            await settle('png', () => mod.convertPath(F.colour, {{ dpi: 72 }}, LIB));
            await settle('jpeg', () => mod.convertPath(F.colour, {{ dpi: 72, outputFormat: 'jpeg' }}, LIB));
            await settle('webp', () => mod.convertPath(F.colour, {{ dpi: 72, outputFormat: 'webp' }}, LIB));
            await settle('crop', () => mod.convertPath(F.colour, {{ dpi: 72, crop: {json.dumps(crop)} }}, LIB));
            await settle('letter_crop', () => mod.convertPath(F.letter, {{ crop: {{ x: 0, y: 0, width: 100, height: 100 }} }}, LIB));
        """)
        (png,) = self.pages_of(results["png"])
        self.assertEqual(png["mimeType"], "image/png")
        self.assertTrue(png["isBuffer"])
        w, h, rows = read_png(os.path.join(d, png["file"]))
        self.assertEqual((w, h), (200, 100))
        # The rectangle spans x 20..70 and, measured from the top, y 30..70.
        for (x, y), want in [((45, 50), RED), ((21, 31), RED), ((68, 68), RED), ((5, 5), WHITE),
                             ((75, 50), WHITE), ((45, 25), WHITE), ((199, 99), WHITE)]:
            self.assertEqual(pixel(rows, x, y), want, (x, y))

        (jpeg,) = self.pages_of(results["jpeg"])
        self.assertEqual(jpeg["mimeType"], "image/jpeg")
        self.assertEqual(jpeg_size(os.path.join(d, jpeg["file"])), (200, 100))
        jw, _, jpixels = decode(os.path.join(d, jpeg["file"]))
        for (x, y), want in [((45, 50), RED), ((150, 50), WHITE)]:
            got = jpixels[(y * jw + x) * 4:(y * jw + x) * 4 + 3]
            self.assertTrue(all(abs(g - w) <= 12 for g, w in zip(got, want[:3])), ((x, y), tuple(got)))

        (webp,) = self.pages_of(results["webp"])
        self.assertEqual(webp["mimeType"], "image/webp")
        ww, wh, wpixels = read_webp(os.path.join(d, webp["file"]))
        self.assertEqual((ww, wh), (200, 100))
        self.assertEqual(wpixels, b"".join(bytes(r) for r in rows), "lossless WebP differs from PNG")

        (cropped,) = self.pages_of(results["crop"])
        self.assertEqual((cropped["width"], cropped["height"]), (50, 40))
        cw, ch, crows = read_png(os.path.join(d, cropped["file"]))
        self.assertEqual((cw, ch), (50, 40))
        self.assertEqual({pixel(crows, x, y) for y in range(ch) for x in range(cw)}, {RED})

        (lc,) = self.pages_of(results["letter_crop"])
        self.assertEqual((lc["width"], lc["height"]), (100, 100))
        _, _, lrows = read_png(os.path.join(d, lc["file"]))
        self.assertEqual({pixel(lrows, x, y) for y in range(100) for x in range(100)}, {RED})

    def test_form_field_drawn_only_with_annotations(self):
        results, d = self.js("""
            await settle('on', () => mod.convertPath(F.form, { dpi: 72 }, LIB));
            await settle('off', () => mod.convertPath(F.form, { dpi: 72, renderAnnotations: false }, LIB));
        """)
        # The field's box spans x 100..150 and, from the top, y 50..80.
        for name, want in [("on", BLUE), ("off", WHITE)]:
            (page,) = self.pages_of(results[name])
            _, _, rows = read_png(os.path.join(d, page["file"]))
            self.assertEqual(pixel(rows, 125, 65), want, name)
            self.assertEqual(pixel(rows, 20, 20), WHITE, name)

    def test_crop_checks(self):
        cases = [
            ("fits_edge", {"x": 2450, "y": 3200, "width": 100, "height": 100}, None),
            ("exceeds", {"x": 2500, "y": 0, "width": 100, "height": 10},
             "INVALID_CROP: Crop rectangle (2500, 0, 100, 10) exceeds rendered page bounds of 2550x3300."),
            ("x_overflow", {"x": 4294967295, "y": 0, "width": 1, "height": 1},
             "INVALID_CROP: Crop width overflows the output image bounds."),
            ("y_overflow", {"x": 0, "y": 4294967295, "width": 1, "height": 1},
             "INVALID_CROP: Crop height overflows the output image bounds."),
            ("zero_width", {"x": 0, "y": 0, "width": 0, "height": 10}, "RENDER_ERROR: Failed to encode png output: "),
        ]
        body = "".join(f"await settle({n!r}, () => mod.convertPath(F.letter, {{ crop: {json.dumps(c)} }}, LIB));\n"
                       for n, c, _ in cases)
        results, _ = self.js(body)
        for name, _, want in cases:
            with self.subTest(name):
                if want is None:
                    (page,) = self.pages_of(results[name])
                    self.assertEqual((page["width"], page["height"]), (100, 100))
                elif want.startswith("INVALID_CROP"):
                    self.assertEqual(self.rejection(results[name], "INVALID_CROP", "InvalidArg"), want)
                else:
                    self.assertTrue(self.rejection(results[name], "RENDER_ERROR", "GenericFailure").startswith(want))

    # ------------------------------------------------------ page selection

    def test_page_selection(self):
        cases = [
            ("all", None, [(0, 100), (1, 200), (2, 300)]),
            ("repeats", [2, 0, 2], [(2, 300), (0, 100), (2, 300)]),
            ("empty_list", [], []),
            ("out_of_range", [0, 5],
             "INVALID_PAGE_INDEX: Page index 5 is out of range for a document with 3 page(s)."),
            ("minus_one", [-1],
             "INVALID_PAGE_INDEX: Page index 4294967295 is out of range for a document with 3 page(s)."),
        ]
        body = ""
        for name, pages, _ in cases:
            opts = {"dpi": 72} if pages is None else {"dpi": 72, "pages": pages}
            body += f"await settle({name!r}, () => mod.convertPath(F.three, {json.dumps(opts)}, LIB));\n"
        body += "await settle('zero_pages', () => mod.convertPath(F.empty, {}, LIB));\n"
        body += "await settle('zero_pages_index', () => mod.convertPath(F.empty, { pages: [0] }, LIB));\n"
        results, _ = self.js(body)
        for name, _, want in cases:
            with self.subTest(name):
                if isinstance(want, str):
                    self.assertEqual(self.rejection(results[name], "INVALID_PAGE_INDEX", "InvalidArg"), want)
                else:
                    got = [(p["pageIndex"], p["width"]) for p in self.pages_of(results[name])]
                    self.assertEqual(got, want)
        self.assertEqual(self.pages_of(results["zero_pages"]), [])
        self.assertEqual(self.rejection(results["zero_pages_index"], "INVALID_PAGE_INDEX", "InvalidArg"),
                         "INVALID_PAGE_INDEX: Page index 0 is out of range for a document with 0 page(s).")

    def test_page_object_shape(self):
        results, _ = self.js("""
            await settle('p', () => mod.convertPath(F.tiny, { dpi: 72 }, LIB));
            const pages = await mod.convertPath(F.tiny, { dpi: 72 }, LIB);
            const d = Object.getOwnPropertyDescriptors(pages[0]);
            results.attrs = Object.keys(d).map(k => [k, d[k].writable, d[k].enumerable, d[k].configurable]);
        """)
        (page,) = self.pages_of(results["p"])
        self.assertEqual(page["keys"], ["pageIndex", "data", "mimeType", "width", "height", "dpi"])
        self.assertEqual(results["attrs"], [[k, True, True, True] for k in page["keys"]])

    # ---------------------------------------------------- document failures

    def test_document_failures(self):
        results, _ = self.js("""
            await settle('truncated', () => mod.convertPath(F.truncated, {}, LIB));
            await settle('garbage', () => mod.convertBytes(fs.readFileSync(F.garbage), {}, LIB));
            await settle('empty_bytes', () => mod.convertBytes(Buffer.alloc(0), {}, LIB));
            await settle('missing', () => mod.convertPath(F.missing, {}, LIB));
            await settle('no_password', () => mod.convertPath(F.secret, { dpi: 72 }, LIB));
            await settle('wrong_password', () => mod.convertPath(F.secret, { dpi: 72, password: 'Swordfish-42' }, LIB));
            await settle('nul_password', () => mod.convertPath(F.secret, { dpi: 72, password: 'open-sesame\\u0000x' }, LIB));
            await settle('right_password', () => mod.convertBytes(fs.readFileSync(F.secret), { dpi: 72, password: 'open-sesame' }, LIB));
            await settle('nul_path', () => mod.convertPath(F.colour + '\\u0000.txt', {}, LIB));
            await settle('too_many', () => mod.convertPath(F.too_many, { pages: [0] }, LIB));
        """)
        for name in ["truncated", "garbage", "empty_bytes"]:
            with self.subTest(name):
                m = self.rejection(results[name], "MALFORMED_PDF", "GenericFailure")
                self.assertTrue(m.startswith("MALFORMED_PDF: The PDF could not be parsed: "), m)
        for name in ["missing", "nul_path"]:
            with self.subTest(name):
                m = self.rejection(results[name], "RENDER_ERROR", "GenericFailure")
                self.assertTrue(m.startswith("RENDER_ERROR: PDF rendering failed: "), m)
        for name in ["no_password", "wrong_password", "nul_password"]:
            with self.subTest(name):
                m = self.rejection(results[name], "PASSWORD_ERROR", "GenericFailure")
                self.assertTrue(m.startswith("PASSWORD_ERROR: Failed to open the PDF with the provided password: "), m)
                self.assertNotIn("Swordfish", m)
                self.assertNotIn("open-sesame", m)
        # Never wrapped into a small count that would let page 0 render.
        m = self.rejection(results["too_many"], "RENDER_ERROR", "GenericFailure")
        self.assertIn("70000", m)
        (page,) = self.pages_of(results["right_password"])
        self.assertEqual((page["width"], page["height"]), (200, 100))

    def test_file_longer_than_the_reader_length_is_refused(self):
        big = os.path.join(WORK, "big.pdf")
        with open(big, "wb") as f:
            f.write(slurp(self.files["colour"]))
            f.truncate(2 ** 32 + 10)   # sparse: costs no disk
        try:
            results, _ = self.js("await settle('big', () => mod.convertPath(args.big, {}, LIB));",
                                 extra={"big": windows_path(big)})
        finally:
            os.remove(big)
        m = self.rejection(results["big"], "RENDER_ERROR", "GenericFailure")
        self.assertIn("4294967306", m)

    def test_non_ascii_document_and_library_folders(self):
        folder = os.path.join(WORK, "Dokumente ünïcødé 文書")
        os.makedirs(os.path.join(folder, "lib"), exist_ok=True)
        doc = os.path.join(folder, "färg.pdf")
        shutil.copy(self.files["colour"], doc)
        shutil.copy(PDFIUM_DLL, os.path.join(folder, "lib"))
        results, _ = self.js("await settle('u', () => mod.convertPath(args.doc, { dpi: 72 }, args.lib_u));",
                             extra={"doc": windows_path(doc), "lib_u": windows_path(os.path.join(folder, "lib"))})
        (page,) = self.pages_of(results["u"])
        self.assertEqual((page["width"], page["height"]), (200, 100))

    # ---------------------------------------------------------- option checks

    def test_option_errors_and_their_order(self):
        cases = [
            ("dpi_zero", "{ dpi: 0 }", "INVALID_OPTIONS: DPI must be greater than zero."),
            ("bad_format", "{ outputFormat: 'PNG' }", "INVALID_OPTIONS: Supported output formats are png, jpeg, and webp."),
            ("format_before_dpi", "{ outputFormat: 'gif', dpi: 0 }",
             "INVALID_OPTIONS: Supported output formats are png, jpeg, and webp."),
            ("jpg_is_not_jpeg", "{ outputFormat: 'jpg' }",
             "INVALID_OPTIONS: Supported output formats are png, jpeg, and webp."),
        ]
        # Option errors come before binding: the library path here is wrong.
        body = "".join(f"await settle({n!r}, () => mod.convertPath(F.missing, {o}, 'Z:\\\\no\\\\such\\\\dir'));\n"
                       for n, o, _ in cases)
        results, _ = self.js(body)
        for name, _, want in cases:
            with self.subTest(name):
                self.assertEqual(self.rejection(results[name], "INVALID_OPTIONS", "InvalidArg"), want)

    def test_arguments_that_throw_at_the_call(self):
        cases = [
            # name, call, message test (exact, or suffix with "...", or contains with "~"), code
            ("path_number", "mod.convertPath(42)", "~42", "StringExpected"),
            ("path_object", "mod.convertPath({ a: 1 })", "~Object {\"a\":1}", "StringExpected"),
            ("path_function", "mod.convertPath(function foo() {})", "~function foo(..) ", "StringExpected"),
            # A string cannot even be referenced in some hosts; either way it
            # is never read as a path.
            ("bytes_string", "mod.convertBytes(F.colour)", "|Failed to create reference from Buffer", None),
            ("bytes_object", "mod.convertBytes({ length: 3 })", "Failed to get Buffer pointer and length", "InvalidArg"),
            ("dpi_null", "mod.convertPath(F.colour, { dpi: null })", "... on NativeConvertOptions.dpi", "NumberExpected"),
            ("dpi_string", "mod.convertPath(F.colour, { dpi: '72' })", "... on NativeConvertOptions.dpi", "NumberExpected"),
            ("pages_second_bad", "mod.convertPath(F.colour, { pages: [0, '1'] })", "... on NativeConvertOptions.pages",
             "NumberExpected"),
            ("pages_not_array", "mod.convertPath(F.colour, { pages: 3 })", "... on NativeConvertOptions.pages",
             "InvalidArg"),
            ("crop_no_height", "mod.convertPath(F.colour, { crop: { x: 0, y: 0, width: 1 } })",
             "Missing field `height` on NativeConvertOptions.crop", "InvalidArg"),
            ("crop_no_width", "mod.convertPath(F.colour, { crop: { x: 0, y: 0, height: 1 } })",
             "Missing field `width` on NativeConvertOptions.crop", "InvalidArg"),
            ("crop_x_string", "mod.convertPath(F.colour, { crop: { x: '5', y: 0, width: 1, height: 1 } })",
             "... on NativeCrop.x on NativeConvertOptions.crop", "NumberExpected"),
            ("format_number", "mod.convertPath(F.colour, { outputFormat: 7 })",
             "... on NativeConvertOptions.outputFormat", "StringExpected"),
            ("password_bool", "mod.convertPath(F.colour, { password: true })",
             "... on NativeConvertOptions.password", "StringExpected"),
            ("annotations_number", "mod.convertPath(F.colour, { renderAnnotations: 1 })",
             "... on NativeConvertOptions.renderAnnotations", "BooleanExpected"),
            ("first_bad_key_wins", "mod.convertPath(F.colour, { renderAnnotations: 1, pages: 'x' })",
             "... on NativeConvertOptions.pages", "InvalidArg"),
            ("location_number", "mod.convertPath(F.colour, {}, 5)", "~5", "StringExpected"),
        ]
        body = "".join(f"await settle({n!r}, () => {c});\n" for n, c, _, _ in cases)
        body += """
            const boom = new Error('getter exploded');
            const tricky = {}; Object.defineProperty(tricky, 'dpi', { get() { throw boom; } });
            try { mod.convertPath(F.colour, tricky); results.getter = 'no throw'; }
            catch (e) { results.getter = e === boom ? 'same exception' : describe(e); }
            const seen = [];
            const spy = new Proxy({ crop: new Proxy({ x: 0, y: 0, width: 1, height: 1 }, {
                get(t, k) { seen.push('crop.' + String(k)); return t[k]; } }) },
              { get(t, k) { seen.push(String(k)); return t[k]; } });
            await start('spy', () => mod.convertPath(F.colour, spy, LIB));
            results.seen = seen;
        """
        results, _ = self.js(body)
        for name, _, want, code in cases:
            with self.subTest(name):
                self.assertIn("thrown", results[name], results[name])
                e = results[name]["thrown"]
                if code:
                    self.assertEqual(e["code"], code, e)
                if want.startswith("|"):
                    self.assertIn(e["message"], [want[1:], "Failed to get Buffer pointer and length"])
                elif want.startswith("..."):
                    self.assertTrue(e["message"].endswith(want[3:]), e)
                elif want.startswith("~"):
                    self.assertIn(want[1:], e["message"])
                else:
                    self.assertEqual(e["message"], want)
        self.assertEqual(results["getter"], "same exception")
        self.assertEqual(results["seen"], ["pages", "dpi", "outputFormat", "password", "crop", "crop.x", "crop.y",
                                           "crop.width", "crop.height", "renderAnnotations"])

    def test_missing_and_null_arguments_behave_alike(self):
        results, _ = self.js("""
            await settle('bind', () => mod.convertPath(F.tiny, { dpi: 72 }, LIB));
            await settle('plain', () => mod.convertPath(F.tiny));
            await settle('null_options', () => mod.convertPath(F.tiny, null));
            await settle('null_location', () => mod.convertPath(F.tiny, undefined, null));
            await settle('fourth', () => mod.convertPath(F.tiny, undefined, undefined, 'ignored'));
        """)
        sizes = {n: [(p["width"], p["height"], p["dpi"]) for p in self.pages_of(results[n])]
                 for n in ["plain", "null_options", "null_location", "fourth"]}
        self.assertEqual(set(map(tuple, sizes.values())), {((42, 42, 300),)})

    def test_relative_path_is_read_from_the_current_folder(self):
        results, _ = self.js("await settle('rel', () => mod.convertPath('colour.pdf', { dpi: 72 }, LIB));",
                             cwd=self.fixtures)
        (page,) = self.pages_of(results["rel"])
        self.assertEqual((page["width"], page["height"]), (200, 100))

    def test_buffer_changes_after_the_call_do_not_matter(self):
        results, d = self.js("""
            const clean = fs.readFileSync(F.colour);
            await settle('clean', () => mod.convertBytes(clean, { dpi: 72 }, LIB));
            const buf = fs.readFileSync(F.colour);
            const p = start('changed', () => mod.convertBytes(buf, { dpi: 72 }, LIB));
            buf.fill(0);
            await p;
        """)
        a = slurp(os.path.join(d, self.pages_of(results["clean"])[0]["file"]))
        b = slurp(os.path.join(d, self.pages_of(results["changed"])[0]["file"]))
        self.assertEqual(a, b)

    # --------------------------------------------------------------- binding

    def test_location_argument_wins_over_the_environment(self):
        results, _ = self.js("""
            await settle('arg_wins', () => mod.convertPath(F.tiny, { dpi: 72 }, LIB + '\\\\'));
            await settle('bound_ignores_arg', () => mod.convertPath(F.tiny, { dpi: 72 }, 'Z:\\\\no\\\\such.dll'));
        """, env={"PDFIUM_LIB_PATH": windows_path(os.path.join(WORK, "missing.dll"))})
        self.assertEqual(len(self.pages_of(results["arg_wins"])), 1)
        self.assertEqual(len(self.pages_of(results["bound_ignores_arg"])), 1)

    def test_environment_file_then_bare_name(self):
        results, _ = self.js("await settle('file', () => mod.convertPath(F.tiny, { dpi: 72 }));",
                             env={"PDFIUM_LIB_PATH": windows_path(os.path.join(self.lib_dir, "pdfium.dll"))})
        self.assertEqual(len(self.pages_of(results["file"])), 1)
        # No argument and no variable: the standard search, which includes
        # the current folder.
        results, _ = self.js("await settle('bare', () => mod.convertPath(F.tiny, { dpi: 72 }));", cwd=self.lib_dir)
        self.assertEqual(len(self.pages_of(results["bare"])), 1)
        # An empty variable still counts: it names no file, so the bare name
        # found in the current folder is not tried.
        results, _ = self.js("await settle('empty', () => mod.convertPath(F.tiny, { dpi: 72 }));",
                             env={"PDFIUM_LIB_PATH": ""}, cwd=self.lib_dir)
        self.rejection(results["empty"], "PDFIUM_UNAVAILABLE", "GenericFailure")
        results, _ = self.js("await settle('none', () => mod.convertPath(F.tiny, { dpi: 72 }));")
        m = self.rejection(results["none"], "PDFIUM_UNAVAILABLE", "GenericFailure")
        self.assertTrue(m.startswith("PDFIUM_UNAVAILABLE: Unable to initialize PDFium: "), m)
        self.assertIn("LoadLibraryExW", m)

    def test_folder_without_the_library_then_with_it(self):
        folder = os.path.join(WORK, "late-lib")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        results, _ = self.js("""
            await settle('before', () => mod.convertPath(F.tiny, { dpi: 72 }));
            fs.copyFileSync(args.dll, args.folder + '\\\\pdfium.dll');
            await settle('after', () => mod.convertPath(F.tiny, { dpi: 72 }));
        """, env={"PDFIUM_LIB_PATH": windows_path(folder)},
            extra={"dll": windows_path(PDFIUM_DLL), "folder": windows_path(folder)})
        m = self.rejection(results["before"], "PDFIUM_UNAVAILABLE", "GenericFailure")
        self.assertTrue(m.startswith("PDFIUM_UNAVAILABLE: Unable to initialize PDFium: "), m)
        self.assertEqual(len(self.pages_of(results["after"])), 1)

    def test_library_without_the_functions_is_refused(self):
        folder = os.path.join(WORK, "wrong-lib")
        os.makedirs(folder, exist_ok=True)
        shutil.copy(IMAGE_DECODE, os.path.join(folder, "pdfium.dll"))
        results, _ = self.js("await settle('wrong', () => mod.convertPath(F.tiny, { dpi: 72 }, args.folder));",
                             extra={"folder": windows_path(folder)})
        m = self.rejection(results["wrong"], "PDFIUM_UNAVAILABLE", "GenericFailure")
        self.assertTrue(m.startswith("PDFIUM_UNAVAILABLE: Unable to initialize PDFium: "), m)
        self.assertIn("GetProcAddress", m)

    def test_concurrent_first_calls_bind_once_and_agree(self):
        log = os.path.join(WORK, "init.log")
        if os.path.exists(log):
            os.remove(log)
        results, d = self.js("""
            const calls = [];
            for (let i = 0; i < 8; i++)
              calls.push(start('c' + i, () => mod.convertPath(F.colour, { dpi: 144, outputFormat: i % 2 ? 'webp' : 'png' }, LIB)));
            for (let i = 0; i < 4; i++)
              calls.push(start('b' + i, () => mod.convertBytes(fs.readFileSync(F.three), { dpi: 36, pages: [2, 1] }, LIB)));
            // Failures in the same crowd release the lock like successes do.
            calls.push(start('bad_index', () => mod.convertPath(F.three, { pages: [9] }, LIB)));
            calls.push(start('bad_bytes', () => mod.convertBytes(fs.readFileSync(F.garbage), {}, LIB)));
            calls.push(start('bad_crop', () => mod.convertPath(F.colour, { dpi: 72, crop: { x: 199, y: 0, width: 2, height: 1 } }, LIB)));
            await Promise.all(calls);
            await settle('after', () => mod.convertPath(F.tiny, { dpi: 72 }, LIB));
        """, env={"PDFIUM_GLUE_INIT_LOG": windows_path(log)})
        self.assertEqual(slurp(log), b"init\n")
        self.rejection(results["bad_index"], "INVALID_PAGE_INDEX", "InvalidArg")
        self.rejection(results["bad_bytes"], "MALFORMED_PDF", "GenericFailure")
        self.rejection(results["bad_crop"], "INVALID_CROP", "InvalidArg")
        self.assertEqual(len(self.pages_of(results["after"])), 1)

        def data(name):
            return [slurp(os.path.join(d, p["file"])) for p in self.pages_of(results[name])]
        for group in [["c0", "c2", "c4", "c6"], ["c1", "c3", "c5", "c7"], ["b0", "b1", "b2", "b3"]]:
            first = data(group[0])
            for name in group[1:]:
                self.assertEqual(data(name), first, name)


if __name__ == "__main__":
    unittest.main()
