#!/usr/bin/env bash
# Builds the Debian package, installs it with apt into a fresh Debian 12 root (an overlay over the
# pristine root scripts/bootstrap made), runs both programs there, then removes and purges it.
#   package_test.sh BUILD_DIR
set -euo pipefail

build=$(realpath "$1")
source_root=$(cd "$(dirname "$0")/../.." && pwd)
pristine=${WEXLO_BOOKWORM_ROOT:-/var/cache/wexlo/bookworm-root}
apt_cache=${WEXLO_PACKAGE_APT_CACHE:-/var/cache/wexlo/apt}
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $* ($(date +%T))"; }

[ "$(id -u)" -eq 0 ] || fail "the package test needs root (chroot, mounts)"
[ -e "$pristine/.wexlo-complete" ] || fail "no Debian 12 root at $pristine: run scripts/bootstrap --package"

work=$(mktemp -d /tmp/wexlo-package-test.XXXXXX)
chroot_dir="$work/root"
mounts=()
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/upper" "$work/overlay-work" "$chroot_dir" "$apt_cache/archives/partial" "$apt_cache/lists/partial"
mount -t overlay overlay -o "lowerdir=$pristine,upperdir=$work/upper,workdir=$work/overlay-work" "$chroot_dir"
mounts+=("$chroot_dir")
# Downloaded packages and lists outlive the throw-away root, so a warm run fetches nothing.
for d in archives lists; do
  target="$chroot_dir/var/$([ $d = archives ] && echo cache/apt/archives || echo lib/apt/lists)"
  mount --bind "$apt_cache/$d" "$target"
  mounts+=("$target")
done
mount -t proc proc "$chroot_dir/proc"
mounts+=("$chroot_dir/proc")
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
# The root is thrown away afterwards: no need for dpkg to sync every file it unpacks.
echo force-unsafe-io >"$chroot_dir/etc/dpkg/dpkg.cfg.d/wexlo-test-unsafe-io"
in_root() { chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }

step "building the package"
openssl genpkey -algorithm ed25519 -out "$work/release-key.pem" 2>/dev/null
"$source_root/scripts/package" --signing-key "$work/release-key.pem" --build-dir "$build" --output "$work/out"
deb=$(ls "$work"/out/wexlo_*.deb)
name=$(basename "$deb")
echo "package size: $(stat -c %s "$deb") bytes"

step "apt-get install ./$name"
cp "$deb" "$chroot_dir/tmp/"
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends "./tmp/$name" >"$work/install.log" 2>&1 ||
  { tail -n 30 "$work/install.log" >&2; fail "apt-get install ./$name failed"; }

step "the installed programs"
version=$(in_root wexlo-bar --version)
[ "$version" = "wexlo-bar $(dpkg-deb -f "$deb" Version | sed 's/-\(.*\)/ (build \1)/')" ] || fail "wexlo-bar --version said '$version'"
cp "$source_root/Tests/fixtures/audio/demo_noisy.wav" "$chroot_dir/tmp/noisy.wav"
in_root wexlo-denoise --engine dfn3 /tmp/noisy.wav /tmp/clean.wav | tee "$work/denoise.txt"
frames=$(soxi -s "$source_root/Tests/fixtures/audio/demo_noisy.wav")
grep -q "samples written:     $frames " "$work/denoise.txt" || fail "wexlo-denoise did not write $frames samples"
[ "$(soxi -s "$chroot_dir/tmp/clean.wav")" = "$frames" ] || fail "the denoised file has another length"

step "the installed files"
# The signature covers the stripped program exactly as installed.
openssl pkey -in "$work/release-key.pem" -pubout -out "$work/release-pub.pem"
base64 -d "$chroot_dir/usr/share/wexlo/wexlo-bar.sig" >"$work/wexlo-bar.sig.bin"
openssl pkeyutl -verify -pubin -inkey "$work/release-pub.pem" -rawin -in "$chroot_dir/usr/bin/wexlo-bar" \
  -sigfile "$work/wexlo-bar.sig.bin" >/dev/null || fail "wexlo-bar.sig does not verify the installed wexlo-bar"
desktop-file-validate "$chroot_dir/usr/share/applications/jp.orvane7.wexlo.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic "$chroot_dir/usr/share/metainfo/jp.orvane7.wexlo.metainfo.xml" ||
  fail "appstreamcli validate"
for page in wexlo-bar wexlo-denoise; do
  MANWIDTH=80 man -l "$chroot_dir/usr/share/man/man1/$page.1.gz" 2>&1 | col -b | grep -q "^NAME" || fail "man -l $page"
done
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$chroot_dir/usr/share/doc/wexlo/copyright" || fail "the copyright file is not machine-readable"

step "apt-get remove, then purge"
in_root dpkg-query -L wexlo >"$work/files.txt"
# What "Install Driver" leaves in the system's configuration.
mkdir -p "$chroot_dir/etc/pipewire/pipewire.conf.d"
cp "$chroot_dir/usr/share/wexlo/jp.orvane7.wexlo.driver.conf" "$chroot_dir/etc/pipewire/pipewire.conf.d/"
mkdir -p "$chroot_dir/root/.config/jp.orvane7.wexlo" && echo '{}' >"$chroot_dir/root/.config/jp.orvane7.wexlo/settings.json"
in_root apt-get remove -y -qq wexlo >"$work/remove.log" 2>&1 || { cat "$work/remove.log" >&2; fail "apt-get remove"; }
left=0
while read -r f; do
  if [ -e "$chroot_dir$f" ] && [ ! -d "$chroot_dir$f" ]; then echo "left behind: $f" >&2; left=1; fi
done <"$work/files.txt"
[ $left = 0 ] || fail "apt-get remove left files of the package behind"
[ -e "$chroot_dir/etc/pipewire/pipewire.conf.d/jp.orvane7.wexlo.driver.conf" ] ||
  fail "apt-get remove took the driver fragment (only purge does)"
in_root apt-get purge -y -qq wexlo >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge"; }
[ ! -e "$chroot_dir/etc/pipewire/pipewire.conf.d/jp.orvane7.wexlo.driver.conf" ] ||
  fail "apt-get purge left the driver fragment"
[ -e "$chroot_dir/root/.config/jp.orvane7.wexlo/settings.json" ] || fail "purge touched the user's settings"
step "ok"
