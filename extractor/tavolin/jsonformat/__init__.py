"""jsonformat: turns the extractor library's results into the JSON the host reads.

Page JSON: {"info": {"title", "duration", "thumbnail", "view_count", ...},
            "videos": [format...], "audios": [format...], "subtitles": [...]}
The four info members are texts (empty when unknown), as in the engine's error JSON. Every
format carries its URL, extension, size (0 when unknown), height or bitrate, and what a host
passes to downloadFile for it: "downloadUrl" and "flags" (0 one connection, 4 HLS, 8 DASH).
"""
from jsonformat.formats import all_formats, page_json, search_json, download_json  # noqa: F401
from jsonformat.sites import site_lists  # noqa: F401
