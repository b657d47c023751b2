#!/usr/bin/env bash
# Inside the run's namespaces (see lancer.sh): network, files, display, bus.
set -euo pipefail
ici=$(cd "$(dirname "$0")" && pwd)
scenario=$1 programme=$2 dossier=$3

ip link set lo up
# Without a second loopback address getaddrinfo(AI_ADDRCONFIG), hence GLib and
# WebKit, answers "no such name" without reading /etc/hosts.
ip addr add 127.0.0.2/8 dev lo
mount --bind "$dossier/hosts" /etc/hosts
mount --bind "$dossier/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
# A private /tmp, keeping visible what this run needs when it lives under /tmp
# (a checkout or a build there): the old /tmp stays reachable through a bind
# mount made first, and each needed folder is bound back at its own path.
racine_sources=$(cd "$ici/../.." && pwd)
hote_tmp=/run/kaldo-e2e-tmp-hote
mkdir -p "$hote_tmp"
mount --bind /tmp "$hote_tmp"
mount -t tmpfs -o mode=1777 tmpfs /tmp
for garde in "$racine_sources" "$(dirname "$programme")" "$dossier"; do
  case "$garde" in
    /tmp/*)
      mkdir -p "$garde"
      mount --bind "$hote_tmp/${garde#/tmp/}" "$garde"
      ;;
  esac
done
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
# Xvfb compiles its keymap into /var/lib/xkb under a name made of its display
# number; every run here is display 0, so runs side by side overwrite each
# other's keymap and one of them dies with "Failed to compile keymap".
[ -d /var/lib/xkb ] && mount -t tmpfs tmpfs /var/lib/xkb

export HOME="$dossier/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_RUNTIME_DIR="$dossier/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$HOME/Téléchargements"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
echo 'XDG_DOWNLOAD_DIR="$HOME/Téléchargements"' > "$XDG_CONFIG_HOME/user-dirs.dirs"
unset SESSION_MANAGER DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LANG=C.UTF-8

# Xvfb chooses a free display and writes its number on fd 3 once it accepts
# clients; nothing connects before that. -noreset: by default the server
# resets when its last set-up client leaves, and a reset closes every
# connection still in its setup. The harness's short clients (xwininfo,
# import) come and go while the program starts; on a loaded machine the
# program's connection can sit between connect() and its setup just as one
# of them leaves, and GTK then finds no display.
fifo="$dossier/affichage"
mkfifo "$fifo"
Xvfb -displayfd 3 -noreset -screen 0 1600x1000x24 -nolisten tcp 3>"$fifo" 2>"$dossier/xvfb.log" &
numero=$(timeout 30 head -n1 "$fifo") || numero=
case "$numero" in
  ''|*[!0-9]*) echo "e2e : Xvfb n'a pas démarré"; cat "$dossier/xvfb.log"; exit 1 ;;
esac
export DISPLAY=":$numero"

exec timeout -k 5 "${KALDO_E2E_DUREE:-90}" dbus-run-session -- \
  node "$ici/pilote.mjs" "$scenario" "$programme" "$dossier"
