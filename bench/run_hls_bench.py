#!/usr/bin/python3
"""Makes an HLS VOD with ffmpeg, serves it on 127.0.0.1, runs each downloader as a child
measured with wait4 (--repeat times, in turn; medians), and checks every output's duration
and packet counts with ffprobe. --compare-lib adds a row for another build of the library;
--callgrind also counts each tool's instructions once under valgrind (independent of the
machine's load; yt-dlp is left out: Python under valgrind takes minutes)."""
import argparse
import functools
import hashlib
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                          "stream=codec_type,nb_read_packets:format=duration", "-of", "json", path],
                         capture_output=True, text=True).stdout
    try:
        j = json.loads(out)
    except ValueError:
        return None
    counts = {s["codec_type"]: int(s.get("nb_read_packets", 0)) for s in j.get("streams", [])}
    return float(j.get("format", {}).get("duration", 0)), counts.get("video", 0), counts.get("audio", 0)


def instructions(cmd, cwd, env, work):
    """Instructions the command executes (all threads), counted by callgrind; None on failure."""
    out = os.path.join(work, "callgrind.out")
    try:
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd, cwd=cwd, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return None
    try:
        with open(out) as f:
            for line in f:
                if line.startswith("summary:"):
                    return int(line.split()[1])
    except OSError:
        return None
    finally:
        if os.path.exists(out):
            os.remove(out)
    return None


def measure(cmd, cwd, env=None):
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd,
                            stdin=subprocess.DEVNULL, env=env)
    _, status, ru = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), time.monotonic() - t0, ru.ru_utime + ru.ru_stime, ru.ru_maxrss


class Quiet(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--segments", type=int, default=300)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--compare-lib", default="")
    ap.add_argument("--callgrind", action="store_true")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="ferrotune-hls-bench-")
    try:
        media = os.path.join(work, "media")
        os.mkdir(media)
        seconds = 2 * a.segments
        print("making %d s of 640x360 video with audio in %d segments ..." % (seconds, a.segments),
              file=sys.stderr)
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                        "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25",
                        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", str(seconds),
                        "-c:v", "libx264", "-preset", "veryfast", "-g", "50", "-sc_threshold", "0",
                        "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-f", "hls", "-hls_time", "2",
                        "-hls_list_size", "0", "-hls_segment_filename", os.path.join(media, "seg%03d.ts"),
                        os.path.join(media, "index.m3u8")], check=True)
        want_v = want_a = 0
        want_d = 0.0
        for name in sorted(os.listdir(media)):
            if name.endswith(".ts"):
                d, v, au = probe(os.path.join(media, name))
                want_v += v
                want_a += au
        want_d = float(seconds)
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=media))
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d/index.m3u8" % httpd.server_address[1]
        out = os.path.join(work, "out.mp4")
        tools = [
            ("ferrotune", [a.host, "download", url, out, "--flags", "4"]),
        ]
        if a.compare_lib:
            tools.append(("compared", [a.host, "download", url, out, "--flags", "4"]))
        tools += [
            ("ffmpeg", ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", url,
                        "-c", "copy", out]),
            ("yt-dlp", ["yt-dlp", "-q", "--no-progress", "--hls-prefer-native", "--no-part", "-o", out, url]),
        ]
        runs = {name: [] for name, _ in tools}
        digests = {}
        for _ in range(a.repeat):
            for name, cmd in tools:
                if os.path.exists(out):
                    os.remove(out)
                env = dict(os.environ, FERROTUNE_LIBRARY=a.compare_lib) if name == "compared" else None
                rc, wall, cpu, rss = measure(cmd, work, env)
                p = probe(out) if os.path.exists(out) else None
                if name in ("ferrotune", "compared") and os.path.exists(out):
                    with open(out, "rb") as f:
                        digests[name] = hashlib.sha256(f.read()).hexdigest()
                good = (rc == 0 and p is not None and abs(p[0] - want_d) < 1.0 and p[1] == want_v and
                        p[2] == want_a)
                runs[name].append((wall, cpu, rss / 1024.0, p, good))
        rows = []
        for name, _ in tools:
            r = runs[name]
            rows.append((name, statistics.median(x[0] for x in r), statistics.median(x[1] for x in r),
                         max(x[2] for x in r), r[-1][3], all(x[4] for x in r)))
        counts = {}
        if a.callgrind:
            for name, cmd in tools:
                if name == "yt-dlp":
                    continue
                if os.path.exists(out):
                    os.remove(out)
                env = dict(os.environ, FERROTUNE_LIBRARY=a.compare_lib) if name == "compared" else None
                counts[name] = instructions(cmd, work, env, work)
        httpd.shutdown()
        print("\nHLS VOD, %d segments, %.0f s; packets video %d, audio %d; medians of %d runs"
              % (a.segments, want_d, want_v, want_a, a.repeat))
        print("%-10s %8s %8s %10s %8s %11s  %s" % ("tool", "wall s", "CPU s", "peak MiB", "vs ffmpeg",
                                                     "CPU ms/seg", "ffprobe"))
        base = next((r[1] for r in rows if r[0] == "ffmpeg"), None)
        ok = True
        for name, wall, cpu, mem, p, good in rows:
            ok = ok and good
            desc = "missing" if p is None else "%.2f s, v %d, a %d" % p
            print("%-10s %8.2f %8.2f %10.1f %8.2f %11.2f  %s %s" % (name, wall, cpu, mem, wall / base if base else 0,
                                                                  cpu * 1000.0 / a.segments, desc,
                                                                  "ok" if good else "BAD"))
        if "compared" in digests:
            print("ferrotune's output %s compared's" %
                  ("is byte for byte" if digests.get("ferrotune") == digests["compared"] else "DIFFERS from"))
        if counts:
            print("\ninstructions (callgrind, one run each)")
            print("%-10s %12s %14s" % ("tool", "G", "M per segment"))
            for name, n in counts.items():
                if n is None:
                    print("%-10s %12s %14s" % (name, "failed", ""))
                else:
                    print("%-10s %12.3f %14.2f" % (name, n / 1e9, n / 1e6 / a.segments))
        return 0 if ok else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
