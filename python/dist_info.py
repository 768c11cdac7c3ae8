"""Writes the dist-info of the package installed in SITE (METADATA, INSTALLER, RECORD), as
pip writes it, so that pip lists the package and pip uninstall removes every file of it; a
dist-info of an earlier version there is replaced."""

import base64
import hashlib
import os
import shutil
import sys

SUMMARY = "A display panel on a serial line, from Python, over the ostrel library"


def _hash(path: str) -> str:
    with open(path, "rb") as file:
        digest = hashlib.sha256(file.read()).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def write(site: str, version: str) -> str:
    for name in os.listdir(site):
        if name.startswith("ostrel-") and name.endswith(".dist-info"):
            shutil.rmtree(os.path.join(site, name))
    info = os.path.join(site, f"ostrel-{version}.dist-info")
    os.makedirs(info)
    with open(os.path.join(info, "METADATA"), "w", encoding="utf-8") as metadata:
        metadata.write(f"Metadata-Version: 2.1\nName: ostrel\nVersion: {version}\n"
                       f"Summary: {SUMMARY}\nRequires-Python: >=3.8\n")
    with open(os.path.join(info, "INSTALLER"), "w", encoding="utf-8") as installer:
        installer.write("cmake\n")
    with open(os.path.join(info, "top_level.txt"), "w", encoding="utf-8") as top:
        top.write("ostrel\n")
    lines = []
    for folder in (os.path.join(site, "ostrel"), info):
        for root, dirs, files in os.walk(folder):
            dirs[:] = [name for name in dirs if name != "__pycache__"]
            for name in sorted(files):
                path = os.path.join(root, name)
                relative = os.path.relpath(path, site).replace(os.sep, "/")
                lines.append(f"{relative},{_hash(path)},{os.path.getsize(path)}")
    lines.append(f"ostrel-{version}.dist-info/RECORD,,")  # a record holds no hash of itself
    with open(os.path.join(info, "RECORD"), "w", encoding="utf-8", newline="\n") as record:
        record.write("\n".join(lines) + "\n")
    return info


if __name__ == "__main__":
    print(write(sys.argv[1], sys.argv[2]))
