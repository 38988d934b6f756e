"""Stand-in for the faster_whisper package.

The example application installs this module offline, from the wheel that its
bundle carries, in place of the real package, so that a first start can be
shown and tested on a machine without network access.
"""
STAND_IN = True
