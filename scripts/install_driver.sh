#!/usr/bin/env bash
# Development install of the Wexlo driver (the virtual devices) without the application:
# copies the driver bundle into the audio server's configuration folder as root, the same file
# steps the application runs through pkexec, then restarts the user's PipeWire.
#
#   scripts/install_driver.sh [--uninstall] [BUNDLE [INSTALL_FOLDER]]
#
# BUNDLE defaults to the PipeWire configuration fragment in the source tree, INSTALL_FOLDER to
# /etc/pipewire/pipewire.conf.d. Run it as the user whose PipeWire should load the devices.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

uninstall=0
if [ "${1:-}" = "--uninstall" ]; then uninstall=1; shift; fi
bundle=${1:-"$root/Sources/AudioHAL/PipeWire/jp.orvane7.wexlo.driver.conf"}
folder=${2:-/etc/pipewire/pipewire.conf.d}
name=$(basename "$bundle")
install_path="$folder/$name"
staging="$install_path.wexlo-new"

if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi

if [ "$uninstall" -eq 1 ]; then
  "${as_root[@]}" /usr/bin/rm -rf -- "$install_path"
else
  if [ ! -e "$bundle" ]; then
    echo "install_driver: no driver bundle at $bundle" >&2
    exit 1
  fi
  "${as_root[@]}" /usr/bin/mkdir -p -- "$folder"
  "${as_root[@]}" /usr/bin/rm -rf -- "$staging"
  "${as_root[@]}" /usr/bin/cp -R -- "$bundle" "$staging"
  "${as_root[@]}" /usr/bin/chown -R root:root -- "$staging"
  "${as_root[@]}" /usr/bin/chmod -R u+rwX,go+rX,go-w -- "$staging"
  "${as_root[@]}" /usr/bin/rm -rf -- "$install_path"
  "${as_root[@]}" /usr/bin/mv -- "$staging" "$install_path"
fi

# The server reads its configuration when it starts; it runs as the user, never as root.
if systemctl --user is-active --quiet pipewire.service 2>/dev/null; then
  # Only the units this system has: a desktop without pipewire-pulse still restarts the others.
  units=()
  for unit in pipewire.service wireplumber.service pipewire-pulse.service; do
    [ "$(systemctl --user show --property=LoadState --value "$unit" 2>/dev/null)" = loaded ] && units+=("$unit")
  done
  systemctl --user restart "${units[@]}"
  echo "install_driver: restarted PipeWire; \"Wexlo Mic\" / \"Wexlo Speaker\" will be available in a few seconds."
else
  echo "install_driver: PipeWire is not running as a user service; restart it to load the change."
fi
