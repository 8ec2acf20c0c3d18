"""The site lists the engine classifies URLs by."""
import re

# Playlist and mixed (a video inside a playlist) pages: every word must occur in the URL.
PLAYLIST_URLS = [
    ["youtube.com/playlist", "list="],
    ["youtube.com/", "/playlists"],
    ["soundcloud.com/", "/sets/"],
    ["vimeo.com/showcase/"],
    ["dailymotion.com/playlist/"],
    ["bilibili.com/", "/channel/collectiondetail"],
]
MIXED_URLS = [
    ["youtube.com/watch", "list="],
    ["youtu.be/", "list="],
]
# (site, tag): sites whose media need the host's login cookies for the tagged kind of page.
COOKIES_TAGS = [
    ["youtube.com", "age_restricted"],
    ["youtube.com", "members_only"],
    ["instagram.com", "login_required"],
    ["facebook.com", "login_required"],
    ["twitter.com", "login_required"],
    ["bilibili.com", "vip"],
]
SITES_LOGIN_URL = [
    {"site": "youtube.com", "url": "https://accounts.google.com/ServiceLogin?service=youtube"},
    {"site": "instagram.com", "url": "https://www.instagram.com/accounts/login/"},
    {"site": "facebook.com", "url": "https://www.facebook.com/login/"},
    {"site": "twitter.com", "url": "https://twitter.com/i/flow/login"},
    {"site": "bilibili.com", "url": "https://passport.bilibili.com/login"},
]
FALLBACK_SITES = ["youtube.com", "youtu.be", "vimeo.com", "dailymotion.com", "soundcloud.com",
                  "bilibili.com", "instagram.com", "facebook.com", "twitter.com", "twitch.tv"]

_DOMAIN = re.compile(r"((?:[a-z0-9][a-z0-9-]*\\\.)+[a-z]{2,})(?![a-z0-9])")
_NOT_TLD = {"html", "htm", "php", "json", "xml", "mp4", "m3u8", "aspx", "asp", "jsp", "js",
            "swf", "cfm", "shtml", "onion", "mpd", "mp3", "flv", "cgi", "pl", "do"}
_cache = None


def _domains():
    """Domains named literally in the extractor library's URL patterns."""
    from yt_dlp.extractor import gen_extractor_classes
    found = set()
    for ie in gen_extractor_classes():
        patterns = getattr(ie, "_VALID_URL", None)
        if not patterns:
            continue
        if isinstance(patterns, str):
            patterns = [patterns]
        for p in patterns:
            if not isinstance(p, str):
                continue
            for m in _DOMAIN.finditer(p):
                d = m.group(1).replace("\\.", ".")
                if d.startswith("www."):
                    d = d[4:]
                if "." in d and len(d) > 4 and d.rsplit(".", 1)[1] not in _NOT_TLD:
                    found.add(d)
    return sorted(found)


def site_lists(derive=True):
    global _cache
    if derive and _cache is None:
        _cache = _domains()
    # Patterns that spell a domain with alternatives (site\\.(?:com|de)) yield nothing
    # literal: the well-known sites are always listed.
    sites = sorted(set(_cache if derive and _cache else []) | set(FALLBACK_SITES))
    return {
        "PlaylistUrls": PLAYLIST_URLS,
        "MixedUrls": MIXED_URLS,
        "CookiesTags": COOKIES_TAGS,
        "SupportSites": sites,
        "SitesLoginUrl": SITES_LOGIN_URL,
    }
