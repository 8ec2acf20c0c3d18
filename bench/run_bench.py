#!/usr/bin/python3
"""Runs each downloader as a child, measures it with wait4 and checks the output's SHA-256."""
import argparse
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def start_server(top, size, rate, work):
    port_file = os.path.join(work, "port.%d.%d" % (size, rate))
    if os.path.exists(port_file):
        os.remove(port_file)  # a server of an earlier case
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(top, "tools", "range_server.py"),
                             "--size", str(size), "--rate", str(rate), "--port-file", port_file])
    for _ in range(200):
        if os.path.exists(port_file):
            with open(port_file) as f:
                return proc, int(f.read())
        time.sleep(0.05)
    proc.kill()
    raise SystemExit("server did not start")


def thread_count(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def measure(cmd, env=None):
    """Exit code, wall s, CPU s, peak RSS KiB and peak thread count (sampled every 10 ms)."""
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    peak = [0]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], thread_count(proc.pid))
            stop.wait(0.01)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    _, status, ru = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t0
    stop.set()
    sampler.join()
    return os.waitstatus_to_exitcode(status), wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss, peak[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--top", required=True)
    ap.add_argument("--host", required=True)
    ap.add_argument("--size", type=int, required=True)
    ap.add_argument("--rate", type=int, required=True)
    ap.add_argument("--compare", help="another build's host program, measured beside this one")
    ap.add_argument("--copies", type=int, default=8, help="downloads at once in the last case (0: none)")
    ap.add_argument("--copies-size", type=int, default=256 << 20, help="bytes of each of those")
    a = ap.parse_args()
    want = subprocess.check_output(["/usr/bin/python3", os.path.join(a.top, "tools", "range_server.py"),
                                    "--size", str(a.size), "--sha"], text=True).strip()
    gib = a.size / float(1 << 30)
    work = tempfile.mkdtemp(prefix="ferrotune-bench-")
    env = dict(os.environ)
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(k, None)
    ok = True
    try:
        for rate in (0, a.rate):
            server, port = start_server(a.top, a.size, rate, work)
            url = "http://127.0.0.1:%d/file" % port
            out = os.path.join(work, "out.bin")
            tools = [("ferrotune", [a.host, "download", url, out, "--high-speed", "--flags", "16"])]
            if a.compare:
                tools.append(("compared", [a.compare, "download", url, out, "--high-speed", "--flags", "16"]))
            tools += [
                ("aria2c", ["aria2c", "-q", "-x16", "-s16", "-k7M", "--allow-overwrite=true",
                            "--file-allocation=none", "-d", work, "-o", "out.bin", url]),
                ("axel", ["axel", "-q", "-n16", "-o", out, url]),
                ("curl", ["curl", "-s", "-f", "-o", out, url]),
            ]
            rows = []
            try:
                for name, cmd in tools:
                    for p in (out, out + ".new1", out + ".st", out + ".aria2"):
                        if os.path.exists(p):
                            os.remove(p)
                    if shutil.which(cmd[0]) is None and not os.path.exists(cmd[0]):
                        continue  # a peer that is not installed
                    rc, wall, cpu, rss, threads = measure(cmd, env)
                    good = rc == 0 and os.path.exists(out) and sha256_file(out) == want
                    ok = ok and good
                    rows.append((name, wall, cpu / gib, rss / 1024.0, threads, good))
            finally:
                server.send_signal(signal.SIGTERM)
                server.wait()
            title = "no rate limit" if rate == 0 else "rate limit %d B/s per connection" % rate
            print("\n%s, file %d bytes" % (title, a.size))
            print("%-10s %10s %12s %12s %8s %8s %6s" % ("tool", "wall s", "CPU s/GiB", "peak MiB",
                                                         "threads", "vs aria2", "sha"))
            base = next((r[1] for r in rows if r[0] == "aria2c"), None)
            for name, wall, cpu, mem, threads, good in rows:
                ratio = wall / base if base else float("nan")
                print("%-10s %10.2f %12.2f %12.1f %8d %8.2f %6s" % (name, wall, cpu, mem, threads, ratio,
                                                                    "ok" if good else "BAD"))
            sys.stdout.flush()
        if a.copies > 0:
            ok = copies_case(a, work, env) and ok
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


def copies_case(a, work, env):
    """N downloads of one file at once in one process, without a rate limit."""
    want = subprocess.check_output(["/usr/bin/python3", os.path.join(a.top, "tools", "range_server.py"),
                                    "--size", str(a.copies_size), "--sha"], text=True).strip()
    server, port = start_server(a.top, a.copies_size, 0, work)
    url = "http://127.0.0.1:%d/file" % port
    out = os.path.join(work, "copy")
    multi = os.path.join(a.top, "bench", "multi_host.py")
    libs = [("ferrotune", os.path.join(os.path.dirname(os.path.dirname(a.host)), "libferrotune.so"))]
    if a.compare:
        libs.append(("compared", os.path.join(os.path.dirname(os.path.dirname(a.compare)), "libferrotune.so")))
    tools = [(name, ["/usr/bin/python3", multi, lib, url, out, str(a.copies)]) for name, lib in libs]
    listing = os.path.join(work, "copies.txt")
    with open(listing, "w") as f:
        for k in range(a.copies):
            f.write("%s\n  out=copy.%d\n" % (url, k))
    tools.append(("aria2c", ["aria2c", "-q", "-j%d" % a.copies, "-x16", "-s16", "-k7M", "--allow-overwrite=true",
                             "--file-allocation=none", "-d", work, "-i", listing]))
    rows, ok = [], True
    gib = a.copies * a.copies_size / float(1 << 30)
    try:
        for name, cmd in tools:
            if shutil.which(cmd[0]) is None and not os.path.exists(cmd[0]):
                continue
            for k in range(a.copies):
                for p in ("%s.%d" % (out, k), "%s.%d.new1" % (out, k), "%s.%d.aria2" % (out, k)):
                    if os.path.exists(p):
                        os.remove(p)
            rc, wall, cpu, rss, threads = measure(cmd, env)
            good = rc == 0 and all(os.path.exists("%s.%d" % (out, k)) and
                                   sha256_file("%s.%d" % (out, k)) == want for k in range(a.copies))
            ok = ok and good
            rows.append((name, wall, cpu / gib, rss / 1024.0, threads, good))
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()
    print("\n%d downloads at once in one process, no rate limit, each %d bytes" % (a.copies, a.copies_size))
    print("(this library through a Python ctypes host: its peak memory includes the interpreter's)")
    print("%-10s %10s %12s %12s %8s %6s" % ("tool", "wall s", "CPU s/GiB", "peak MiB", "threads", "sha"))
    for name, wall, cpu, mem, threads, good in rows:
        print("%-10s %10.2f %12.2f %12.1f %8d %6s" % (name, wall, cpu, mem, threads, "ok" if good else "BAD"))
    sys.stdout.flush()
    return ok


if __name__ == "__main__":
    sys.exit(main())
