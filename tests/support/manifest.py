"""Builds, update manifests and installations for update-client tests.

A small writer of the manifest format (whole-file entries as SHA-256 hex,
block entries for large files), plus helpers that place a build on the
stand-in update server and lay down an installed application folder.
"""

import hashlib
import json
import os
import shutil

REAL_BLOCK_SIZE = 1024 * 1024
REAL_THRESHOLD = 8 * 1024 * 1024


def manifest_name(arch):
    return f"manifest-linux-{arch}.json"


def file_entry(path, threshold=REAL_THRESHOLD, block_size=REAL_BLOCK_SIZE):
    size = os.path.getsize(path)
    with open(path, "rb") as fh:
        if size < threshold:
            return hashlib.sha256(fh.read()).hexdigest()
        whole, blocks = hashlib.sha256(), []
        while chunk := fh.read(block_size):
            whole.update(chunk)
            blocks.append(hashlib.sha256(chunk).hexdigest())
    return {"size": size, "sha256": whole.hexdigest(), "block_size": block_size,
            "blocks": blocks}


def make_manifest(folder, app_name, version, arch, threshold=REAL_THRESHOLD,
                  block_size=REAL_BLOCK_SIZE, skip=()):
    """The manifest of every file under `folder` (its own manifest and the
    relative paths in `skip` left out), in walk order."""
    files = {}
    own = manifest_name(arch)
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, folder).replace(os.sep, "/")
            if name == own or rel in skip:
                continue
            files[rel] = file_entry(full, threshold, block_size)
    return {"app_name": app_name, "version": version, "os": "linux", "arch": arch,
            "files": files}


def dump_manifest(manifest, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as fh:
        json.dump(manifest, fh, indent=2, ensure_ascii=False)


def write_tree(folder, files):
    """files: relative path -> bytes (or str, written as UTF-8)."""
    for rel, data in files.items():
        path = os.path.join(folder, *rel.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as fh:
            fh.write(data.encode() if isinstance(data, str) else data)


def snapshot(folder):
    """relative path -> bytes of every file under folder (symlinks not followed)."""
    folder = os.fspath(folder)
    out = {}
    for dirpath, _, filenames in os.walk(folder):
        for name in filenames:
            full = os.path.join(dirpath, name)
            with open(full, "rb") as fh:
                out[os.path.relpath(full, folder).replace(os.sep, "/")] = fh.read()
    return out


def update_area(server, key):
    """Folder served as the update area of `key` (the keyless area for None)."""
    if key is None:
        return os.path.join(server.root, "auth")
    return os.path.join(server.root, key, "media", "update")


def publish(server, key, build_dir, manifest, display="Linux"):
    """Place a build on the server: the manifest at the top of the update area
    and the files in the version folder."""
    area = update_area(server, key)
    dump_manifest(manifest, os.path.join(area, manifest_name(manifest["arch"])))
    folder = os.path.join(area, f"{manifest['app_name']}-{manifest['version']}-{display}")
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    if build_dir is not None:
        shutil.copytree(build_dir, folder)
    return folder


def install(app_dir, build_dir, manifest, key=None, extra=None):
    """An installed application folder: the build's files, its manifest as the
    local manifest, build.json with the community key, and extra files."""
    shutil.copytree(build_dir, app_dir, dirs_exist_ok=True)
    dump_manifest(manifest, os.path.join(app_dir, manifest_name(manifest["arch"])))
    if key is not None:
        with open(os.path.join(app_dir, "build.json"), "w", encoding="utf-8") as fh:
            json.dump({"COMMUNITY_KEY": key}, fh)
    write_tree(app_dir, extra or {})
