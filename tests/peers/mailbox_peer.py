"""Python's mailbox, email and binascii as the peers of morvmime's mailbox
reader, charset conversion and uudecoder. mailbox_test.lua drives it:

    mailbox_peer.py mbox DIR SEED      DIR/box.mbox written by mailbox.mbox,
                                       bodies with lines that begin with
                                       "From "; DIR/box.lua: per message, the
                                       bytes mailbox gives back and Subject
    mailbox_peer.py maildir DIR        DIR/md written by mailbox.Maildir, in
                                       new/ and cur/ with flags; DIR/md.lua:
                                       in the order added, Subject and flags
    mailbox_peer.py charsets DIR       DIR/NNN.eml, each a message with its
                                       Subject in encoded words, file names
                                       in RFC 2231 and RFC 2047 form and a
                                       text body, in one charset; DIR/
                                       charsets.lua: what email (policy
                                       default) reads in each
    mailbox_peer.py uu DIR             DIR/NNN.eml with data made by
                                       binascii.b2a_uu, inline in a text part
                                       or as an x-uuencode body; DIR/uu.lua:
                                       the names and bytes in each, and the
                                       text around the blocks

Results are Lua chunks returning tables, so the Lua side needs no parser.
"""
import base64
import binascii
import codecs
import mailbox
import os
import quopri
import random
import sys
import urllib.parse
from email import policy
from email.parser import BytesParser

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mail_peer import write_lua  # noqa: E402


def mbox(directory, seed):
    rng = random.Random(seed)
    box = mailbox.mbox(os.path.join(directory, "box.mbox"))
    lines = ["From here on, a body line.\n", "From me Sat Jan  2 06:00:00 2027\n", ">From quoted\n",
             "plain line\n", "\n", "From \n", "x" * 3000 + "\n"]
    for k in range(30):
        body = "".join(rng.choice(lines) for _ in range(rng.randint(0, 12)))
        if rng.random() < 0.2:
            body += "no line break at the end"
        eol = "\r\n" if rng.random() < 0.2 else "\n"
        text = ("Subject: message %d%sFrom: a@example.org%s%s" % (k, eol, eol, eol)) + body
        box.add(text.encode("utf-8"))
    box.flush()
    box.close()
    box = mailbox.mbox(os.path.join(directory, "box.mbox"))
    out = []
    for key in box.keys():
        msg = box.get_message(key)
        out.append({"bytes": box.get_bytes(key), "subject": msg["subject"], "from_line": msg.get_from()})
    box.close()
    write_lua(os.path.join(directory, "box.lua"), out)


def maildir(directory):
    md = mailbox.Maildir(os.path.join(directory, "md"))
    out = []
    for k in range(25):
        msg = mailbox.MaildirMessage(b"Subject: message %d\n\nbody %d\n" % (k, k))
        if k % 3 == 0:
            msg.set_subdir("cur")
            msg.set_flags("RS" if k % 2 else "F")
        md.add(msg)
        out.append({"subject": "message %d" % k, "subdir": msg.get_subdir(), "flags": msg.get_flags()})
    write_lua(os.path.join(directory, "md.lua"), out)


# Each charset with a text it can hold; the name written in the message may
# be upper case or an alias mail uses (and Python knows).
TEXTS = {
    "koi8-r": "Отчет за год", "koi8-u": "Звіт їжак", "gb2312": "报告书", "gbk": "报告书 鍂",
    "gb18030": "报告书 €", "big5": "報告書", "shift_jis": "報告書 ｶﾅ", "euc-jp": "報告書",
    "iso-2022-jp": "報告書 テスト", "euc-kr": "보고서", "utf-7": "Отчет 報告書 +1", "utf-8": "Übersicht 報告",
}


def sample(charset):
    """Characters of an 8-bit charset: a few of its bytes over 127 that it
    defines, with ASCII around them."""
    out = []
    for b in range(0xA0 if charset.startswith("iso") else 0x80, 0x100, 5):
        try:
            out.append(bytes([b]).decode(charset))
        except UnicodeDecodeError:
            pass
    return "Ab " + "".join(out)


def charset_cases():
    cases = []
    for n in list(range(1, 12)) + list(range(13, 17)):
        cases.append(("iso-8859-%d" % n, sample("iso-8859-%d" % n)))
    for n in range(1250, 1259):
        cases.append(("windows-%d" % n, sample("cp%d" % n)))
    for name, text in TEXTS.items():
        cases.append((name, text))
    # as mail writes them: upper case and aliases
    for name, codec in [("ISO-8859-5", "iso-8859-5"), ("KOI8-R", "koi8-r"), ("latin1", "latin-1"),
                        ("CP1252", "cp1252"), ("SJIS", "shift_jis"), ("ks_c_5601-1987", "euc-kr"),
                        ("UTF8", "utf-8"), ("EUC_JP", "euc-jp"), ("Windows-1251", "cp1251"),
                        ("ISO-2022-JP", "iso-2022-jp"), ("csISOLatin2", "iso-8859-2")]:
        base = {"euc-kr": "보고서", "shift_jis": "報告書", "euc-jp": "報告書", "iso-2022-jp": "報告書",
                "koi8-r": "Отчет", "utf-8": "Grüße 報告"}.get(codec) or sample(codec)
        assert codecs.lookup(name).name == codecs.lookup(codec).name, name
        cases.append((name, base))
    return cases


def b_word(charset, data):
    return "=?%s?B?%s?=" % (charset, base64.b64encode(data).decode("ascii"))


def q_word(charset, data):
    text = "".join(chr(c) if (48 <= c <= 57 or 65 <= c <= 90 or 97 <= c <= 122) else "=%02X" % c for c in data)
    return "=?%s?Q?%s?=" % (charset, text)


def split_words(charset, data):
    """Two B words with the cut inside a character when it has more than
    one byte (Python joins the bytes of adjacent words before decoding)."""
    cut = len(data) // 2
    for i in range(1, len(data)):
        if data[i] >= 0x80 and data[i - 1] >= 0x80:
            cut = i
            break
    return b_word(charset, data[:cut]) + " " + b_word(charset, data[cut:])


def charsets(directory):
    out = []
    for k, (name, text) in enumerate(charset_cases()):
        codec = codecs.lookup(name).name
        data = text.encode(codec)
        fname = (text + ".txt").encode(codec)
        body = (text + "\n" + text + " line two\n").encode(codec)
        if k % 2:
            cte, payload = "base64", base64.encodebytes(body)
        else:
            cte, payload = "quoted-printable", quopri.encodestring(body)
        raw = (
            "From: =?utf-8?q?J=C3=B6rg?= <j@example.org>\n"
            "Subject: %s\n"
            "X-Q: %s\n"
            "X-Split: %s\n"
            "MIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=b\n\n"
            "--b\n"
            "Content-Type: text/plain; charset=%s\n"
            "Content-Transfer-Encoding: %s\n\n"
        ) % (b_word(name, data), q_word(name, data), split_words(name, data), name, cte)
        raw = raw.encode("ascii") + payload + (
            "\n--b\n"
            "Content-Type: application/octet-stream\n"
            "Content-Disposition: attachment; filename*=%s''%s\n\n"
            "one\n"
            "--b\n"
            "Content-Type: application/octet-stream; name=\"%s\"\n"
            "Content-Disposition: attachment\n\n"
            "two\n"
            "--b--\n"
        ) .encode("ascii") % (name.encode("ascii"), urllib.parse.quote_from_bytes(fname, safe="").encode("ascii"),
                              b_word(name, fname).encode("ascii"))
        path = os.path.join(directory, "%03d.eml" % k)
        with open(path, "wb") as f:
            f.write(raw)
        msg = BytesParser(policy=policy.default).parsebytes(raw)
        parts = list(msg.iter_parts())
        out.append({
            "file": "%03d.eml" % k, "charset": name,
            "subject": str(msg["subject"]), "q": str(msg["x-q"]), "split": str(msg["x-split"]),
            "text": parts[0].get_content(), "name2231": parts[1].get_filename(),
            "name2047": parts[2].get_filename(),
        })
    # ill-formed UTF-8, as Python replaces it: one U+FFFD a maximal subpart
    rng = random.Random(11)
    pieces = [b"a", b"\xc3\xa9", b"\xe2\x82\xac", b"\xf0\x9f\x98\x80", b"\xc3", b"\xe2\x82", b"\xf0\x9f",
              b"\x80", b"\xbf", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xff", b"\xe0\x80"]
    repair = []
    for _ in range(200):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randint(0, 12)))
        repair.append({"bytes": data, "text": data.decode("utf-8", "replace")})
    write_lua(os.path.join(directory, "charsets.lua"), {"cases": out, "repair": repair})


def uu_lines(data, backtick):
    return b"".join(binascii.b2a_uu(data[i:i + 45], backtick=backtick) for i in range(0, len(data), 45))


def uu(directory):
    rng = random.Random(7)
    out = []
    for k in range(6):
        data = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 44, 45, 46, 1000, 5000])))
        name = ["report.pdf", "Übersicht.bin", "../../etc/passwd", "a b.txt", ".hidden", "x.dat"][k]
        block = b"begin 644 " + name.encode("utf-8") + b"\n" + uu_lines(data, k % 2 == 1) + \
            (b"`\n" if k % 2 else b" \n") + b"end\n"
        if k < 4:
            before, after = b"Hello,\nthe file:\n\n", b"\nbye\n"
            raw = b"Subject: uu %d\nContent-Type: text/plain\n\n" % k + before + block + after
            text = (before + after).decode("ascii")
            kind = "inline"
        else:
            raw = (b"Subject: uu %d\nContent-Type: application/octet-stream\n"
                   b"Content-Transfer-Encoding: x-uuencode\n\n" % k) + block
            text = None
            kind = "cte"
            # Python's email decodes this encoding itself
            assert BytesParser(policy=policy.default).parsebytes(raw).get_payload(decode=True) == data
        path = os.path.join(directory, "%03d.eml" % k)
        with open(path, "wb") as f:
            f.write(raw)
        out.append({"file": "%03d.eml" % k, "name": name, "data": data, "text": text, "kind": kind})
    write_lua(os.path.join(directory, "uu.lua"), out)


def main(argv):
    what = argv[1]
    if what == "mbox":
        mbox(argv[2], int(argv[3]))
    elif what == "maildir":
        maildir(argv[2])
    elif what == "charsets":
        charsets(argv[2])
    elif what == "uu":
        uu(argv[2])
    else:
        raise SystemExit("unknown command " + what)


if __name__ == "__main__":
    main(sys.argv)
