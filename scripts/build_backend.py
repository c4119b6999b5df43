"""The build backend: meson-python, plus the Boost headers only where needed.

The one C++ library the build uses is Boost.Unordered (header-only, Boost
1.81 or newer). meson.build takes the system's headers when it finds them and
otherwise those of the ``libboost-headers`` package (27.7 MB). Build
requirements in pyproject.toml are static, so this module adds
``libboost-headers`` to an isolated build's requirements only when

- the config settings ask for it (``-Dboost=package-index`` in
  ``setup-args``), or
- no Boost 1.81+ headers are found where meson's Boost lookup searches:
  ``$BOOST_INCLUDEDIR``, ``$BOOST_ROOT/include``, the folders of
  ``$CPATH`` / ``$CPLUS_INCLUDE_PATH``, ``$CONDA_PREFIX/include``,
  ``/usr/local/include`` and ``/usr/include``.

``-Dboost=system`` never adds it. Every hook is meson-python's own.
"""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import Any, Mapping

import mesonpy
from mesonpy import build_editable, build_sdist, build_wheel  # noqa: F401  (the hooks themselves)

BOOST_REQUIREMENT = "libboost-headers>=1.86"
MINIMUM_BOOST = 108100  # BOOST_VERSION of 1.81.0, the first with unordered_flat_map


def _setup_args(config_settings: Mapping[str, Any] | None) -> list[str]:
    value = (config_settings or {}).get("setup-args", [])
    return [value] if isinstance(value, str) else list(value)


def _boost_choice(config_settings: Mapping[str, Any] | None) -> str:
    """The value of meson's `boost` option in these settings (last one wins)."""
    choice = "auto"
    for arg in _setup_args(config_settings):
        match = re.fullmatch(r"-D\s*boost=(\S+)", arg.strip())
        if match:
            choice = match.group(1)
    return choice


def _include_candidates() -> list[Path]:
    env = os.environ
    folders: list[Path] = []
    if env.get("BOOST_INCLUDEDIR"):
        folders.append(Path(env["BOOST_INCLUDEDIR"]))
    if env.get("BOOST_ROOT"):
        folders.append(Path(env["BOOST_ROOT"]) / "include")
    for name in ("CPATH", "CPLUS_INCLUDE_PATH"):
        folders += [Path(p) for p in env.get(name, "").split(os.pathsep) if p]
    if env.get("CONDA_PREFIX"):
        folders.append(Path(env["CONDA_PREFIX"]) / "include")
    folders += [Path("/usr/local/include"), Path("/usr/include")]
    return folders


def system_boost() -> Path | None:
    """The first include folder holding Boost 1.81+ with Boost.Unordered's flat map, or None."""
    for folder in _include_candidates():
        version_header = folder / "boost" / "version.hpp"
        if not (folder / "boost" / "unordered" / "unordered_flat_map.hpp").is_file():
            continue
        try:
            match = re.search(r"^#define\s+BOOST_VERSION\s+(\d+)", version_header.read_text(errors="replace"),
                              re.MULTILINE)
        except OSError:
            continue
        if match and int(match.group(1)) >= MINIMUM_BOOST:
            return folder
    return None


def boost_requirements(config_settings: Mapping[str, Any] | None) -> list[str]:
    """[BOOST_REQUIREMENT] when the build will read the package index's headers, else []."""
    choice = _boost_choice(config_settings)
    if choice == "package-index" or (choice != "system" and system_boost() is None):
        return [BOOST_REQUIREMENT]
    return []


def get_requires_for_build_sdist(config_settings: Mapping[str, Any] | None = None) -> list[str]:
    # The sdist is made by configuring the project, which looks Boost up too.
    return mesonpy.get_requires_for_build_sdist(config_settings) + boost_requirements(config_settings)


def get_requires_for_build_wheel(config_settings: Mapping[str, Any] | None = None) -> list[str]:
    return mesonpy.get_requires_for_build_wheel(config_settings) + boost_requirements(config_settings)


def get_requires_for_build_editable(config_settings: Mapping[str, Any] | None = None) -> list[str]:
    return mesonpy.get_requires_for_build_editable(config_settings) + boost_requirements(config_settings)
