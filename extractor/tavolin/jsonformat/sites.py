"""The site lists the engine classifies URLs by.

A supported site is matched as a plain substring of a URL, so a public suffix (co.uk,
github.io) in the list would make every URL under it supported: only registrable domains
stay, by the Public Suffix List that lies in the scripts folder beside this package.
"""
import os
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
PSL_NAME = "public_suffix_list.dat"
PSL_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), PSL_NAME)
_cache = None


def _ascii(name):
    try:
        return name.encode("idna").decode("ascii")
    except UnicodeError:
        return name


class PublicSuffixes:
    """The rules of a Public Suffix List text (plain, wildcard "*." and exception "!")."""

    def __init__(self, text):
        self.rules, self.wildcards, self.exceptions, self.tlds = set(), set(), set(), set()
        for line in text.splitlines():
            fields = line.split()
            if not fields or fields[0].startswith("//"):
                continue
            rule = fields[0].lower()
            if rule.startswith("!"):
                self.exceptions.add(_ascii(rule[1:]))
            elif rule.startswith("*."):
                self.wildcards.add(_ascii(rule[2:]))
            else:
                self.rules.add(_ascii(rule))
            self.tlds.add(_ascii(rule.rsplit(".", 1)[-1].lstrip("!*")))

    def is_suffix(self, domain):
        if domain in self.exceptions:
            return False
        if domain in self.rules:
            return True
        parent = domain.partition(".")[2]
        return bool(parent) and parent in self.wildcards

    def registrable(self, domain):
        """A site's own domain (or a name under one): its top level is listed and the name
        is not itself a public suffix."""
        domain = domain.lower().strip(".")
        return "." in domain and domain.rsplit(".", 1)[1] in self.tlds and not self.is_suffix(domain)


def load_suffixes(path=None):
    try:
        with open(path or PSL_PATH, encoding="utf-8") as f:
            return PublicSuffixes(f.read())
    except (OSError, UnicodeError):
        return None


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
            # An escaped hyphen (m\-net\.de) is part of the name: unescaped, the whole
            # name is found instead of its tail (net.de).
            for m in _DOMAIN.finditer(p.replace("\\-", "-")):
                d = m.group(1).replace("\\.", ".")
                if d.startswith("www."):
                    d = d[4:]
                if "." in d and len(d) > 4 and d.rsplit(".", 1)[1] not in _NOT_TLD:
                    found.add(d)
    return sorted(found)


def site_lists(derive=True):
    global _cache
    if derive and _cache is None:
        suffixes = load_suffixes()
        # Without the list nothing derived can be told from a public suffix: none is used.
        _cache = [d for d in _domains() if suffixes.registrable(d)] if suffixes else []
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
