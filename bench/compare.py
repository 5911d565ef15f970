"""Python's standard Base64 and quoted-printable codecs on the inputs that
bench/run.lua --data DIR wrote: python3 bench/compare.py DIR [RUNS].

Same cases as run.lua's one-call columns (1 MiB and 16 MiB of input), with
distinct inputs as there (16 slices of the data, a rotation of it per run),
fastest of RUNS (default 5) by process CPU time, MB/s of input.
Rows go to bench/out/python.csv and stdout. quopri and base64 are thin
wrappers over binascii, which does the work in C.
"""
import base64
import binascii
import gc
import os
import platform
import sys
import time

MiB = 1024 * 1024


def pieces(data, r, runs, size, count, lines):
    """Run r's inputs: `count` distinct pieces of `size` bytes of the data
    rotated to a distinct start, text cut after a line end, as run.lua cuts."""
    at = r * len(data) // (runs + 1)
    if lines and at:
        nl = data.find(b"\n", at)
        if nl >= 0:
            at = nl + 1
    d = data[at:] + data[:at]
    out, start = [], 0
    for _ in range(count):
        end = min(start + size, len(d))
        if lines and end < len(d):
            nl = d.rfind(b"\n", start, end)
            if nl >= start:
                end = nl + 1
        out.append(d[start:end])
        start = end
    return out


def best(fn, data, size, count, lines, runs):
    fastest, nbytes = float("inf"), 0
    for r in range(runs):
        ins = pieces(data, r, runs, size, count, lines)
        nbytes = sum(len(s) for s in ins)
        gc.collect()
        t0 = time.process_time()
        for s in ins:
            fn(s)
        fastest = min(fastest, time.process_time() - t0)
    return fastest, nbytes


def main():
    datadir = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    read = lambda name: open(os.path.join(datadir, name), "rb").read()
    binary, b64_mail, text, qp_mail = (read(n) for n in ("binary.bin", "base64.txt", "text.txt", "qp.txt"))
    large = len(binary)
    small = large // 16

    # A codec that does not give the data back is not worth timing.
    assert base64.b64decode(base64.b64encode(binary)) == binary
    assert base64.b64decode(b64_mail) == binary
    assert binascii.a2b_qp(binascii.b2a_qp(text)) == text

    host = "python" + ".".join(platform.python_version_tuple()[:2])
    ops = [
        ("b64", binary, base64.b64encode),
        ("unb64", b64_mail, base64.b64decode),
        ("qp+qpwrp", text, binascii.b2a_qp),  # writes 76-column lines itself
        ("unqp", qp_mail, binascii.a2b_qp),
    ]
    outdir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "out")
    os.makedirs(outdir, exist_ok=True)
    with open(os.path.join(outdir, "python.csv"), "w") as csv:
        csv.write("host,filter,case,bytes,chunk,runs,best_seconds,mbps\n")
        print(f"{host}, fastest of {runs}, MB/s of input")
        for name, data, fn in ops:
            row = []
            for case, size, count in (("call %d MiB" % (small // MiB), small, large // small),
                                      ("call %d MiB" % (large // MiB), large, 1)):
                t, nbytes = best(fn, data, size, count, data is not binary, runs)
                mbps = nbytes / t / 1e6 if t > 0 else 0
                csv.write(f"{host},{name},{case},{nbytes},0,{runs},{t:.6f},{mbps:.1f}\n")
                row.append(f"{case} {mbps:9.1f}")
            print(f"{name:<10}" + "   ".join(row))


if __name__ == "__main__":
    main()
