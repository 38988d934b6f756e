"""Sessions in locales that the system has or lacks: locales compiled into a
directory of the test's own (LOCPATH), a name that no system has, and a
start on a system without C.UTF-8."""
import os
import subprocess

from support.display import tool

# A locale that no system has, as a LANG or LC_TIME forwarded by ssh from
# another machine, or a desktop's "Formats" setting, may name.
MISSING = "xx_YY.UTF-8"


def compiled(directory, *names):
    """directory, made, with each locale of names ("pt_BR.UTF-8") compiled
    into it by localedef, for a session to find through LOCPATH."""
    directory.mkdir(exist_ok=True)
    for name in names:
        language, charset = name.split(".")
        subprocess.run([tool("localedef"), "-i", language, "-f", charset, directory / name],
                       check=True)
    return directory


def without_system_locales(scratch, archived=()):
    """The prefix that starts a command in a private mount namespace whose
    /usr/lib/locale holds no C.UTF-8, as a C library older than it (RHEL
    7's) has: only the locales of LOCPATH are found, and the locales of
    archived, which localedef puts into the system's one archive file there,
    as such systems keep them."""
    prefix = scratch.root / "system-locales"
    system = prefix / "usr" / "lib" / "locale"
    system.mkdir(parents=True, exist_ok=True)
    for name in archived:
        language, charset = name.split(".")
        subprocess.run([tool("localedef"), "--prefix", prefix, "-i", language, "-f", charset,
                        name], check=True)
    return ["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
            '/usr/bin/mount --bind "$0" /usr/lib/locale && exec "$@"', str(system)]


def mount_namespaces():
    """Whether this system lets the tests make a mount namespace."""
    return subprocess.run(["/usr/bin/unshare", "--mount", "/bin/true"],
                          capture_output=True).returncode == 0


def locale_variables(variables):
    """The variables that choose a locale among variables, a {name: value}
    environment in text or in bytes."""
    return {k: v for k, v in variables.items()
            if os.fsdecode(k).startswith("LC_") or os.fsdecode(k) in ("LANG", "LOCPATH")}
