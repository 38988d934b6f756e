"""The data directory's layout, as the launcher makes it, named once for the
tests."""
DATA_DIR = "Marenlode"              # under XDG_DATA_HOME, or the fallback's base
APP_DIR = "app_v100"                # the unpacked bundle, in the data directory
STAMP = ".extracted_v100_2"         # in the application directory, once it is complete
VENV_DIR = "runtime/.venv"          # the private environment, in the data directory
