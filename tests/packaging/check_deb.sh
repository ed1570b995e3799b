#!/usr/bin/env bash
# Builds the two .debs from the build folder given, unpacks each into a clean folder and checks what it
# holds: gptmend-cli with the command line and no Qt anywhere in its dependencies (and no libstdc++
# where the second argument, ON, says the build linked the C++ runtime in); gptmend with the window,
# the privileged helper in /usr/libexec/gptmend with its three polkit actions, the desktop entry, the
# metainfo and the icon, valid, depending on gptmend-cli and on what a fresh Debian 12 needs to run
# the window.
set -euo pipefail
build="$1"
cxx_linked_in="${2:-OFF}"
source="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

desktop-file-validate "$source/packaging/org.gptmend.gptmend.desktop"
appstreamcli validate --no-net --pedantic "$source/packaging/org.gptmend.gptmend.metainfo.xml" >/dev/null

(cd "$build" && cpack -G DEB -B "$work/out" >/dev/null)
cli=$(ls "$work"/out/gptmend-cli_*.deb)
window=$(ls "$work"/out/gptmend_*.deb)
dpkg-deb -x "$cli" "$work/cli"
dpkg-deb -x "$window" "$work/window"

expect_files() {  # root, then the files it must hold and nothing else
  local root="$1"
  shift
  for f in "$@"; do
    [ -e "$root/$f" ] || { echo "missing from the package: $f"; exit 1; }
  done
  local want have
  want=$(printf '%s\n' "$@" | sort)
  have=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
  [ "$want" = "$have" ] || { echo "package holds other files than expected:"; diff <(echo "$want") <(echo "$have"); exit 1; }
}
expect_files "$work/cli" usr/bin/gptmend-cli
expect_files "$work/window" usr/bin/gptmend \
  usr/libexec/gptmend/gptmend-helper \
  usr/share/applications/org.gptmend.gptmend.desktop \
  usr/share/polkit-1/actions/org.gptmend.gptmend.policy \
  usr/share/metainfo/org.gptmend.gptmend.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/org.gptmend.gptmend.svg
[ -x "$work/window/usr/bin/gptmend" ] && [ -x "$work/cli/usr/bin/gptmend-cli" ]
[ -x "$work/window/usr/libexec/gptmend/gptmend-helper" ]
if ldd "$work/window/usr/libexec/gptmend/gptmend-helper" | grep -qi qt; then echo "gptmend-helper links Qt"; exit 1; fi
"$work/cli/usr/bin/gptmend-cli" --version | grep -q '^gptmend-cli '

# The polkit actions: valid against polkit's DTD where polkitd ships it, else well-formed; exactly
# three, one for each operation of the helper that the package installs (exec.path and argv1), none
# for inactive or remote sessions, each with a Chinese message for the administrator's password.
policy="$work/window/usr/share/polkit-1/actions/org.gptmend.gptmend.policy"
if [ -f /usr/share/polkit-1/policyconfig-1.dtd ]; then
  xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$policy"
else
  xmllint --noout "$policy"
fi
[ "$(xmllint --xpath 'count(//action)' "$policy")" = 3 ] || { echo "the policy should hold three actions"; exit 1; }
for op in search write undo; do
  action="//action[@id='org.gptmend.gptmend.$op']"
  [ "$(xmllint --xpath "string($action/annotate[@key='org.freedesktop.policykit.exec.path'])" "$policy")" = \
    /usr/libexec/gptmend/gptmend-helper ] || { echo "$op: exec.path is not the helper"; exit 1; }
  [ "$(xmllint --xpath "string($action/annotate[@key='org.freedesktop.policykit.exec.argv1'])" "$policy")" = "$op" ] ||
    { echo "$op: argv1 is not $op"; exit 1; }
  [ "$(xmllint --xpath "string($action/defaults/allow_any)" "$policy")" = no ] || { echo "$op: allow_any"; exit 1; }
  [ "$(xmllint --xpath "string($action/defaults/allow_inactive)" "$policy")" = no ] || { echo "$op: allow_inactive"; exit 1; }
  want=auth_admin
  [ "$op" = search ] && want=auth_admin_keep
  [ "$(xmllint --xpath "string($action/defaults/allow_active)" "$policy")" = "$want" ] || { echo "$op: allow_active"; exit 1; }
  xmllint --xpath "string($action/message[@xml:lang='zh_CN'])" "$policy" | grep -q '管理员' || { echo "$op: no Chinese message"; exit 1; }
done
if grep -q 'gptmend-cli' "$policy"; then echo "the policy still names gptmend-cli"; exit 1; fi

cli_depends=$(dpkg-deb -f "$cli" Depends)
case "$cli_depends" in *qt*|*Qt*) echo "gptmend-cli depends on Qt: $cli_depends"; exit 1 ;; esac
for need in libc6 libblkid1 libudev1 libmount1; do
  case "$cli_depends" in *"$need"*) ;; *) echo "gptmend-cli Depends lacks $need: $cli_depends"; exit 1 ;; esac
done
if ldd "$work/cli/usr/bin/gptmend-cli" | grep -qi qt; then echo "gptmend-cli links Qt"; exit 1; fi
# Where the C++ runtime is linked in (see cli/CMakeLists.txt), the package works without libstdc++6.
if [ "$cxx_linked_in" = ON ]; then
  if ldd "$work/cli/usr/bin/gptmend-cli" | grep -q 'libstdc++'; then echo "gptmend-cli loads libstdc++"; exit 1; fi
  case "$cli_depends" in *libstdc++*) echo "gptmend-cli depends on libstdc++: $cli_depends"; exit 1 ;; esac
fi

depends=$(dpkg-deb -f "$window" Depends)
for need in gptmend-cli libudev1 libmount1 libqt6widgets6 libqt6webenginewidgets6 libqt6svg6 qt6-translations-l10n fonts-noto-cjk "pkexec | policykit-1" "polkitd | policykit-1"; do
  case "$depends" in *"$need"*) ;; *) echo "gptmend Depends lacks $need: $depends"; exit 1 ;; esac
done
echo "packages ok: $(basename "$cli") $(basename "$window")"
