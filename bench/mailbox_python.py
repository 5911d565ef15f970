"""The mailbox benchmark's Python side.

    mailbox_python.py gen FILE     writes FILE with Python's mailbox.mbox:
                                   1,500 messages of about 140 KiB, each a
                                   multipart with a text part and a base64
                                   attachment, subjects in several charsets
                                   (about 200 MiB)
    mailbox_python.py list FILE    iterates the mbox with mailbox.mbox and
                                   reads each Subject, as a user would;
                                   prints "seconds messages peak_KiB"
"""
import mailbox
import os
import random
import resource
import sys
import time
from email.message import EmailMessage

SUBJECTS = ["Отчет за год", "報告書", "Übersicht", "plain subject", "Звіт", "보고서"]


def gen(path):
    rng = random.Random(1)
    if os.path.exists(path):
        os.remove(path)
    box = mailbox.mbox(path)
    blob = bytes(rng.randrange(256) for _ in range(1 << 16))
    for k in range(1500):
        msg = EmailMessage()
        msg["From"] = "Jörg <j@example.org>"
        msg["To"] = "a@example.org"
        msg["Date"] = "Sat, 02 Jan 2027 06:%02d:00 +0000" % (k % 60)
        msg["Subject"] = "%s %d" % (SUBJECTS[k % len(SUBJECTS)], k)
        msg.set_content("Hello,\nFrom the team: the file.\n" * 20)
        size = rng.randrange(80000, 130000)
        data = (blob * 2)[rng.randrange(1 << 16):][:size % (1 << 16)] + blob * (size >> 16)
        msg.add_attachment(data, maintype="application", subtype="octet-stream", filename="data-%d.bin" % k)
        box.add(msg)
    box.flush()
    box.close()


def list_subjects(path):
    start = time.perf_counter()
    box = mailbox.mbox(path)
    n = 0
    for msg in box:
        msg["subject"]
        n += 1
    box.close()
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print("%.3f %d %d" % (seconds, n, peak))


if __name__ == "__main__":
    if sys.argv[1] == "gen":
        gen(sys.argv[2])
    else:
        list_subjects(sys.argv[2])
