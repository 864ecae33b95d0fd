#!/usr/bin/env bash
# Makes the .deb (packaging/linux/make-deb.sh, with the distribution's flags, in BUILD_DIR) and
# checks it as Debian would:
#   - lintian: no error, no warning, and none of its hardening tags (bookworm's lintian reports
#     those as information only: missing fortified functions, missing bind-now, ...);
#   - appstreamcli validate on each AppStream metainfo file of the package: nothing to warn of;
#   - desktop-file-validate on each desktop entry of the package: nothing to say;
#   - the files Debian's policy wants are there: copyright and changelog.gz in
#     /usr/share/doc/orvel, a gzipped manual page for each program, and the icon each desktop
#     entry names, in the hicolor theme;
#   - a plain cmake --install of the same build leaves those two Debian files out (only the .deb
#     carries them).
# Fails on anything found. Needs what scripts/install-deps.sh installs (lintian, appstream,
# desktop-file-utils, dpkg-dev, file).
# Usage: packaging/linux/check-package.sh BUILD_DIR   (a folder of its own, e.g. build-deb)
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR (a folder of its own for the package build, e.g. build-deb)" >&2
  exit 2
fi
build=$1
for tool in lintian appstreamcli desktop-file-validate dpkg-buildflags dpkg-deb file cpack; do
  command -v "$tool" >/dev/null ||
    { echo "check-package: $tool is missing; scripts/install-deps.sh installs it" >&2; exit 2; }
done

deb=$(packaging/linux/make-deb.sh "$build" | tail -n 1)
echo "check-package: $deb"
work=$(mktemp -d /tmp/orvel-check-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"
root=$work/root
problems=0
problem() { echo "check-package: $*" >&2; problems=$((problems + 1)); }

echo "== lintian"
# Root is fine here: lintian only reads the package (it says it is not recommended).
lintian --display-info --fail-on none "$deb" 2>"$work/lintian.err" >"$work/lintian.out" ||
  problem "lintian could not check the package: $(cat "$work/lintian.err")"
cat "$work/lintian.out"
grep -v 'running with root privileges is not recommended' "$work/lintian.err" >&2 || true
if grep -qE '^(E|W): ' "$work/lintian.out"; then problem "lintian reports errors or warnings"; fi
if grep -qE '^.: [^ ]+: hardening-' "$work/lintian.out"; then problem "lintian reports missing hardening"; fi

echo "== appstreamcli validate"
metainfo=("$root"/usr/share/metainfo/*.metainfo.xml)
[ -e "${metainfo[0]}" ] || problem "no AppStream metainfo file in /usr/share/metainfo"
for f in "${metainfo[@]}"; do
  [ -e "$f" ] || continue
  echo "${f#"$root"}"
  appstreamcli validate --no-net "$f" || problem "appstreamcli validate: ${f#"$root"}"
done

echo "== desktop-file-validate"
entries=("$root"/usr/share/applications/*.desktop)
[ -e "${entries[0]}" ] || problem "no desktop entry in /usr/share/applications"
for f in "${entries[@]}"; do
  [ -e "$f" ] || continue
  if ! said=$(desktop-file-validate "$f" 2>&1) || [ -n "$said" ]; then
    problem "desktop-file-validate: ${f#"$root"}: $said"
  fi
  icon=$(sed -n 's/^Icon=//p' "$f")
  [ -n "$icon" ] || problem "${f#"$root"} names no icon"
  [ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] ||
    problem "${f#"$root"}: its icon $icon is not in /usr/share/icons/hicolor/scalable/apps"
  echo "${f#"$root"}: valid, icon $icon"
done

echo "== files"
for f in usr/share/doc/orvel/copyright usr/share/doc/orvel/changelog.gz \
         usr/share/man/man1/orvel_tx.1.gz usr/share/man/man1/orvel_rx.1.gz; do
  [ -f "$root/$f" ] || problem "/$f is missing"
done
for f in "$root"/usr/share/doc/orvel/changelog.gz "$root"/usr/share/man/man1/*.gz; do
  [ -f "$f" ] || continue
  gzip -t "$f" || problem "${f#"$root"} is not gzip"
  file "$f" | grep -qE 'max compression' || problem "${f#"$root"} is not compressed with gzip -9: $(file -b "$f")"
done

echo "== cmake --install"
cmake --install "$build" --prefix "$work/plain" >/dev/null
[ -x "$work/plain/bin/orvel_tx" ] || problem "cmake --install put no bin/orvel_tx"
for f in copyright changelog.gz; do
  [ ! -e "$work/plain/share/doc/orvel/$f" ] || problem "cmake --install puts the .deb's $f into share/doc/orvel"
done

if [ "$problems" -ne 0 ]; then
  echo "check-package: $problems problems" >&2
  exit 1
fi
echo "check-package: the package passes lintian, appstreamcli validate and desktop-file-validate"
