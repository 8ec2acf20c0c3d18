#!/usr/bin/python3
"""Builds the update server's static site folder; any HTTPS web server can serve it.

  update-site.py OUT --base-url https://HOST[:PORT] [--key KEY.pem] [--keys DIR]
                 [--extra-ca PEM ...] [--runtime-zip ZIP] [--version N]

OUT gets:
  ca/cacert.pem                 Debian's ca-certificates bundle (plus each --extra-ca, e.g. the
                                CA of a private update server, which the clients must trust)
  youtube-dl/python3.zip        the runtime archive of tools/pyruntime.py (or --runtime-zip)
  youtube-dl/tavolin3.zip       the extraction scripts (extractor/tavolin)
  youtube-dl/youtube-dl3.zip    Debian's yt-dlp with the youtube_dl re-export
  youtube-dl/version.json       both packages: version, archive name, archive URL
  youtube-dl/*.zip.sig          raw Ed25519 signature of each archive (openssl pkeyutl -rawin)

The archives are signed with KEY (an Ed25519 private key in PEM). Without --key, the key pair
DIR/update-key.pem and DIR/update-pub.pem is used, made first when missing (DIR: --keys,
default OUT.keys, never inside OUT). The public key goes to the clients as
FERROTUNE_UPDATE_PUBKEY, the base URL as FERROTUNE_UPDATE_URL. --version (default: minutes
since 1970) is both packages' version; a site rebuilt later should carry a greater one.
Run it with Debian's /usr/bin/python3 (the runtime and yt-dlp come from its folders).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import pyruntime  # noqa: E402

DEBIAN_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
PACKAGES = (("tavolin3", "tavolin3.zip"), ("youtube-dl3", "youtube-dl3.zip"))


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, stdout=subprocess.DEVNULL)


def key_pair(args, out):
    keys = os.path.abspath(args.keys or out.rstrip("/") + ".keys")
    if os.path.commonpath([keys, out]) == out:
        sys.exit("the key folder must not lie inside the site folder")
    os.makedirs(keys, mode=0o700, exist_ok=True)
    key = os.path.abspath(args.key) if args.key else os.path.join(keys, "update-key.pem")
    if not os.path.exists(key):
        old = os.umask(0o077)
        try:
            openssl("genpkey", "-algorithm", "ed25519", "-out", key)
        finally:
            os.umask(old)
        print("made the update key pair in %s" % keys)
    pub = os.path.join(keys, "update-pub.pem")
    openssl("pkey", "-in", key, "-pubout", "-out", pub)
    return key, pub


def write_bundle(path, extra):
    if not os.path.isfile(DEBIAN_BUNDLE):
        sys.exit("Debian's ca-certificates bundle is missing (%s)" % DEBIAN_BUNDLE)
    with open(path, "wb") as f:
        for src in [DEBIAN_BUNDLE] + list(extra):
            with open(src, "rb") as s:
                data = s.read()
            f.write(data if data.endswith(b"\n") else data + b"\n")


def main():
    p = argparse.ArgumentParser(description="Builds the update server's static site folder.")
    p.add_argument("out")
    p.add_argument("--base-url", required=True, help="https://HOST[:PORT] the site is served at")
    p.add_argument("--key", help="Ed25519 private key (PEM) that signs the archives")
    p.add_argument("--keys", help="folder of the key pair made or used without --key")
    p.add_argument("--extra-ca", action="append", default=[], help="PEM file added to ca/cacert.pem")
    p.add_argument("--runtime-zip", help="an existing python3.zip instead of building one")
    p.add_argument("--version", type=int, default=int(time.time() // 60))
    args = p.parse_args()
    base = args.base_url.rstrip("/")
    if not base.lower().startswith("https://"):
        sys.exit("--base-url must be an https:// address")
    if not 0 < args.version < 2 ** 31:
        sys.exit("--version must be a positive 32-bit number")

    out = os.path.abspath(args.out)
    key, pub = key_pair(args, out)
    ca_dir = os.path.join(out, "ca")
    dl_dir = os.path.join(out, "youtube-dl")
    for d in (ca_dir, dl_dir):
        pyruntime.fresh(d)
        os.makedirs(d)
    write_bundle(os.path.join(ca_dir, "cacert.pem"), args.extra_ca)

    runtime = os.path.join(dl_dir, "python3.zip")
    if args.runtime_zip:
        shutil.copyfile(args.runtime_zip, runtime)
    else:
        tmp = tempfile.mkdtemp(prefix="update-site-")
        try:
            pyruntime.build_runtime(tmp)
            shutil.copyfile(os.path.join(tmp, "python3.zip"), runtime)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
    pyruntime.build_archives(dl_dir)

    versions = {}
    for key_name, file_name in PACKAGES:
        versions[key_name] = {"version": args.version, "name": file_name,
                              "url": "%s/youtube-dl/%s" % (base, file_name)}
    with open(os.path.join(dl_dir, "version.json"), "w") as f:
        json.dump(versions, f, indent=2)
        f.write("\n")
    for name in ["python3.zip"] + [n for _, n in PACKAGES]:
        archive = os.path.join(dl_dir, name)
        openssl("pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", archive, "-out", archive + ".sig")

    # Served by any web server, also one whose workers run as another user.
    os.chmod(out, 0o755)
    for root, dirs, files in os.walk(out):
        for d in dirs:
            os.chmod(os.path.join(root, d), 0o755)
        for f in files:
            os.chmod(os.path.join(root, f), 0o644)
    print("site: %s (serve it at %s)" % (out, base))
    print("public key: %s" % pub)


if __name__ == "__main__":
    main()
