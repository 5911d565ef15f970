"""The tool as a whole process against the programs a user would run
instead; bench/tool.sh runs it with every host that has a build.

  python3 bench/tool.py [--build DIR] [--runs N] [--quick] [--probe KERNEL_BENCH]
                        [--out DIR] NAME=INTERPRETER...

Each NAME=INTERPRETER is a Lua host (lua5.4=lua5.4) whose module and helper
are in DIR/NAME (default build). Cases, each on files made afresh for
every run from a seed of that run, so no two runs read the same bytes:

  encode base64   100 MiB of random bytes      coreutils base64 -w76, Python base64.encodebytes
  decode base64   their Base64, 76-column lines   coreutils base64 -d, Python binascii.a2b_base64
  encode qp       100 MiB of mail text, LF lines   Perl encode_qp (CRLF), Python binascii.b2a_qp
  decode qp       that text in quoted-printable   Perl decode_qp, Python binascii.a2b_qp
  compose         a short text and a 200 MiB attachment, to a file
                                                  Python's email (EmailMessage, BytesGenerator)

beside each host's floor: the same interpreter reading the file in the
tool's 64 KiB chunks and writing it out as it is (bench/tool_floor.lua).
The input is written, flushed to the disk and read once before any timing,
so every process finds it in the page cache; the output goes to /dev/null,
or for compose to a file in the same temporary directory, removed after
each process. In a run each host's tool, its floor and the first peer come
one after another, host by host in an order turned by one place each run;
the other peers (and Python's compose, which takes seconds) once per run.
A figure is the fastest of the runs (wall time, time.perf_counter around
GNU time, which adds about 0.7 ms to every process alike), with the
largest peak RSS of the runs (GNU time's %M: the child of a small process,
so that no parent's pages are counted in it). --quick makes every input 8
times smaller. Before the first timing each host's output is checked
against Python's decoders. Rows go to DIR/tool.csv, the run's date, CPU
and commit to DIR/tool.txt.
"""
import argparse
import base64
import binascii
import os
import platform
import random
import shutil
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TIME = shutil.which("time", path="/usr/bin:/bin") or "/usr/bin/time"

WORDS = [w.encode("latin-1") for w in (
    "the", "mail", "body", "of", "a", "message", "caf\xe9", "x=y", "line", "and", "Base64",
    "quoted-printable", "r\xe9sum\xe9", "to", "SMTP", "data", "with", "for", "text", "lines",
    "that", "are", "sent", "over", "the", "wire", "in", "chunks", "encoded", "server")]


def random_bytes(rng, n):
    return rng.randbytes(n)


def mail_text(rng, n):
    """n bytes or a little less of mail-like text, LF lines as run.lua's:
    words, a Latin-1 letter now and then, an "=" or a trailing blank here
    and there, one line in 20 starting with "."; lines drawn from a pool
    the run's seed makes."""
    pool = []
    for _ in range(20000):
        words, want, length = [], 20 + rng.randrange(58), 0
        if rng.randrange(20) == 0:
            words.append(b".")
            length = 1
        while length < want:
            w = rng.choice(WORDS)
            words.append(w)
            length += len(w) + 1
        line = b" ".join(words)
        if rng.randrange(10) == 0:
            line += b" "
        pool.append(line + b"\n")
    parts, length = [], 0
    while length < n:
        batch = b"".join(rng.choices(pool, k=65536))
        parts.append(batch)
        length += len(batch)
    text = b"".join(parts)[:n]
    return text[:text.rfind(b"\n") + 1]


def version(cmd, prefix):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True).stdout
    except OSError:
        return prefix
    for word in out.split():
        if word[:1].isdigit():
            return prefix + ".".join(word.split(".")[:2])
    return prefix


class Timer:
    def __init__(self, tmp):
        self.rss_file = os.path.join(tmp, "rss")
        self.env = dict(os.environ, MORVMIME_PROGRESS="0", LC_ALL="C")

    def run(self, cmd, stdout_path=os.devnull):
        """Wall seconds and peak RSS (KiB) of one process."""
        with open(stdout_path, "wb") as out:
            t0 = time.perf_counter()
            p = subprocess.run([TIME, "-f", "%M", "-o", self.rss_file] + cmd, stdout=out,
                               stderr=subprocess.PIPE, env=self.env)
            t = time.perf_counter() - t0
        if p.returncode != 0:
            sys.exit("tool.py: %s failed (%d): %s" % (" ".join(cmd), p.returncode,
                                                      p.stderr.decode(errors="replace").strip()))
        with open(self.rss_file) as f:
            rss = int(f.read().split()[-1])
        return t, rss


def fastest_cpu(probe):
    """The CPU the kernel probe finds fastest just now (bench/all.sh's
    choice), or None."""
    best, rate = None, 0
    for c in sorted(os.sched_getaffinity(0)):
        try:
            p = subprocess.run(["taskset", "-c", str(c), probe, "--probe"], capture_output=True, text=True)
            r = int(p.stdout.strip() or 0)
        except (OSError, ValueError):
            continue
        if r > rate:
            best, rate = c, r
    return best


def check(case, out, src):
    """The tool's output, decoded by Python, against what was encoded."""
    if case == "encode base64":
        ok = binascii.a2b_base64(out) == src and all(len(l) <= 76 for l in out.split(b"\r\n"))
    elif case == "decode base64":
        ok = out == src
    elif case == "encode qp":
        ok = binascii.a2b_qp(out).replace(b"\r\n", b"\n") == src and all(len(l) <= 76 for l in out.split(b"\r\n"))
    elif case == "decode qp":
        ok = out.replace(b"\r\n", b"\n") == src
    else:  # compose: the attachment's Base64 between its blank line and the next boundary
        head = out.find(b"Content-Disposition: attachment")
        start = out.find(b"\r\n\r\n", head) + 4
        end = out.find(b"\r\n--", start)
        ok = head >= 0 and binascii.a2b_base64(out[start:end]) == src
    return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--probe")
    ap.add_argument("--out", default=os.path.join(HERE, "out"))
    ap.add_argument("hosts", nargs="+")
    a = ap.parse_args()
    hosts = [h.split("=", 1) for h in a.hosts]
    scale = 8 if a.quick else 1
    size, attach_size = 100 * MiB // scale, 200 * MiB // scale
    py = sys.executable
    pyname = "python" + ".".join(platform.python_version_tuple()[:2])
    perl = version(["perl", "-e", 'printf "%vd", $^V'], "perl")
    coreutils = version(["base64", "--version"], "coreutils")
    tool = os.path.join(ROOT, "bin", "morvmime")
    floor = os.path.join(HERE, "tool_floor.lua")
    pyside = os.path.join(HERE, "tool_python.py")

    def morvmime(name, interp, *args):
        cpath = "package.cpath = '%s/%s/?.so;' .. package.cpath" % (a.build, name)
        return [interp, "-e", cpath, tool] + list(args)

    cpus = os.sched_getaffinity(0)
    tmp = tempfile.mkdtemp(prefix="morvmime-tool-bench-")
    timer = Timer(tmp)
    inp = os.path.join(tmp, "input")
    body = os.path.join(tmp, "body.txt")
    with open(body, "wb") as f:
        f.write(b"Hello Bob,\nthe data is attached.\n")
    out_file = os.path.join(tmp, "message.eml")
    attach = os.path.join(tmp, "data.bin")

    # case: (input maker, input path, tool args, floor output, the peer beside
    # each host, the peers once a run); a peer is (host, name, command).
    def codec(case, encode_kind, tool_args, peer, extra):
        return case, encode_kind, inp, tool_args, None, peer, extra

    cases = [
        codec("encode base64", "binary", ["encode", "base64", inp],
              (coreutils, "base64 -w76", ["base64", "-w76", inp]),
              [(pyname, "base64.encodebytes", [py, pyside, "encode-base64", inp])]),
        codec("decode base64", "base64", ["decode", "base64", inp],
              (coreutils, "base64 -d", ["base64", "-d", inp]),
              [(pyname, "binascii.a2b_base64", [py, pyside, "decode-base64", inp])]),
        codec("encode qp", "text", ["encode", "qp", inp],
              (perl, "encode_qp", ["perl", "-MMIME::QuotedPrint", "-0777", "-ne", 'print encode_qp($_, "\\r\\n")', inp]),
              [(pyname, "binascii.b2a_qp", [py, pyside, "encode-qp", inp])]),
        codec("decode qp", "qp", ["decode", "qp", inp],
              (perl, "decode_qp", ["perl", "-MMIME::QuotedPrint", "-0777", "-ne", "print decode_qp($_)", inp]),
              [(pyname, "binascii.a2b_qp", [py, pyside, "decode-qp", inp])]),
        ("compose", "attachment", attach,
         ["compose", "--from", "Ann <ann@example.org>", "--to", "bob@example.org", "--subject", "The data",
          "--text", body, "--attach", attach, "-o", out_file], out_file,
         None, [(pyname, "email", [py, pyside, "compose", body, attach, out_file])]),
    ]

    times = {}  # (host, case, side) -> [seconds...], peak KiB, input bytes
    def record(key, t, rss, nbytes):
        e = times.setdefault(key, [[], 0, nbytes])
        e[0].append(t)
        e[1] = max(e[1], rss)

    print("%d runs, inputs %s; %s" % (a.runs, "1/8 size (--quick)" if a.quick else "full size",
                                      ", ".join(n for n, _ in hosts)))
    try:
        for r in range(a.runs):
            order = hosts[r % len(hosts):] + hosts[:r % len(hosts)]
            for ci, (case, kind, path, tool_args, tool_out, peer, extra) in enumerate(cases):
                rng = random.Random(1000 * (r + 1) + ci)
                if kind == "binary" or kind == "base64":
                    src = random_bytes(rng, size)
                    data = src if kind == "binary" else base64.encodebytes(src)
                elif kind == "text" or kind == "qp":
                    src = mail_text(rng, size)
                    data = src if kind == "text" else binascii.b2a_qp(src)
                else:
                    src = data = random_bytes(rng, attach_size)
                with open(path, "wb") as f:
                    f.write(data)
                    f.flush()
                    os.fsync(f.fileno())
                nbytes = len(data)
                del data
                with open(path, "rb") as f:  # into the page cache, untimed
                    while f.read(MiB):
                        pass
                if r == 0:
                    for name, interp in hosts:
                        dest = tool_out or os.path.join(tmp, "check")
                        args = tool_args if tool_out else tool_args + ["-o", dest]
                        subprocess.run(morvmime(name, interp, *args), check=True, env=timer.env)
                        with open(dest, "rb") as f:
                            if not check(case, f.read(), src):
                                sys.exit("tool.py: %s on %s: the output does not decode to the input" % (case, name))
                        os.remove(dest)
                del src
                if a.probe:
                    cpu = fastest_cpu(a.probe)
                    if cpu is not None:
                        os.sched_setaffinity(0, {cpu})
                for name, interp in order:
                    t, rss = timer.run(morvmime(name, interp, *tool_args))
                    record((name, case, "tool"), t, rss, nbytes)
                    if tool_out:
                        os.remove(tool_out)
                    t, rss = timer.run([interp, floor, path] + ([tool_out] if tool_out else []))
                    record((name, case, "floor"), t, rss, nbytes)
                    if tool_out:
                        os.remove(tool_out)
                    if peer:
                        t, rss = timer.run(peer[2])
                        record((peer[0], case, peer[1]), t, rss, nbytes)
                for host, side, cmd in extra:
                    t, rss = timer.run(cmd)
                    record((host, case, side), t, rss, nbytes)
                    if tool_out and os.path.exists(tool_out):
                        os.remove(tool_out)
                os.sched_setaffinity(0, cpus)
                os.remove(path)
            print("run %d of %d done" % (r + 1, a.runs), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    os.makedirs(a.out, exist_ok=True)
    with open(os.path.join(a.out, "tool.csv"), "w") as csv:
        csv.write("host,case,side,bytes,runs,best_seconds,next_seconds,peak_kb,mbps\n")
        for (host, case, side), (ts, rss, nbytes) in times.items():
            ts = sorted(ts)
            nxt = ts[1] if len(ts) > 1 else ts[0]
            csv.write("%s,%s,%s,%d,%d,%.6f,%.6f,%d,%.1f\n" % (host, case, side, nbytes, len(ts), ts[0], nxt, rss,
                                                              nbytes / ts[0] / 1e6))
    with open(os.path.join(a.out, "tool.txt"), "w") as f:
        cpu = ""
        try:
            with open("/proc/cpuinfo") as c:
                cpu = next((l.split(":", 1)[1].strip() for l in c if l.startswith("model name")), "")
        except OSError:
            pass
        commit = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                                text=True).stdout.strip() or "unknown"
        if subprocess.run(["git", "-C", ROOT, "diff", "--quiet", "HEAD", "--", "src", "lua", "bin"]).returncode:
            commit += "+changes"
        f.write("date=%s\ncpu=%s\ncommit=%s\nruns=%d\nquick=%d\n" % (
            time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), cpu, commit, a.runs, 1 if a.quick else 0))

    # The table: per case, each host's tool and floor, then the peers.
    for case, *_ in cases:
        rows = [(k, v) for k, v in times.items() if k[1] == case]
        print("\n%s, %d bytes in, fastest of %d: seconds (peak RSS MiB)" % (case, rows[0][1][2], a.runs))
        for (host, _, side), (ts, rss, _) in rows:
            print("  %-12s %-22s %8.3f  (%6.1f)" % (host, side, min(ts), rss / 1024))


if __name__ == "__main__":
    main()
