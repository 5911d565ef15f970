"""Python's email and aiosmtpd as the peers of morvmime's compose, header
words, decoders and SMTP streams. The Lua suites in this directory drive it:

    mail_peer.py read FILE POLICY        what Python's email finds in the
                                         message FILE (policy default or
                                         compat32), as FILE.POLICY.lua
    mail_peer.py headers DIR             DIR/values and DIR/ours hold
                                         NUL-separated header values and
                                         morvmime's encodings of them; writes
                                         DIR/peer.lua: Python's reading of
                                         ours and Python's own encodings
    mail_peer.py write DIR COUNT SEED    COUNT messages written by Python's
                                         email, each stored with LF and with
                                         CRLF, and DIR/NNN.lua with their
                                         boundary and Python's own payloads
    mail_peer.py smtp DIR                starts aiosmtpd on a free port of
                                         127.0.0.1, sends each DIR/*.data as
                                         DATA, stores what the server got as
                                         DIR/*.stored, stops the server
    mail_peer.py serve DIR SECONDS       aiosmtpd servers on 127.0.0.1 for a
                                         client under test (STARTTLS, implicit
                                         TLS, none; AUTH), with DIR's
                                         certificates; DIR/ports.lua when
                                         ready; each message received as
                                         DIR/got/N.eml and N.lua; stops when
                                         DIR/stop appears or after SECONDS
    mail_peer.py addresses FILE          Python's readings of the
                                         NUL-separated address lists in FILE
                                         (headerregistry, getaddresses) as
                                         FILE.lua

Results are Lua chunks returning tables, so the Lua side needs no parser.
Every socket has a timeout and the server is stopped on every path.
"""
import os
import random
import socket
import sys
from email import policy
from email.header import Header, decode_header, make_header
from email.message import EmailMessage
from email.parser import BytesParser

TIMEOUT = 20


def lua(value):
    """A Lua literal for str, bytes, int, bool, None, list and dict."""
    if value is None:
        return "nil"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, (list, tuple)):
        return "{" + ",".join(lua(v) for v in value) + "}"
    if isinstance(value, dict):
        return "{" + ",".join("[%s]=%s" % (lua(k), lua(v)) for k, v in value.items()) + "}"
    if isinstance(value, str):
        value = value.encode("utf-8", "surrogateescape")
    out = []
    for b in value:
        if 32 <= b < 127 and b not in (34, 92):
            out.append(chr(b))
        else:
            out.append("\\%03d" % b)  # decimal escapes read the same on every Lua
    return '"' + "".join(out) + '"'


def write_lua(path, value):
    with open(path, "w", encoding="ascii") as f:
        f.write("return " + lua(value) + "\n")


def subject_text(msg, pol):
    raw = msg["subject"]
    if raw is None:
        return None
    if pol == "default":
        return str(raw)
    return str(make_header(decode_header(raw)))


def read(path, pol):
    # parsebytes, not parse: parse reads through a text wrapper whose
    # universal newlines would turn every CRLF into LF before the parser.
    with open(path, "rb") as f:
        msg = BytesParser(policy=getattr(policy, pol)).parsebytes(f.read())
    parts = []
    for part in msg.walk():
        if part.is_multipart():
            parts.append({"type": part.get_content_type(), "multipart": True,
                          "cte": None if part["content-transfer-encoding"] is None
                          else str(part["content-transfer-encoding"]),
                          "defects": [type(d).__name__ for d in part.defects]})
            continue
        header_defects = []
        for name, value in part.items():
            header_defects += ["%s: %s: %s" % (name, type(d).__name__, d)
                               for d in getattr(value, "defects", ())]
        content_type = part.get("content-type")
        parts.append({
            "type": part.get_content_type(),
            "disposition": part.get_content_disposition(),
            "filename": part.get_filename(),
            "name": part.get_param("name") if pol == "compat32" else
                    (content_type.params.get("name") if content_type is not None else None),
            "content_id": None if part["content-id"] is None else str(part["content-id"]),
            "cte": None if part["content-transfer-encoding"] is None
                   else str(part["content-transfer-encoding"]),
            "charset": part.get_content_charset(),
            "payload": part.get_payload(decode=True),
            "defects": [type(d).__name__ for d in part.defects],
            "header_defects": header_defects,
        })
    write_lua(path + "." + pol + ".lua", {
        "subject": subject_text(msg, pol),
        "from": str(msg["from"]),
        "to": str(msg["to"]),
        "cc": None if msg["cc"] is None else str(msg["cc"]),
        "defects": [type(d).__name__ for d in msg.defects],
        "parts": parts,
    })


def addresses(path):
    """headerregistry's groups and getaddresses' pairs for each list."""
    from email.utils import getaddresses
    with open(path, "rb") as f:
        lists = [r.decode("utf-8") for r in f.read().split(b"\0")[:-1]]
    out = []
    for text in lists:
        # a header's value reaches the registry unfolded
        text = text.replace("\r\n", "")
        try:
            header = policy.default.header_factory("To", text)
        except Exception as e:  # some malformed lists raise instead of a defect
            out.append({"groups": [], "defects": [type(e).__name__], "pairs": []})
            continue
        groups = []
        for g in header.groups:
            groups.append({
                "group": g.display_name,
                "members": [{"name": a.display_name, "address": a.addr_spec}
                            for a in g.addresses],
            })
        out.append({
            "groups": groups,
            "defects": [type(d).__name__ for d in header.defects],
            "pairs": [[n, a] for n, a in getaddresses([text])],
        })
    write_lua(path + ".lua", out)


def unfold(value):
    return value.replace("\r\n", "").replace("\n", "")


def headers(directory):
    def records(name):
        with open(os.path.join(directory, name), "rb") as f:
            data = f.read()
        return [r.decode("utf-8") for r in data.split(b"\0")[:-1]]

    values, ours = records("values"), records("ours")
    ours_compat32, ours_default, theirs_header, theirs_default = [], [], [], []
    for value, encoded in zip(values, ours):
        ours_compat32.append(str(make_header(decode_header(unfold(encoded)))))
        msg = BytesParser(policy=policy.default).parsebytes(
            b"Subject: " + encoded.encode("ascii") + b"\r\n\r\n")
        ours_default.append(str(msg["subject"]))
        theirs_header.append(Header(value, "utf-8", header_name="Subject").encode())
        made = EmailMessage()
        made["Subject"] = value
        wire = made.as_bytes(policy=policy.SMTP)
        text = wire.decode("ascii")
        folded = text[len("Subject: "):text.index("\r\n\r\n")]
        # Python's own reading of what it wrote: where it differs from value,
        # Python's folding changed the text (a literal "=?...?=" left as it
        # stands reads as an encoded-word), and we must read what Python reads.
        again = str(BytesParser(policy=policy.default).parsebytes(wire)["subject"])
        theirs_default.append({"folded": folded, "reads": again})
    write_lua(os.path.join(directory, "peer.lua"), {
        "ours_compat32": ours_compat32, "ours_default": ours_default,
        "theirs_header": theirs_header, "theirs_default": theirs_default,
    })


def random_text(rng, size):
    pieces = ["word", " ", "  ", "\t", "\n", "From the start", ".", "..", "=",
              "=41", "caf\u00e9", "\u2013", "\u65e5\u672c", " \n", "x" * 90, "\u00fc" * 50]
    out = []
    while sum(len(p) for p in out) < size:
        out.append(rng.choice(pieces))
    return "".join(out)


def write(directory, count, seed):
    rng = random.Random(seed)
    for n in range(count):
        msg = EmailMessage()
        msg["From"] = "Ann \u00c5berg <ann@example.org>"
        msg["To"] = "bob@example.org"
        msg["Subject"] = "Pr\u00fcfung " + str(n)
        text = random_text(rng, rng.choice([0, 1, 100, 3000]))
        msg.set_content(text, cte=rng.choice(["quoted-printable", "base64"]))
        if n % 2 == 0:
            msg.add_alternative("<p>" + random_text(rng, 500) + "</p>", subtype="html",
                                cte="quoted-printable")
        for k in range(n % 3):
            data = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 57, 4000])))
            msg.add_attachment(data, maintype="application", subtype="octet-stream",
                               filename="f\u00efle-%d.bin" % k)
        base = os.path.join(directory, "%03d" % n)
        # The first flattening draws the boundaries and keeps them in msg.
        with open(base + ".lf.eml", "wb") as f:
            f.write(msg.as_bytes(policy=policy.default))
        with open(base + ".crlf.eml", "wb") as f:
            f.write(msg.as_bytes(policy=policy.SMTP))
        payloads = []
        for part in msg.walk():
            if not part.is_multipart():
                payloads.append({"cte": part["content-transfer-encoding"],
                                 "payload": part.get_payload(decode=True)})
        boundaries = [p.get_boundary() for p in msg.walk() if p.is_multipart()]
        write_lua(base + ".lua", {"boundaries": boundaries, "parts": payloads})


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Store:
    """Keeps the DATA bytes of each transaction as the server received them."""

    def __init__(self):
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        self.messages.append(envelope.original_content)
        return "250 OK"


def reply(sock_file):
    """One SMTP reply: its code and text (multi-line replies joined)."""
    lines = []
    while True:
        line = sock_file.readline()
        if not line:
            raise RuntimeError("server closed the connection")
        lines.append(line)
        if line[3:4] != b"-":
            return int(line[:3]), b"".join(lines)


def smtp(directory):
    from aiosmtpd.controller import Controller

    names = sorted(n for n in os.listdir(directory) if n.endswith(".data"))
    store = Store()
    port = free_port()
    controller = Controller(store, hostname="127.0.0.1", port=port, ready_timeout=TIMEOUT)
    controller.start()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
            f = sock.makefile("rb")

            def command(line, expect):
                sock.sendall(line)
                code, text = reply(f)
                if code != expect:
                    raise RuntimeError("%r got %r" % (line, text))

            code, text = reply(f)
            if code != 220:
                raise RuntimeError("greeting %r" % text)
            command(b"EHLO peer.example.org\r\n", 250)
            for name in names:
                with open(os.path.join(directory, name), "rb") as d:
                    data = d.read()
                command(b"MAIL FROM:<ann@example.org>\r\n", 250)
                command(b"RCPT TO:<bob@example.org>\r\n", 250)
                command(b"DATA\r\n", 354)
                command(data, 250)  # the DATA file ends with the end-of-data line
            command(b"QUIT\r\n", 221)
    finally:
        controller.stop()
    if len(store.messages) != len(names):
        raise RuntimeError("server stored %d of %d messages" % (len(store.messages), len(names)))
    for name, content in zip(names, store.messages):
        with open(os.path.join(directory, name[:-len(".data")] + ".stored"), "wb") as f:
            f.write(content)


# The servers of "serve": each a Controller on its own free port.
USER = "zo\u00eb".encode("utf-8")
PASSWORD = "p\u00e4ssw\u00f6rd \u2713 9Hq2".encode("utf-8")


class Recorder:
    """Stores each message with its envelope; some recipients act out a
    fault: refused@ is refused at RCPT, close@ has the connection closed
    at the end of the data with no reply, stall@ gets no reply for long."""

    def __init__(self, directory, name):
        self.directory = directory
        self.name = name

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refused"):
            return "550 5.1.1 <%s>: no such user here" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        import asyncio
        if any(a.startswith("stall") for a in envelope.rcpt_tos):
            await asyncio.sleep(3600)
        if any(a.startswith("close") for a in envelope.rcpt_tos):
            server.transport.abort()
            return "421 closed"
        got = os.path.join(self.directory, "got")
        n = len(os.listdir(got)) // 2 + 1
        base = os.path.join(got, "%d" % n)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        login = session.auth_data if session.authenticated else None
        write_lua(base + ".lua", {
            "server": self.name, "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos, "mail_options": envelope.mail_options,
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "login": login.login if login is not None and hasattr(login, "login") else login,
        })
        return "250 2.0.0 stored as %d" % n


def authenticate(server, session, envelope, mechanism, auth_data):
    from aiosmtpd.smtp import AuthResult, LoginPassword
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == USER
          and auth_data.password == PASSWORD)
    return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)


def serve(directory, seconds):
    import logging
    import ssl
    import time
    from aiosmtpd.controller import Controller

    # the whole dialogue, less the lines of the data (millions for 10 MiB)
    logging.basicConfig(filename=os.path.join(directory, "server.log"), level=logging.DEBUG)
    for handler in logging.getLogger().handlers:
        handler.addFilter(lambda r: not r.getMessage().startswith("DATA readline"))
    os.makedirs(os.path.join(directory, "got"), exist_ok=True)

    def tls(cert):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(os.path.join(directory, cert + ".crt"),
                            os.path.join(directory, cert + ".key"))
        return ctx

    common = dict(hostname="127.0.0.1", ready_timeout=TIMEOUT, authenticator=authenticate,
                  enable_SMTPUTF8=True, timeout=TIMEOUT)
    kinds = {
        "starttls": dict(tls_context=tls("server"), require_starttls=True),
        # aiosmtpd counts only STARTTLS as TLS when it hides AUTH
        "tls": dict(ssl_context=tls("server"), auth_require_tls=False),
        "wrongname": dict(tls_context=tls("wrongname"), require_starttls=True),
        "clear": dict(auth_require_tls=False),
        "ascii": dict(tls_context=tls("server"), require_starttls=True, enable_SMTPUTF8=False),
    }
    controllers, ports = [], {}
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        for name, extra in kinds.items():
            port = free_port()
            options = dict(common)
            options.update(extra)
            c = Controller(Recorder(directory, name), port=port, **options)
            c.start()
            controllers.append(c)
            ports[name] = port
        # a server that takes connections into its backlog and never answers
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        ports["silent"] = silent.getsockname()[1]
        write_lua(os.path.join(directory, "ports.lua.tmp"), ports)
        os.rename(os.path.join(directory, "ports.lua.tmp"), os.path.join(directory, "ports.lua"))
        end = time.monotonic() + seconds
        while time.monotonic() < end and not os.path.exists(os.path.join(directory, "stop")):
            time.sleep(0.05)
    finally:
        silent.close()
        for c in controllers:
            try:
                c.stop()
            except Exception:
                pass
        with open(os.path.join(directory, "stopped"), "w") as f:
            f.write("stopped\n")


def main(argv):
    socket.setdefaulttimeout(TIMEOUT)
    what = argv[1]
    if what == "read":
        read(argv[2], argv[3])
    elif what == "headers":
        headers(argv[2])
    elif what == "write":
        write(argv[2], int(argv[3]), int(argv[4]))
    elif what == "smtp":
        smtp(argv[2])
    elif what == "serve":
        serve(argv[2], float(argv[3]))
    elif what == "addresses":
        addresses(argv[2])
    else:
        sys.exit("mail_peer.py: unknown command " + what)


if __name__ == "__main__":
    main(sys.argv)
