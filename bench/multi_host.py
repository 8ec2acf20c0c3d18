#!/usr/bin/python3
"""Bench helper: N segmented high-speed downloads of one URL at once in one process.

Loads libferrotune.so through ctypes, allows N downloads at a time, starts N downloads to
OUT.0 .. OUT.N-1 and waits for each one's final done report. Exit 0 when all finished,
1 when one failed (a begin report other than 200) or the time-out passed.

  multi_host.py LIBRARY URL OUT N [TIMEOUT_S]
"""
import ctypes
import sys
import threading

lib_path, url, out, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
timeout = float(sys.argv[5]) if len(sys.argv) > 5 else 600.0
lib = ctypes.CDLL(lib_path)
BEGIN = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int, ctypes.c_int64)
DONE = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_int)
lock = threading.Condition()
done, failed = set(), set()


def on_begin(i, status, size):
    if status != 200:
        with lock:
            failed.add(i)
            lock.notify_all()


def on_done(i, index):
    if index == -1:
        with lock:
            done.add(i)
            lock.notify_all()


begin_cb, done_cb = BEGIN(on_begin), DONE(on_done)  # kept alive for the whole run
lib.setDownloadBeginCallback(begin_cb)
lib.setDownloadDoneCallback(done_cb)
lib.setDownloadTask(ctypes.c_int(n))
lib.downloadFile.restype = ctypes.c_int
lib.downloadFile.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_bool, ctypes.c_int, ctypes.c_int,
                             ctypes.c_char_p]
ids = [lib.downloadFile(url.encode(), ("%s.%d" % (out, k)).encode(), True, 16, 0, b"") for k in range(n)]
with lock:
    lock.wait_for(lambda: failed or all(i in done for i in ids), timeout)
    ok = not failed and all(i in done for i in ids)
sys.stdout.flush()
import os
os._exit(0 if ok else 1)  # library threads are never joined
