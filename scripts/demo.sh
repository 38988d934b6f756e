#!/bin/sh
# Installs what is needed, builds, and starts the launcher twice on the
# example application: a first start, which creates the private environment
# and installs the example's stand-in packages offline (with the progress
# dialog when a display is available), and a second start, which hands over
# at once. The data directory is build/demo-data, made anew on every run, so
# the user's own ~/.local/share/Marenlode is never touched.
set -eu
cd "$(dirname "$0")/.."
sh scripts/install-deps.sh
sh scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

data="$(pwd)/build/demo-data"
rm -rf "$data"
export XDG_DATA_HOME="$data"
# The example's requirements name no index; these keep the installer's
# self-upgrade offline and quiet as well.
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1

echo "== First start: unpacking, creating $data/Marenlode/runtime/.venv, installing"
build/marenlode --demo "hello world"
echo
echo "== Second start: the environment passes the import probe and is used at once"
build/marenlode --demo "hello world"
