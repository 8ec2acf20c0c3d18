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
    port_file = os.path.join(work, "port.%d" % rate)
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
            tools = [
                ("ferrotune", [a.host, "download", url, out, "--high-speed", "--flags", "16"]),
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
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
