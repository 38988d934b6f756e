"""What the black-box tests share; tests/conftest.py holds only the fixtures.

  launcher   the scratch tree, every start of the launcher, how a start ended
  stand_ins  the stand-in programs (interpreters, the dialog) and their logs
  archives   the archive writers: zipfile, the archivers, a zip laid out byte
             by byte, and the real-world corpus
  trees      a tree of files written from, or read into, a dict
  strace     the launcher started under strace, and its trace read back
  wheels     offline wheels and the bundles that install them
  packaging  the GUI toolkit's system libraries that the package declares
  locales    locales compiled for a test, missing, or hidden from a start
  no_pidfd   a command run where pidfd_open fails (a seccomp filter)

Test modules import from here, never from one another.
"""
