"""Python's email on the inputs of bench/parse.lua: parse plus decode.

    python3 bench/parse_python.py big FILE    message_from_binary_file, then
                                              get_payload(decode=True) of every leaf
    python3 bench/parse_python.py mbox FILE   the same for each message of the
                                              mailbox (split at "From " lines)

Prints what bench/parse.lua prints: CPU seconds, decoded bytes, parts, and
the peak resident memory in KiB.
"""
import email
import io
import sys
import time
from email import policy


def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def decode_all(msg):
    total = parts = 0
    for part in msg.walk():
        parts += 1
        if not part.is_multipart():
            body = part.get_payload(decode=True)
            total += len(body or b"")
    return total, parts


def big(path):
    t = time.process_time()
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=policy.default)
    total, parts = decode_all(msg)
    return time.process_time() - t, total, parts


def mbox(path):
    with open(path, "rb") as f:
        data = f.read()
    t = time.process_time()
    total = parts = 0
    pos, n = 0, len(data)
    while pos < n:
        line_end = data.find(b"\n", pos)
        line_end = n if line_end < 0 else line_end
        nxt = data.find(b"\nFrom ", line_end)
        stop = n if nxt < 0 else nxt + 1
        msg = email.message_from_binary_file(io.BytesIO(data[line_end + 1:stop]), policy=policy.default)
        a, b = decode_all(msg)
        total, parts = total + a, parts + b
        pos = stop
    return time.process_time() - t, total, parts


if __name__ == "__main__":
    mode, path = sys.argv[1], sys.argv[2]
    dt, total, parts = (big if mode == "big" else mbox)(path)
    print("%.3f %d %d %d" % (dt, total, parts, hwm()))
