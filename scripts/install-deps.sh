#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run Quarvel.
# Calls apt-get only for packages that are missing, through sudo when not root.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    qt6-base-dev qt6-tools-dev qt6-tools-dev-tools libqt6opengl6-dev libgl-dev
    desktop-file-utils xvfb xauth x11-apps imagemagick
    man-db dpkg-dev debhelper lintian python3 bash-completion zsh fish
    dex python3-gi gir1.2-glib-2.0 libglib2.0-dev libglib2.0-bin systemd xdg-utils
    # The session managers the session tests run for real.
    xfce4-session lxsession lxqt-session openbox gnome-session-bin dbus-x11
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$package")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
