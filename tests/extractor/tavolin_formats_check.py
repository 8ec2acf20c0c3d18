"""Checks jsonformat's choice of download for a task (run by tavolin_formats_test)."""
import sys

sys.path.insert(0, sys.argv[1])
import jsonformat  # noqa: E402

failures = []


def check(name, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (name, got, want))


def fmt(fid, height=None, abr=None, vcodec="avc1", acodec="mp4a", protocol="https", size=None, **kw):
    f = {"format_id": fid, "url": "https://cdn/%s" % fid, "ext": "mp4" if vcodec != "none" else "m4a",
         "height": height, "abr": abr, "vcodec": vcodec, "acodec": acodec, "protocol": protocol,
         "filesize": size, "http_headers": {"Referer": "https://page/", "Cookie": "SID=x",
                                            "User-Agent": "UA; x"}}
    f.update(kw)
    return f


def pick(formats, filetype, quality, high=True, info=None):
    task = {"filetpye": filetype, "quality": quality, "usehightquality": high, "sourceUrl": "https://page/",
            "savelocation": "/save", "param": "p", "subtitleLan": "en", "subtitleFormat": "vtt"}
    info = info or {"title": "A/B title", "formats": formats}
    return jsonformat.download_json(task, info, jsonformat.all_formats(info))


combined = [fmt("360", 360), fmt("720", 720), fmt("1080", 1080)]
check("720 of 360/720/1080", pick(combined, 2, 720)["url"], "https://cdn/720")
check("500 takes the next lower", pick(combined, 2, 500)["url"], "https://cdn/360")
check("240 takes the lowest", pick(combined, 2, 240)["url"], "https://cdn/360")
check("4000 takes the highest", pick(combined, 2, 4000)["url"], "https://cdn/1080")
check("single connection", pick(combined, 2, 720)["flags"], 0)
check("save path", pick(combined, 2, 720)["savePath"], "/save/A⧸B title.mp4")

sizes = [fmt("small", 720, size=10, tbr=1000), fmt("big", 720, size=99, tbr=3000)]
check("high quality prefers the larger", pick(sizes, 2, 720, True)["url"], "https://cdn/big")
check("otherwise the smaller", pick(sizes, 2, 720, False)["url"], "https://cdn/small")

split = [fmt("v720", 720, acodec="none"), fmt("a128", abr=128, vcodec="none"), fmt("a64", abr=64, vcodec="none")]
r = pick(split, 2, 720)
check("video-only merges with the best audio", (r["url"], r["flags"]), ("https://cdn/v720;https://cdn/a128", 2))
check("merge save paths", r["savePath"], "/save/A⧸B title.mp4;/save/A⧸B title.m4a")
check("music by bitrate", pick(split, 1, 100)["url"], "https://cdn/a64")
check("music 128", pick(split, 1, 128)["url"], "https://cdn/a128")

r = pick(combined, 1, 192)
check("music from video converts", (r["flags"], r["bitrate"], r["url"]), (1, 192, "https://cdn/1080"))

hls = [fmt("h720", 720, protocol="m3u8_native")]
r = pick(hls, 2, 720)
check("HLS flag", r["flags"], 4)
check("HLS URL carries safe headers only", r["url"],
      'https://cdn/h720&tavolintype={"headers":{"Referer":"https://page/"}}')
dash = [fmt("d720", 720, protocol="http_dash_segments", manifest_url="https://cdn/m.mpd")]
check("DASH manifest", (pick(dash, 2, 720)["flags"], pick(dash, 2, 720)["url"].split("&")[0]), (8, "https://cdn/m.mpd"))

check("nothing to pick", pick([], 2, 720), None)
page = jsonformat.page_json({"title": "T", "duration": 12.0, "formats": split}, jsonformat.all_formats({"formats": split}))
check("page info texts", page["info"]["duration"], "12")
check("page split", (len(page["videos"]), len(page["audios"])), (1, 2))
check("no cookie in headers", "Cookie" in page["videos"][0]["headers"], False)
subs = {"title": "T", "formats": combined, "subtitles": {"en": [{"ext": "vtt", "url": "https://s/en.vtt"}],
                                                          "de": [{"ext": "vtt", "url": "https://s/de.vtt"}]}}
check("wanted subtitles", [s["url"] for s in pick(None, 2, 720, info=subs)["subtitles"]], ["https://s/en.vtt"])
playlist = {"_type": "playlist", "title": "P", "entries": [{"title": "P (1)", "formats": [fmt("e1", 480)]},
                                                            {"title": "P (2)", "formats": [fmt("e2", abr=96, vcodec="none")]}]}
page = jsonformat.page_json(playlist, jsonformat.all_formats(playlist))
check("entries flattened", (page["info"]["title"], len(page["videos"]), len(page["audios"])), ("P", 1, 1))

lists = jsonformat.site_lists(derive=False)
check("site list keys", sorted(lists), ["CookiesTags", "MixedUrls", "PlaylistUrls", "SitesLoginUrl", "SupportSites"])

# downloadFile splits URL and save-path texts at ';': neither a title nor a URL adds one.
semi = [fmt("v", None, url="https://cdn/a;b.mp4")]
r = pick(semi, 2, 720, info={"title": "clip; part 1", "formats": semi})
check("';' in a title", r["savePath"], "/save/clip\uff1b part 1.mp4")
check("';' in a URL", r["url"], "https://cdn/a%3Bb.mp4")
check("';' in a page URL", jsonformat.page_json({"formats": semi}, semi)["videos"][0]["downloadUrl"],
      "https://cdn/a%3Bb.mp4")

# A merge whose two parts share an extension: each part has its own save path.
webm = [fmt("v", 720, acodec="none", ext="webm"), fmt("a", abr=128, vcodec="none", ext="webm")]
r = pick(webm, 2, 720)
check("same-extension merge", (r["flags"], r["savePath"]), (2, "/save/A⧸B title.webm;/save/A⧸B title.audio.webm"))

# The quality answered is the chosen format's, or the one asked for when the page has none.
unknown = [fmt("u", None), fmt("m", None, vcodec="none", abr=None)]
check("video quality unknown", pick(unknown, 2, 720)["quality"], 720)
check("video quality known", pick(combined, 2, 500)["quality"], 360)
check("music quality unknown", pick(unknown, 1, 128)["quality"], 128)
check("music from video", pick(combined, 1, 192)["quality"], 192)
check("no quality asked", pick(unknown, 2, 0)["quality"], 720)
check("video task, audio only", pick([fmt("m", None, vcodec="none", abr=None)], 2, 720)["quality"], 192)

# Supported sites: registrable domains only, by the Public Suffix List in the scripts folder.
from jsonformat import sites  # noqa: E402
suffixes = sites.load_suffixes()
check("suffix list present", suffixes is not None, True)
derived = jsonformat.site_lists()["SupportSites"]
check("public suffixes absent", [d for d in ("co.uk", "com.br", "com.au", "co.nz", "net.de") if d in derived], [])
check("real sites present", [d for d in ("bbc.co.uk", "abc.net.au", "globo.com", "tvplus.m-net.de", "vimeo.com")
                             if d not in derived], [])
check("many sites", len(derived) > 1000, True)
table = {"co.uk": False, "bbc.co.uk": True, "www.ck": True, "foo.ck": False, "x.foo.ck": True,
         "github.io": False, "user.github.io": True, "video.notatld": False, "com": False}
check("suffix rules", {d: suffixes.registrable(d) for d in table}, table)
sites._cache = None
sites.PSL_PATH = sys.argv[1] + "/no-such-list.dat"
check("without the list only the known sites", jsonformat.site_lists()["SupportSites"], sorted(sites.FALLBACK_SITES))

# Only http and https media reach the host: links of other schemes are no formats.
schemes = {"https://cdn/a.mp4": True, "HTTP://cdn/a.mp4": True, "file:///etc/passwd": False,
           "javascript:alert(1)": False, "data:video/mp4;base64,AAAA": False, "ftp://cdn/a.mp4": False,
           "http:///no-host.mp4": False, "//cdn/a.mp4": False}
listed = {f["url"] for f in jsonformat.all_formats({"formats": [fmt(u, 360, url=u) for u in schemes]})}
check("media URL schemes", {u: u in listed for u in schemes}, schemes)
mixed = [fmt("local", 720, url="file:///etc/passwd"), fmt("js", 1080, url="javascript:alert(1)"),
         fmt("web", 360), fmt("mpd", 720, protocol="http_dash_segments", url="https://cdn/seg",
                               manifest_url="file:///tmp/m.mpd")]
check("only web formats listed", [f["format_id"] for f in jsonformat.all_formats({"formats": mixed})], ["web"])
check("only web formats chosen", pick(mixed, 2, 1080)["url"], "https://cdn/web")
try:
    jsonformat.all_formats({"formats": mixed[:2]})
    failures.append("a page of local links only: no error")
except ValueError as e:
    check("a page of local links only", str(e), "the page lists no http or https media")
local_subs = {"title": "T", "formats": combined,
              "subtitles": {"en": [{"ext": "vtt", "url": "file:///etc/en.vtt"},
                                   {"ext": "vtt", "url": "https://s/en.vtt"}]}}
check("only web subtitles", [s["url"] for s in pick(None, 2, 720, info=local_subs)["subtitles"]],
      ["https://s/en.vtt"])

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
