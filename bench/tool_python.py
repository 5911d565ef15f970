"""Python's side of bench/tool.sh: one command, one process, one timing.

  python3 bench/tool_python.py encode-base64 FILE    base64.encodebytes (76-column lines)
  python3 bench/tool_python.py decode-base64 FILE    binascii.a2b_base64
  python3 bench/tool_python.py encode-qp FILE        binascii.b2a_qp
  python3 bench/tool_python.py decode-qp FILE        binascii.a2b_qp
  python3 bench/tool_python.py compose BODY ATTACHMENT OUT

The codecs write to standard output. compose makes the message that
`morvmime compose --text BODY --attach ATTACHMENT -o OUT` makes, with the
standard library's email package (EmailMessage, written by BytesGenerator
with CRLF line ends, as the tool writes them), and writes it to OUT.
"""
import base64
import binascii
import email.policy
import email.utils
import os
import sys
from email.generator import BytesGenerator
from email.message import EmailMessage


def read(path):
    with open(path, "rb") as f:
        return f.read()


def compose(body, attachment, out):
    msg = EmailMessage(policy=email.policy.SMTP)
    msg["From"] = "Ann <ann@example.org>"
    msg["To"] = "bob@example.org"
    msg["Subject"] = "The data"
    msg["Date"] = email.utils.formatdate()
    msg["Message-ID"] = email.utils.make_msgid(domain="example.org")
    msg.set_content(read(body).decode("utf-8"))
    msg.add_attachment(read(attachment), maintype="application", subtype="octet-stream",
                       filename=os.path.basename(attachment))
    with open(out, "wb") as f:
        BytesGenerator(f).flatten(msg)


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "compose":
        compose(*args)
        return
    codec = {
        "encode-base64": base64.encodebytes,
        "decode-base64": binascii.a2b_base64,
        "encode-qp": binascii.b2a_qp,
        "decode-qp": binascii.a2b_qp,
    }[command]
    sys.stdout.buffer.write(codec(read(args[0])))


if __name__ == "__main__":
    main()
