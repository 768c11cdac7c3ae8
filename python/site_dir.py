"""Prints the folder under PREFIX where this interpreter finds packages: the user site for
the user base, the site folder of the prefix for a prefix on the path, else the standard one
(which needs PYTHONPATH)."""

import os
import site
import sys
import sysconfig


def site_dir(prefix: str) -> str:
    prefix = os.path.realpath(prefix)
    if site.ENABLE_USER_SITE is not False and os.path.realpath(site.USER_BASE) == prefix:
        return site.getusersitepackages()
    for folder in site.getsitepackages():
        real = os.path.realpath(folder)
        if real.startswith(prefix + os.sep) and \
                os.path.relpath(real, prefix).split(os.sep)[0].lower() == "lib":
            return folder
    scheme = "nt" if os.name == "nt" else "posix_prefix"
    return sysconfig.get_path("purelib", scheme, vars={"base": prefix, "platbase": prefix})


if __name__ == "__main__":
    print(site_dir(sys.argv[1]))
