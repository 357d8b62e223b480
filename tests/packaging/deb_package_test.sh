#!/bin/bash
# The Debian package as an operator meets it: built by cpack from the build
# tree, clean under lintian (no error, no warning), then installed with dpkg
# into a copy of this machine (an overlay of / in a mount namespace of its
# own, so the machine's /usr, /etc and dpkg database stay as they are) and
# checked there by deb_chroot_checks.sh: files, user, unit, the agent run as
# the unit runs it, remove and purge.
#
# usage: deb_package_test.sh BUILD_DIR
# Exit 77 (skipped) where dpkg cannot install: not root, or no mount
# namespace or overlay file system.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = --in-namespace ]; then
  # Inside the private mount namespace: nothing mounted here is seen outside,
  # and it all goes when the namespace's last process ends.
  work=$2 deb=$3
  root=$work/root
  mkdir -p "$work/upper" "$work/overlay-work" "$root"
  if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root" 2>"$work/mount.err"; then
    echo "SKIP: no overlay of / to install into: $(cat "$work/mount.err")"
    exit 77
  fi
  mount --rbind /dev "$root/dev"
  mount -t proc proc "$root/proc"
  # Empty: no /run/systemd/system, so the maintainer scripts leave systemd
  # alone, as in a chroot.
  mount -t tmpfs tmpfs "$root/run"
  mount -t tmpfs tmpfs "$root/tmp"
  mkdir -p "$root/root/deb-test"
  cp "$deb" "$root/root/deb-test/orvane-agent.deb"
  cp "$here/deb_chroot_checks.sh" "$root/root/deb-test/checks.sh"
  exec chroot "$root" /bin/bash /root/deb-test/checks.sh /root/deb-test/orvane-agent.deb
fi

build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/deb-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== cpack"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb=$(ls "$work"/pkg/*.deb)
echo "built $(basename "$deb")"

echo "== lintian"
if ! command -v lintian >/dev/null; then
  echo "FAIL: lintian is not installed (scripts/setup.sh installs it)"
  exit 1
fi
lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
# Everything lintian said, for the log; its own note on running as root aside.
grep -v 'running with root privileges' "$work/lintian.txt" || true
if grep -qE '^[EW]: ' "$work/lintian.txt"; then
  echo "FAIL: lintian reports errors or warnings"
  exit 1
fi
echo "lintian: no error, no warning"

echo "== install into a copy of this machine"
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: not root, dpkg cannot install"
  exit 77
fi
if ! unshare --mount --propagation private true 2>/dev/null; then
  echo "SKIP: no mount namespace to install in"
  exit 77
fi
unshare --mount --propagation private "$0" --in-namespace "$work" "$deb"
