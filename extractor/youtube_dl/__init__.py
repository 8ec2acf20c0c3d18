"""The extractor library under its older package name: everything comes from yt_dlp."""
import yt_dlp as _impl
from yt_dlp import *  # noqa: F401,F403
from yt_dlp import YoutubeDL, utils, version  # noqa: F401

__version__ = _impl.version.__version__
