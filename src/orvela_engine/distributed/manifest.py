"""Reading the JSON manifest that describes a folder of results."""

from __future__ import annotations

import json
import os


def read_manifest(path: str, *, format: str, version: int, missing: str, foreign: str,
                  version_name: str) -> dict:
    """The manifest at ``path``, checked to be of ``format`` and ``version``.

    A missing file raises ``FileNotFoundError`` "<path>: <missing>"; an
    unreadable one, one of another format ("<path>: <foreign>") or of another
    version ("<path>: <version_name> N is not supported ...") ``ValueError``.
    """
    try:
        with open(path) as fh:
            manifest = json.load(fh)
    except FileNotFoundError:
        raise FileNotFoundError(f"{path}: {missing}") from None
    except json.JSONDecodeError as exc:
        raise ValueError(f"{path}: unreadable manifest ({exc})") from None
    if not isinstance(manifest, dict) or manifest.get("format") != format:
        raise ValueError(f"{path}: {foreign}")
    if manifest.get("version") != version:
        raise ValueError(f"{path}: {version_name} {manifest.get('version')!r} is not supported "
                         f"(this version reads {version})")
    return manifest
