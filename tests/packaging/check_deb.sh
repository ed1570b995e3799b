#!/usr/bin/env bash
# Builds the .deb from the build folder given, unpacks it into a clean folder and checks what it
# holds: the programs, the desktop entry, the metainfo and the icon, valid, and the dependencies that
# a fresh Debian 12 needs to run the window.
set -euo pipefail
build="$1"
source="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

desktop-file-validate "$source/packaging/org.gptmend.gptmend.desktop"
appstreamcli validate --no-net --pedantic "$source/packaging/org.gptmend.gptmend.metainfo.xml" >/dev/null

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
deb=$(ls "$work"/out/gptmend_*.deb)
dpkg-deb -x "$deb" "$work/root"

for f in usr/bin/gptmend usr/bin/gptmend-cli \
         usr/share/applications/org.gptmend.gptmend.desktop \
         usr/share/metainfo/org.gptmend.gptmend.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/org.gptmend.gptmend.svg; do
  [ -e "$work/root/$f" ] || { echo "missing from the package: $f"; exit 1; }
done
[ -x "$work/root/usr/bin/gptmend" ] && [ -x "$work/root/usr/bin/gptmend-cli" ]
"$work/root/usr/bin/gptmend-cli" --version | grep -q '^gptmend-cli '

depends=$(dpkg-deb -f "$deb" Depends)
for need in libqt6widgets6 libqt6webenginewidgets6 libqt6svg6 qt6-translations-l10n fonts-noto-cjk; do
  case "$depends" in *"$need"*) ;; *) echo "Depends lacks $need: $depends"; exit 1 ;; esac
done
echo "package ok: $(basename "$deb")"
