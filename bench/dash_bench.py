#!/usr/bin/python3
"""Makes a DASH VOD with ffmpeg, serves it on 127.0.0.1, runs each downloader as a child
(measured with wait4; --repeat times in turn, medians) and checks its outputs with ffprobe.
--compare-lib adds a row for another build of the library."""
import argparse
import functools
import http.server
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time


def measure(cmd, env):
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, ru = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), time.monotonic() - t0, ru.ru_utime + ru.ru_stime, ru.ru_maxrss


def probe(path):
    if not os.path.exists(path):
        return {}
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                          "stream=codec_type,codec_name,height:format=duration", "-of", "json", path],
                         capture_output=True, text=True).stdout
    try:
        return json.loads(out)
    except ValueError:
        return {}


def streams(p):
    return {s.get("codec_type"): s for s in p.get("streams", [])}


def duration(p):
    try:
        return float(p["format"]["duration"])
    except (KeyError, ValueError):
        return 0.0


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--seconds", type=int, required=True)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--compare-lib", default="")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="ferrotune-dash-bench-")
    media = os.path.join(work, "media")
    os.makedirs(media)
    print("making %d s of 1280x720 h264 + aac as a SegmentList DASH VOD ..." % a.seconds, flush=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                    "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", str(a.seconds),
                    "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30",
                    "-sc_threshold", "0", "-c:a", "aac", "-ac", "2", "-seg_duration", "1",
                    "-use_template", "0", "-use_timeline", "0",
                    "-adaptation_sets", "id=0,streams=v id=1,streams=a", "-f", "dash",
                    os.path.join(media, "vod.mpd")], check=True)
    segments = len([n for n in os.listdir(media) if n.endswith(".m4s")])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=media))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d/vod.mpd" % server.server_address[1]
    env = dict(os.environ)
    for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(k, None)
    out = os.path.join(work, "out")
    tools = [
        # name, command, outputs that must hold video / audio
        ("ferrotune", [a.host, "download", url, out + "/f.mp4", "--flags", "8", "--bitrate", "720"],
         [out + "/f.mp4"], [out + "/f.mp4.m4a"]),
    ]
    if a.compare_lib:
        tools.append(("compared", [a.host, "download", url, out + "/f.mp4", "--flags", "8", "--bitrate", "720"],
                      [out + "/f.mp4"], [out + "/f.mp4.m4a"]))
    tools += [
        ("yt-dlp", ["yt-dlp", "-q", "--no-progress", "-f", "bv*+ba", "--merge-output-format", "mp4",
                    "-o", out + "/y.%(ext)s", url], [out + "/y.mp4"], [out + "/y.mp4"]),
        ("ffmpeg", ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", url,
                    "-map", "0:v", "-map", "0:a", "-c", "copy", out + "/m.mp4"], [out + "/m.mp4"],
         [out + "/m.mp4"]),
    ]
    print("%d segment files, %s" % (segments, url))
    print("%-10s %8s %8s %10s %11s  %s" % ("tool", "wall_s", "cpu_s", "peak_MiB", "CPU ms/seg",
                                            "outputs (ffprobe), medians of %d runs" % a.repeat))
    ok = True
    try:
        runs = {t[0]: [] for t in tools}
        for _ in range(a.repeat):
            for name, cmd, video, audio in tools:
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                if shutil.which(cmd[0]) is None and not os.path.exists(cmd[0]):
                    continue
                run_env = dict(env, FERROTUNE_LIBRARY=a.compare_lib) if name == "compared" else env
                rc, wall, cpu, rss = measure(cmd, run_env)
                good = rc == 0
                notes = []
                for path in video:
                    p = probe(path)
                    v = streams(p).get("video", {})
                    good = good and v.get("height") == 720 and abs(duration(p) - a.seconds) < 1.5
                    notes.append("%s video %s %sp %.1fs" % (os.path.basename(path), v.get("codec_name"),
                                                            v.get("height"), duration(p)))
                for path in audio:
                    p = probe(path)
                    s = streams(p).get("audio", {})
                    good = good and s.get("codec_name") == "aac" and abs(duration(p) - a.seconds) < 1.5
                    notes.append("%s audio %s %.1fs" % (os.path.basename(path), s.get("codec_name"), duration(p)))
                runs[name].append((wall, cpu, rss, good, notes, rc))
        for name, _, _, _ in tools:
            r = runs[name]
            if not r:
                print("%-10s not installed" % name)
                continue
            good = all(x[3] for x in r)
            ok = ok and good
            wall = statistics.median(x[0] for x in r)
            cpu = statistics.median(x[1] for x in r)
            print("%-10s %8.2f %8.2f %10.1f %11.2f  %s%s" % (name, wall, cpu, max(x[2] for x in r) / 1024.0,
                                                            cpu * 1000.0 / segments, "; ".join(r[-1][4]),
                                                            "" if good else "  FAILED (exit %d)" % r[-1][5]),
                  flush=True)
    finally:
        server.shutdown()
        shutil.rmtree(work, ignore_errors=True)
    raise SystemExit(0 if ok else 1)


if __name__ == "__main__":
    main()
