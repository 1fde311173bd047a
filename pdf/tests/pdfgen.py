"""Writes small PDF files by hand for the module's tests.

Each page is (width, height) in points with optional drawing: filled
rectangles in PDF user space, a /Rotate value, and a form text field whose
appearance is a filled box (no fonts needed, so its pixels are easy to find).
"""
import subprocess


class Page:
    def __init__(self, width, height, rects=(), rotate=0, field=None, texts=(), strokes=()):
        self.width, self.height = width, height
        self.rects = list(rects)      # (x, y, w, h, (r, g, b)) with 0..1 colour parts
        self.texts = list(texts)      # (x, y, size, text) in Helvetica
        self.strokes = list(strokes)  # (x0, y0, x1, y1, width) black lines
        self.rotate = rotate
        self.field = field            # (x, y, w, h, (r, g, b)) of a widget's appearance


def build(pages, count=None):
    """The PDF file's bytes; count overrides the page tree's /Count."""
    objects = []                      # bodies, object number = index + 1

    def add(body):
        objects.append(body)
        return len(objects)

    def ref(n):
        return f"{n} 0 R"

    catalog = add(None)
    tree = add(None)
    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    page_refs, fields = [], []
    for p in pages:
        ops = []
        for (x, y, w, h, (r, g, b)) in p.rects:
            ops.append(f"{r} {g} {b} rg {x} {y} {w} {h} re f")
        for (x0, y0, x1, y1, w) in p.strokes:
            ops.append(f"{w} w 0 0 0 RG {x0} {y0} m {x1} {y1} l S")
        for (x, y, size, text) in p.texts:
            escaped = text.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)")
            ops.append(f"BT 0 g /F1 {size} Tf {x} {y} Td ({escaped}) Tj ET")
        data = "\n".join(ops).encode("latin-1")
        content = add(b"<< /Length %d >>\nstream\n" % len(data) + data + b"\nendstream")
        page_num = add(None)
        annots = ""
        if p.field:
            x, y, w, h, (r, g, b) = p.field
            ap_data = f"{r} {g} {b} rg 0 0 {w} {h} re f".encode()
            ap = add(b"<< /Type /XObject /Subtype /Form /BBox [0 0 %d %d] /Length %d >>\nstream\n" % (w, h, len(ap_data))
                     + ap_data + b"\nendstream")
            widget = add(f"<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (value) /F 4 "
                         f"/Rect [{x} {y} {x + w} {y + h}] /P {ref(page_num)} /AP << /N {ref(ap)} >> >>".encode())
            fields.append(widget)
            annots = f" /Annots [{ref(widget)}]"
        rotate = f" /Rotate {p.rotate}" if p.rotate else ""
        objects[page_num - 1] = (f"<< /Type /Page /Parent {ref(tree)} /MediaBox [0 0 {p.width} {p.height}] "
                                 f"/Contents {ref(content)} /Resources << /Font << /F1 {ref(font)} >> >>{rotate}{annots} >>").encode()
        page_refs.append(page_num)
    acro = f" /AcroForm << /Fields [{' '.join(ref(f) for f in fields)}] >>" if fields else ""
    objects[catalog - 1] = f"<< /Type /Catalog /Pages {ref(tree)}{acro} >>".encode()
    objects[tree - 1] = (f"<< /Type /Pages /Kids [{' '.join(ref(n) for n in page_refs)}] "
                         f"/Count {len(page_refs) if count is None else count} >>").encode()

    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root %s >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, ref(catalog).encode(), xref)
    return bytes(out)


def encrypt(src, dst, user_password, owner_password="owner-secret", bits=256):
    """An encrypted copy made by qpdf (AES-256 by default)."""
    subprocess.run(["qpdf", "--encrypt", user_password, owner_password, str(bits), "--", src, dst], check=True)
