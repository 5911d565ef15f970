"""Python's email as the peer of morvmime.parse.

    parse_python.py gen DIR COUNT SEED   writes COUNT random messages made by
                                         Python's email as DIR/NNN.eml, stored
                                         with LF or CRLF, each with DIR/NNN.lua
    parse_python.py parse FILE...        writes FILE.lua for each message FILE

FILE.lua is a Lua chunk returning what Python's email (policy default,
message_from_bytes) found, one table per part in walk order: path (numbered as morvmime.parse numbers
parts), type, filename, charset, body (the decoded payload of a leaf),
preamble and epilogue (multiparts), defects (class names) and, for the
message, subject (the decoded Subject).
"""
import email
import os
import random
import sys
from email import policy
from email.message import EmailMessage
from email.mime.multipart import MIMEMultipart

from mail_peer import write_lua  # the Lua writer the other peer suites share


def describe(msg):
    parts = []

    def visit(part, path):
        entry = {"path": path, "type": part.get_content_type()}
        name = part.get_filename()
        if name is not None:
            entry["filename"] = name
        charset = part.get_content_charset()
        if charset is not None:
            entry["charset"] = charset
        parts.append(entry)
        if part.is_multipart():
            if part.get_content_maintype() == "multipart":
                if part.preamble is not None:
                    entry["preamble"] = part.preamble
                if part.epilogue is not None:
                    entry["epilogue"] = part.epilogue
            for i, child in enumerate(part.get_payload(), 1):
                visit(child, "%s.%d" % (path, i))
        else:
            body = part.get_payload(decode=True)
            if body is None:
                body = b""
            entry["body"] = body
        # read after get_payload: decoding adds its defects
        entry["defects"] = [type(d).__name__ for d in part.defects]

    visit(msg, "1")
    try:
        subject = msg["subject"]
        if subject is not None:
            parts[0]["subject"] = str(subject)
    except Exception as e:  # a header Python cannot parse: say so
        parts[0]["subject_error"] = type(e).__name__
    return parts


def parse_file(path):
    # message_from_bytes, not message_from_binary_file: the latter reads
    # through a text wrapper with universal newlines, which turns every CRLF
    # and lone CR into LF before the parser sees them.
    with open(path, "rb") as f:
        msg = email.message_from_bytes(f.read(), policy=policy.default)
    write_lua(path + ".lua", describe(msg))


WORDS = ["hello", "world", "From", ".", ".dot", "--", "-- ", "a=b", "=3D", "tab\there",
         "trailing ", "caf\u00e9", "\u65e5\u672c\u8a9e", "x" * 90, "na\u00efve", "\u00a0", ";"]

NAMES = ["report.pdf", "a b.txt", "na\u00efve r\u00e9sum\u00e9.txt", "\u65e5\u672c\u8a9e.doc",
         "quote\"d.txt", "semi;colon.bin",
         "a very long file name that needs continuation lines in its header " * 2 + ".dat",
         "\u00e9" * 60 + ".bin", "x.tar.gz"]


def rand_text(r, ascii_only):
    lines = []
    for _ in range(r.randint(0, 10)):
        lines.append(" ".join(r.choice(WORDS) for _ in range(r.randint(0, 12))))
    text = "\n".join(lines)
    if r.random() < 0.6:
        text += "\n"
    if ascii_only:
        text = text.encode("ascii", "ignore").decode("ascii")
    return text


def rand_bytes(r):
    n = r.choice([0, 1, 2, 3, 57, 58, 76, 1000, r.randint(0, 4000)])
    return bytes(r.getrandbits(8) for _ in range(n))


def leaf(r, depth):
    kind = r.randrange(6)
    m = EmailMessage(policy=policy.default)
    if kind == 0:
        cte = r.choice(["7bit", "8bit", "quoted-printable", "base64"])
        text = rand_text(r, cte == "7bit")
        m.set_content(text, subtype=r.choice(["plain", "html"]), cte=cte)
    elif kind == 1:
        text = rand_text(r, False).encode("latin-1", "ignore").decode("latin-1")
        m.set_content(text, charset="iso-8859-1", cte=r.choice(["quoted-printable", "base64"]))
    elif kind in (2, 3):
        data = rand_bytes(r)
        m.set_content(data, maintype="application", subtype=r.choice(["octet-stream", "pdf"]),
                      cte=r.choice(["base64", "base64", "quoted-printable"]),
                      disposition=r.choice(["attachment", "inline"]), filename=r.choice(NAMES))
    elif kind == 4 and depth < 3:
        inner = build(r, depth + 1)
        inner["Subject"] = r.choice(["inner", "caf\u00e9 au lait"])
        m.set_content(inner)
    else:
        data = rand_bytes(r)
        m.set_content(data, maintype="image", subtype="png", cte="base64", filename=r.choice(NAMES))
    return m


def build(r, depth):
    if depth < 3 and r.random() < 0.5:
        sub = r.choice(["mixed", "alternative", "related", "mixed"])
        m = MIMEMultipart(sub, policy=policy.default)
        for _ in range(r.randint(1, 4)):
            m.attach(build(r, depth + 1))
        if r.random() < 0.3:
            m.preamble = rand_text(r, True)
        if r.random() < 0.3:
            m.epilogue = rand_text(r, True)
        return m
    return leaf(r, depth)


def generate(directory, count, seed):
    r = random.Random(seed)
    for i in range(count):
        top = build(r, 1)
        top["From"] = "Ann <ann@example.org>"
        top["To"] = "bob@example.org"
        top["Subject"] = r.choice(["plain subject", "caf\u00e9 cr\u00e8me \u65e5\u672c\u8a9e",
                                   "long " * 30 + "\u00fcber"])
        linesep = "\r\n" if i % 2 else "\n"
        data = top.as_bytes(policy=policy.default.clone(linesep=linesep))
        path = os.path.join(directory, "%03d.eml" % i)
        with open(path, "wb") as f:
            f.write(data)
        parse_file(path)


def main(argv):
    if len(argv) >= 4 and argv[0] == "gen":
        generate(argv[1], int(argv[2]), int(argv[3]))
    elif len(argv) >= 2 and argv[0] == "parse":
        for path in argv[1:]:
            parse_file(path)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
