"""What the black-box tests share, one module for each thing;
tests/conftest.py holds only the fixtures. This is the one index of them.

  launcher   the scratch tree, every start of the launcher (a program it runs
             under, such as strace or setpriv, included), how a start ended
  layout     the names of what the launcher keeps under the data directory
  stand_ins  the stand-in programs (interpreters, pip's steps, the dialog)
             and their logs; the gates at which they wait for the test
  processes  waits on observed states, and processes read from procfs
  archives   the archive writers: zipfile, the archivers, a zip laid out byte
             by byte, and the real-world corpus
  hostile    the table of hostile and unusual archives with their outcomes,
             which the fuzzer's seeds are made from too
  trees      a tree of files written from, or read into, a dict
  strace     the launcher started under strace, and its trace read back
  wheels     offline wheels and the bundles that install them
  packaging  the GUI toolkit's system libraries that the package declares
  locales    locales compiled for a test, missing, or hidden from a start
  no_pidfd   a command run where pidfd_open fails (a seccomp filter)
  dialog     the dialogs' command lines, labels and hint lines, spelled once
  display    the Xvfb display, its windows and screenshots, the screen read
             by OCR and compared with the expected text, and the error window
             closed as a user would

Test modules import from here, never from one another.
"""
