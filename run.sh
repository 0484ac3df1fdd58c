#!/usr/bin/env bash
# Install what is missing, build, and run the console with the given options.
source "$(dirname "$0")/scripts/setup.sh"
setup_packages
build_tree "$ROOT/build" -DCMAKE_BUILD_TYPE=Release
exec "$ROOT/build/quorvel" "$@"
