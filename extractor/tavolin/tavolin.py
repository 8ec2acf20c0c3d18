"""tavolin: the extractor module the engine's embedded runtime calls.

Three functions, each returning text:
  parse(url_or_keyword, result_file, error_file, proxy, cookies)
      the result file's name says which call it is: "parse_search.json" a search (the
      matching videos of the keyword), any other ("parse.json") a page parse (the page's
      media formats as JSON: {"info", "videos", "audios", "subtitles"}); a page text
      without a scheme is tried as an https and then as an http URL.
  parseDownloadFormat(task_json, result_file, error_file, proxy)
      the download that fits the task's "filetpye" and "quality", as JSON.
  getDefaultParams()
      the site lists ("PlaylistUrls", "MixedUrls", "CookiesTags", "SupportSites",
      "SitesLoginUrl") as JSON.
On failure parse and parseDownloadFormat return "" and write the error text that the
extractor library raised into error_file. Success texts are also written to result_file.
Texts are never printed: the library reports through a logger that keeps them.

Each parse or parseDownloadFormat call spends at most PAGE_TIME_LIMIT seconds on the network
(every page, manifest and size probe it fetches): the environment variable
FERROTUNE_PAGE_TIME_LIMIT sets it when the module is imported (default 60).
"""
import contextlib
import http.cookiejar
import json
import os
import re
import socket
import threading
import time
import urllib.parse

import yt_dlp
from yt_dlp.utils import HEADRequest

import jsonformat

SEARCH_COUNT = 10
SEARCH_SITE = "https://www.youtube.com/"  # where the "ytsearch" searches run
SEARCH_RESULT_FILE = "parse_search.json"  # the result file of a search; a page parse has another
_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
SOCKET_TIMEOUT = 30  # the longest wait for one read or connect
DEFAULT_PAGE_TIME_LIMIT = 60.0


def _time_limit(text):
    try:
        value = float(text)
    except (TypeError, ValueError):
        return DEFAULT_PAGE_TIME_LIMIT
    return value if 0 < value < float("inf") else DEFAULT_PAGE_TIME_LIMIT


# A page that sends a byte every few seconds never trips the socket time-out: without a
# limit on the whole call it would hold its queue for good.
PAGE_TIME_LIMIT = _time_limit(os.environ.get("FERROTUNE_PAGE_TIME_LIMIT"))

# The deadline of the call running on this thread (the engine's three workers each run
# calls of their own). Every connect and every read of the call's sockets waits at most
# until then, whatever the library does with the data: it fetches through http.client,
# which connects with socket.create_connection and reads through socket.SocketIO, TLS
# included (a TLS handshake is bounded by the socket's time-out as a whole).
_call = threading.local()


def _time_left():
    end = getattr(_call, "deadline", None)
    return None if end is None else end - time.monotonic()


def _call_timed_out():
    # What a socket that waited too long raises: the call ends as on a stalled page.
    return TimeoutError("timed out")


_socket_readinto = socket.SocketIO.readinto
_socket_create_connection = socket.create_connection


def _readinto_by_deadline(self, buffer):
    left = _time_left()
    if left is not None:
        if left <= 0:
            raise _call_timed_out()
        timeout = self._sock.gettimeout()
        if timeout is None or timeout > left:
            self._sock.settimeout(left)
    return _socket_readinto(self, buffer)


def _create_connection_by_deadline(address, timeout=socket._GLOBAL_DEFAULT_TIMEOUT, *args, **kwargs):
    left = _time_left()
    if left is not None:
        if left <= 0:
            raise _call_timed_out()
        if timeout is None or timeout is socket._GLOBAL_DEFAULT_TIMEOUT or timeout > left:
            timeout = left
    return _socket_create_connection(address, timeout, *args, **kwargs)


socket.SocketIO.readinto = _readinto_by_deadline
socket.create_connection = _create_connection_by_deadline


@contextlib.contextmanager
def _page_time_limit():
    _call.deadline = time.monotonic() + PAGE_TIME_LIMIT
    try:
        yield
    finally:
        _call.deadline = None


class _Logger:
    """Keeps the library's messages instead of printing them."""

    def __init__(self):
        self.errors = []

    def debug(self, msg):
        pass

    def info(self, msg):
        pass

    def warning(self, msg):
        pass

    def error(self, msg):
        self.errors.append(str(msg))


def _options(proxy, cookies, logger, cookiefile=""):
    opts = {
        "quiet": True,
        "no_warnings": True,
        "noprogress": True,
        "no_color": True,
        "skip_download": True,
        "noplaylist": True,
        "cachedir": False,
        "socket_timeout": SOCKET_TIMEOUT,
        # A text that is no URL is an error here, never a search the library starts itself.
        "default_search": "fixup_error",
        "logger": logger,
        # "" means no proxy at all (not the environment's); otherwise the host's proxy.
        "proxy": proxy or "",
    }
    if cookiefile and os.path.isfile(cookiefile):
        opts["cookiefile"] = cookiefile
    elif cookies and os.path.isfile(cookies):
        opts["cookiefile"] = cookies
    return opts


def _scope_cookies(ydl, cookies, url):
    """The host's Cookie text as cookies of the target's site (and its subdomains) only.
    As a request header they would go to every server the library reaches: redirect
    targets and media hosts included."""
    if not cookies or os.path.isfile(cookies):
        return
    host = urllib.parse.urlparse(url if _URL.match(url) else "http://" + url).hostname
    if not host:
        return
    for part in cookies.split(";"):
        name, sep, value = part.partition("=")
        name = name.strip()
        if not sep or not name:
            continue
        ydl.cookiejar.set_cookie(http.cookiejar.Cookie(
            0, name, value.strip(), None, False, "." + host, True, True, "/", False,
            False, None, False, None, None, {}))


def _write(path, text):
    if not path:
        return
    try:
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    except OSError:
        pass


def _fail(error_file, error, logger):
    text = str(error) if error is not None else ""
    if not text and logger.errors:
        text = logger.errors[-1]
    _write(error_file, text or "extraction failed")
    return ""


def _extract(ydl, url):
    info = ydl.extract_info(url, download=False)
    return ydl.sanitize_info(info)


def _probe_sizes(ydl, formats, limit=10):
    """Content-Length of plain HTTP formats whose size the page did not give."""
    for f in formats:
        if limit <= 0:
            break
        if f.get("filesize") or f.get("filesize_approx"):
            continue
        if f.get("protocol") not in ("http", "https") or not f.get("url"):
            continue
        limit -= 1
        try:
            req = HEADRequest(f["url"], headers=f.get("http_headers") or {})
            with ydl.urlopen(req) as resp:
                length = resp.headers.get("Content-Length")
                if length and length.isdigit():
                    f["filesize"] = int(length)
        except Exception:
            pass


def _is_search(result_file):
    return os.path.basename((result_file or "").replace("\\", "/")) == SEARCH_RESULT_FILE


def _extract_page(ydl, target):
    """A page URL; a text without a scheme is tried as https, then as http."""
    if _URL.match(target):
        return _extract(ydl, target)
    try:
        return _extract(ydl, "https://" + target)
    except Exception:  # noqa: BLE001 - the plain-http try reports its own failure
        return _extract(ydl, "http://" + target)


def parse(url, result_file, error_file, proxy, cookies):
    logger = _Logger()
    try:
        target = (url or "").strip()
        if not target:
            raise ValueError("no URL or keyword given")
        with _page_time_limit(), yt_dlp.YoutubeDL(_options(proxy, cookies, logger)) as ydl:
            if not _is_search(result_file):
                _scope_cookies(ydl, cookies, target)
                info = _extract_page(ydl, target)
                formats = jsonformat.all_formats(info)
                _probe_sizes(ydl, formats)
                result = jsonformat.page_json(info, formats)
            else:
                _scope_cookies(ydl, cookies, SEARCH_SITE)
                ydl.params["extract_flat"] = "in_playlist"
                info = _extract(ydl, "ytsearch%d:%s" % (SEARCH_COUNT, target))
                result = jsonformat.search_json(target, info)
        text = json.dumps(result, ensure_ascii=False, indent=1)
        _write(result_file, text)
        return text
    except BaseException as e:  # noqa: B036 - a failure must never escape to the engine
        return _fail(error_file, e, logger)


def parseDownloadFormat(task_json, result_file, error_file, proxy):
    logger = _Logger()
    try:
        task = json.loads(task_json)
        if not isinstance(task, dict):
            raise ValueError("task JSON is not an object")
        source = str(task.get("sourceUrl") or "").strip()
        if not source:
            raise ValueError("task JSON has no sourceUrl")
        cookiefile = str(task.get("cookiesfile") or "")
        opts = _options(proxy, "", logger, cookiefile)
        with _page_time_limit(), yt_dlp.YoutubeDL(opts) as ydl:
            info = _extract(ydl, source)
            formats = jsonformat.all_formats(info)
            _probe_sizes(ydl, formats)
        result = jsonformat.download_json(task, info, formats)
        if result is None:
            raise ValueError("no format fits the task")
        text = json.dumps(result, ensure_ascii=False, indent=1)
        _write(result_file, text)
        return text
    except BaseException as e:  # noqa: B036
        return _fail(error_file, e, logger)


def getDefaultParams():
    try:
        return json.dumps(jsonformat.site_lists(), ensure_ascii=False)
    except Exception:
        return json.dumps(jsonformat.site_lists(derive=False), ensure_ascii=False)
