"""Prints the include folder of the Boost headers that the libboost-headers
package (a build requirement in pyproject.toml) installs. meson.build runs it
when the system has no Boost or -Dboost=package-index asks for these headers.
The package is located without importing it."""

import importlib.util
import pathlib
import sys

package = importlib.util.find_spec("libboost_headers")
if package is None or not package.submodule_search_locations:
    sys.exit(f"libboost-headers is not installed for {sys.executable}: "
             "install it (pip install libboost-headers) or the system's Boost headers")
print(pathlib.Path(next(iter(package.submodule_search_locations))) / "include")
