#!/usr/bin/python3
"""Builds the extractor's Python files from Debian's python3.11 and yt-dlp packages.

  pyruntime.py runtime OUT   OUT/python3/ (stdlib flat in lib/, extension modules in
                             lib/lib-dynload/) and OUT/python3.zip (entries under python3/)
  pyruntime.py scripts OUT   the scripts folder as the updater installs it: tavolin.py,
                             jsonformat/ and public_suffix_list.dat (package "tavolin3"),
                             yt_dlp/ and youtube_dl/ (package "youtube-dl3")
  pyruntime.py archives OUT  OUT/tavolin3.zip and OUT/youtube-dl3.zip, the two script
                             package archives an update server hands out

Run it with Debian's /usr/bin/python3: the files come from that interpreter's own folders
(and the Public Suffix List from Debian's publicsuffix package).
"""
import os
import shutil
import sys
import sysconfig
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
TAVOLIN_SRC = os.path.join(TOP, "extractor", "tavolin")
YOUTUBE_DL_SRC = os.path.join(TOP, "extractor", "youtube_dl")
YT_DLP_SRC = "/usr/lib/python3/dist-packages/yt_dlp"
PSL_SRC = "/usr/share/publicsuffix/public_suffix_list.dat"

# Not needed to run the extractor, and large or tied to a desktop.
SKIP_TOP = {"test", "idlelib", "tkinter", "turtledemo", "ensurepip", "lib2to3", "venv",
            "distutils", "pydoc_data", "site-packages", "dist-packages", "sitecustomize.py",
            "EXTERNALLY-MANAGED", "turtle.py"}


def stdlib_dir():
    if sys.version_info[:2] != (3, 11):
        sys.exit("run this with Debian's /usr/bin/python3 (3.11), not %s" % sys.executable)
    return sysconfig.get_paths()["stdlib"]


def copy_tree(src, dst, skip_top=(), keep_pycache=True):
    for root, dirs, files in os.walk(src):
        rel = os.path.relpath(root, src)
        if rel == ".":
            dirs[:] = [d for d in dirs if d not in skip_top and not d.startswith("config-")]
            files = [f for f in files if f not in skip_top]
        if not keep_pycache:
            dirs[:] = [d for d in dirs if d != "__pycache__"]
        out = os.path.join(dst, rel) if rel != "." else dst
        os.makedirs(out, exist_ok=True)
        for f in files:
            s = os.path.join(root, f)
            if os.path.islink(s) and not os.path.exists(s):
                continue
            # copy2 keeps the modification time, so the compiled files stay valid.
            shutil.copy2(s, os.path.join(out, f))


def zip_tree(folder, zpath, prefix):
    tmp = zpath + ".part"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED) as z:
        for root, dirs, files in os.walk(folder):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            rel = os.path.relpath(root, folder)
            base = prefix if rel == "." else prefix + rel.replace(os.sep, "/") + "/"
            if base:
                z.writestr(base, b"")
            for f in sorted(files):
                z.write(os.path.join(root, f), base + f)
    os.replace(tmp, zpath)


def fresh(path):
    if os.path.lexists(path):
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.remove(path)


def build_runtime(out):
    std = stdlib_dir()
    rt = os.path.join(out, "python3")
    fresh(rt)
    lib = os.path.join(rt, "lib")
    copy_tree(std, lib, SKIP_TOP)
    dyn = os.path.join(std, "lib-dynload")
    if not os.path.isdir(os.path.join(lib, "lib-dynload")):
        copy_tree(dyn, os.path.join(lib, "lib-dynload"))
    for mark in ("os.py", "encodings/__init__.py"):
        if not os.path.isfile(os.path.join(lib, mark)):
            sys.exit("runtime incomplete: lib/%s missing" % mark)
    zip_tree(rt, os.path.join(out, "python3.zip"), "python3/")


def lay_tavolin(dst, keep_pycache=False):
    os.makedirs(dst, exist_ok=True)
    shutil.copy2(os.path.join(TAVOLIN_SRC, "tavolin.py"), os.path.join(dst, "tavolin.py"))
    fresh(os.path.join(dst, "jsonformat"))
    copy_tree(os.path.join(TAVOLIN_SRC, "jsonformat"), os.path.join(dst, "jsonformat"),
              keep_pycache=keep_pycache)
    # jsonformat keeps only registrable domains in its supported-sites list by this list.
    if not os.path.isfile(PSL_SRC):
        sys.exit("Debian's publicsuffix package is not installed (%s)" % PSL_SRC)
    shutil.copy2(PSL_SRC, os.path.join(dst, os.path.basename(PSL_SRC)))


def lay_youtube_dl(dst):
    if not os.path.isdir(YT_DLP_SRC):
        sys.exit("Debian's yt-dlp package is not installed (%s)" % YT_DLP_SRC)
    os.makedirs(dst, exist_ok=True)
    fresh(os.path.join(dst, "yt_dlp"))
    copy_tree(YT_DLP_SRC, os.path.join(dst, "yt_dlp"))
    fresh(os.path.join(dst, "youtube_dl"))
    copy_tree(YOUTUBE_DL_SRC, os.path.join(dst, "youtube_dl"), keep_pycache=False)


def build_scripts(out):
    lay_tavolin(out)
    lay_youtube_dl(out)


def build_archives(out):
    os.makedirs(out, exist_ok=True)
    stage = os.path.join(out, "stage")
    fresh(stage)
    lay_tavolin(os.path.join(stage, "tavolin3"))
    lay_youtube_dl(os.path.join(stage, "youtube-dl3"))
    zip_tree(os.path.join(stage, "tavolin3"), os.path.join(out, "tavolin3.zip"), "")
    zip_tree(os.path.join(stage, "youtube-dl3"), os.path.join(out, "youtube-dl3.zip"), "")
    shutil.rmtree(stage)


def main(argv):
    if len(argv) != 3 or argv[1] not in ("runtime", "scripts", "archives"):
        sys.exit(__doc__)
    out = os.path.abspath(argv[2])
    os.makedirs(out, exist_ok=True)
    {"runtime": build_runtime, "scripts": build_scripts, "archives": build_archives}[argv[1]](out)


if __name__ == "__main__":
    main(sys.argv)
