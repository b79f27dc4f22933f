#!/usr/bin/env bash
# Builds the Debian package of btxgate (CPack) in build-package/ and prints its path. Install it with
#   sudo dpkg -i build-package/btxgate_*.deb
# then set /etc/default/btxgate and `systemctl enable --now btxgate`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-package --target btxgate
cd build-package
cpack -G DEB >/dev/null
ls -1 "$PWD"/btxgate_*.deb
