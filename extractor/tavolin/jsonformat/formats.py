"""Page, search and download-format JSON built from the extractor library's info dicts."""
import json
import os
import urllib.parse

from yt_dlp.utils import sanitize_filename

FLAG_SINGLE = 0
FLAG_MP3 = 1
FLAG_MERGE = 2
FLAG_HLS = 4
FLAG_DASH = 8
HEADER_SUFFIX = "&tavolintype="
# Never handed back or written to the result files: the host holds its own credentials.
SECRET_HEADERS = ("cookie", "authorization", "proxy-authorization")
# downloadFile splits its URL and save-path texts at ';': a name keeps none (it becomes the
# full-width semicolon, as the library's file-name cleaning does with '/' or ':'), a URL
# carries it percent-encoded.
LIST_SEPARATOR = ";"
NAME_SEPARATOR_STANDIN = "\uff1b"
# The only media the engine downloads: a page's file:, javascript: or data: links are no
# formats (the downloader refuses them, and a local path must never be offered as one).
MEDIA_SCHEMES = ("http", "https")
# Qualities answered when neither the chosen format nor the task names one.
DEFAULT_VIDEO_QUALITY = 720
DEFAULT_AUDIO_QUALITY = 192


def _headers(f):
    return {k: v for k, v in (f.get("http_headers") or {}).items()
            if isinstance(v, str) and k.lower() not in SECRET_HEADERS}


def _text(value):
    if value is None:
        return ""
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    return str(value)


def _int(value):
    try:
        return int(value or 0)
    except (TypeError, ValueError):
        return 0


def _entries(info):
    """The videos of a page: the page itself, or each entry of a page with several."""
    if info.get("_type") in ("playlist", "multi_video") and info.get("entries"):
        return [e for e in info["entries"] if isinstance(e, dict)]
    return [info]


def is_media_url(url):
    """An absolute http or https URL."""
    if not isinstance(url, str):
        return False
    try:
        parts = urllib.parse.urlsplit(url.strip())
    except ValueError:
        return False
    return parts.scheme.lower() in MEDIA_SCHEMES and bool(parts.netloc)


def all_formats(info):
    """The page's formats the engine can download. Raises ValueError when the page lists
    media but none of it over http or https."""
    out = []
    dropped = 0
    for entry in _entries(info):
        formats = entry.get("formats") or ([entry] if entry.get("url") else [])
        for f in formats:
            if not isinstance(f, dict) or not f.get("url"):
                continue
            # The URL the engine is handed: the manifest for DASH, else the format's own.
            if is_media_url(f["url"]) and is_media_url(_media_url(f)):
                out.append(f)
            else:
                dropped += 1
    if dropped and not out:
        raise ValueError("the page lists no http or https media")
    return out


def is_audio(f):
    return f.get("vcodec") == "none" or (f.get("video_ext") == "none" and f.get("audio_ext") not in (None, "none"))


def _flags(f):
    protocol = f.get("protocol") or ""
    if protocol.startswith("m3u8"):
        return FLAG_HLS
    if protocol == "http_dash_segments":
        return FLAG_DASH
    return FLAG_SINGLE


def _safe_url(url):
    return url.replace(LIST_SEPARATOR, "%3B")


def _media_url(f):
    if _flags(f) == FLAG_DASH and f.get("manifest_url"):
        return _safe_url(f["manifest_url"])
    return _safe_url(f["url"])


def _download_url(f):
    """The URL as downloadFile takes it. Segmented, HLS and DASH downloads read request
    headers from a JSON suffix; the ';' that separates URLs must not occur in it, so headers
    whose values hold one stay out (they are all in "headers")."""
    url = _media_url(f)
    if _flags(f) == FLAG_SINGLE:
        return url
    headers = {k: v for k, v in _headers(f).items() if ";" not in v and k.lower() in ("referer", "origin")}
    if not headers:
        return url
    return url + HEADER_SUFFIX + json.dumps({"headers": headers}, separators=(",", ":"))


def _bitrate(f):
    return _int(f.get("abr") or f.get("tbr"))


def _format_json(f):
    audio = is_audio(f)
    item = {
        "format_id": _text(f.get("format_id")),
        "url": _media_url(f),
        "ext": _text(f.get("ext")),
        "size": _int(f.get("filesize") or f.get("filesize_approx")),
        "protocol": _text(f.get("protocol")),
        "acodec": _text(f.get("acodec")),
        "bitrate": _bitrate(f),
        "downloadUrl": _download_url(f),
        "flags": _flags(f),
        "headers": _headers(f),
    }
    if not audio:
        item.update({
            "height": _int(f.get("height")),
            "width": _int(f.get("width")),
            "fps": _int(f.get("fps")),
            "vcodec": _text(f.get("vcodec")),
            "hasAudio": f.get("acodec") != "none",
        })
    return item


def _info_json(info, first):
    return {
        "title": _text(info.get("title") or first.get("title")),
        "duration": _text(info.get("duration") or first.get("duration")),
        "thumbnail": _text(info.get("thumbnail") or first.get("thumbnail")),
        "view_count": _text(info.get("view_count") or first.get("view_count")),
        "webpage_url": _text(info.get("webpage_url")),
        "extractor": _text(info.get("extractor_key") or first.get("extractor_key")),
    }


def _subtitles(info):
    out = []
    for entry in _entries(info):
        for kind in ("subtitles", "automatic_captions"):
            for lan, tracks in (entry.get(kind) or {}).items():
                for t in tracks or []:
                    if isinstance(t, dict) and is_media_url(t.get("url")):
                        out.append({"lan": lan, "ext": _text(t.get("ext")), "url": _safe_url(t["url"]),
                                    "automatic": kind == "automatic_captions"})
    return out


def page_json(info, formats):
    first = _entries(info)[0] if _entries(info) else info
    return {
        "info": _info_json(info, first),
        "videos": [_format_json(f) for f in formats if not is_audio(f)],
        "audios": [_format_json(f) for f in formats if is_audio(f)],
        "subtitles": _subtitles(info),
    }


def search_json(keyword, info):
    videos = []
    for e in info.get("entries") or []:
        if not isinstance(e, dict):
            continue
        videos.append({
            "id": _text(e.get("id")),
            "title": _text(e.get("title")),
            "url": _text(e.get("url") or e.get("webpage_url")),
            "duration": _text(e.get("duration")),
            "thumbnail": _text(e.get("thumbnail") or ((e.get("thumbnails") or [{}])[-1]).get("url")),
            "view_count": _text(e.get("view_count")),
        })
    return {"info": {"title": keyword, "duration": "", "thumbnail": "", "view_count": ""},
            "videos": videos, "audios": []}


def _closest(candidates, value, key):
    """The highest of those at or below value, else the lowest above it."""
    below = [c for c in candidates if key(c) <= value]
    if below:
        return max(below, key=key)
    return min(candidates, key=key) if candidates else None


def _rank(high):
    # Same height or bitrate: the larger (high quality) or the smaller file.
    def rank(f):
        size = _int(f.get("filesize") or f.get("filesize_approx"))
        return (_bitrate(f), size) if high else (-size, -_bitrate(f))
    return rank


def _pick_video(formats, quality, high):
    videos = [f for f in formats if not is_audio(f)]
    if not videos:
        return None
    height = _closest(videos, quality, lambda f: _int(f.get("height")))
    same = [f for f in videos if _int(f.get("height")) == _int(height.get("height"))]
    with_audio = [f for f in same if f.get("acodec") != "none"]
    return max(with_audio or same, key=_rank(high))


def _pick_audio(formats, quality, high):
    audios = [f for f in formats if is_audio(f)]
    if not audios:
        return None
    best = _closest(audios, quality, _bitrate)
    same = [f for f in audios if _bitrate(f) == _bitrate(best)]
    return max(same, key=_rank(high))


def _wanted_subtitles(info, task):
    wanted = [s.strip() for s in str(task.get("subtitleLan") or "").split(",") if s.strip()]
    fmt = str(task.get("subtitleFormat") or "")
    out = []
    for s in _subtitles(info):
        if wanted and s["lan"] in wanted and (not fmt or s["ext"] == fmt):
            out.append(s)
    return out


def download_json(task, info, formats):
    filetype = _int(task.get("filetpye"))
    quality = _int(task.get("quality"))
    high = bool(task.get("usehightquality"))
    first = _entries(info)[0] if _entries(info) else info
    title = _text(info.get("title") or first.get("title")) or "download"
    name = sanitize_filename(title, restricted=False).replace(LIST_SEPARATOR, NAME_SEPARATOR_STANDIN)
    name = name or "download"
    folder = str(task.get("savelocation") or "")

    def path(ext):
        return os.path.join(folder, name + "." + ext) if folder else name + "." + ext

    def save_paths(parts):
        """One path per part; the audio of a merge never shares the video's path (the
        download would write both into one file)."""
        paths = []
        for p in parts:
            ext = _text(p.get("ext")) or "mp4"
            candidate = path(ext)
            if candidate in paths:
                candidate = path("audio." + ext)
            paths.append(candidate)
        return paths

    parts = []
    flags = FLAG_SINGLE
    bitrate = 0
    if filetype == 1:
        chosen = _pick_audio(formats, quality, high)
        if chosen is not None:
            parts = [chosen]
        else:
            # No audio-only stream: fetch the video and convert it to mp3 at the bitrate.
            chosen = _pick_video(formats, 100000, high)
            if chosen is None:
                return None
            parts = [chosen]
            flags = FLAG_MP3
            bitrate = quality if quality > 0 else 192
    else:
        chosen = _pick_video(formats, quality, high)
        if chosen is None:
            chosen = _pick_audio(formats, 100000, high)
            if chosen is None:
                return None
        parts = [chosen]
        if not is_audio(chosen) and chosen.get("acodec") == "none":
            audio = _pick_audio(formats, 100000, True)
            if audio is not None and _flags(chosen) == FLAG_SINGLE and _flags(audio) == FLAG_SINGLE:
                parts.append(audio)
                flags = FLAG_MERGE
    flags |= _flags(parts[0])
    # The quality of what was chosen; a page that does not tell it is taken to have the
    # quality asked for (an mp3 conversion has the bitrate it is made at).
    if flags & FLAG_MP3:
        chosen_quality = bitrate
    elif filetype != 1 and not is_audio(parts[0]):
        chosen_quality = _int(parts[0].get("height")) or quality or DEFAULT_VIDEO_QUALITY
    else:
        # A video task's quality is a height: it says nothing of an audio format's bitrate.
        asked = quality if filetype == 1 else 0
        chosen_quality = _bitrate(parts[0]) or asked or DEFAULT_AUDIO_QUALITY
    return {
        "sourceUrl": _text(task.get("sourceUrl")),
        "title": title,
        "filetpye": filetype,
        "quality": chosen_quality,
        "ext": _text(parts[0].get("ext")),
        "url": LIST_SEPARATOR.join(_download_url(p) for p in parts),
        "savePath": LIST_SEPARATOR.join(save_paths(parts)),
        "flags": flags,
        "bitrate": bitrate,
        "size": sum(_int(p.get("filesize") or p.get("filesize_approx")) for p in parts),
        "formats": [_format_json(p) for p in parts],
        "subtitles": _wanted_subtitles(info, task),
        "param": _text(task.get("param")),
    }
