#!/usr/bin/env bash
# Installs, with apt-get, every Debian package that building, running and
# testing the program need. Non-interactive and idempotent: packages already
# present are skipped, and nothing is done when all are there.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libnotify-dev libsecret-1-dev libx11-dev
  libcurl4-openssl-dev nlohmann-json3-dev libasio-dev libcpp-httplib-dev libssl-dev libbrotli-dev
  libpng-dev libfmt-dev libgtest-dev libgmock-dev libre2-dev
  # run: the desktop services the program talks to
  dbus dbus-bin dbus-daemon gnome-keyring libglib2.0-bin
  # tests: a private X display, input events, window manager, inspection tools
  xvfb xauth xdotool x11-utils openbox imagemagick libsecret-tools desktop-file-utils libnotify-bin
  procps psmisc curl iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "bootstrap: installing ${missing[*]}" >&2
sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
