#!/usr/bin/env bash
# installation.sh <essai-installation> <sources>: a copy of a program that
# updates itself, in a private folder, against a release made by the release
# tool on a loopback HTTPS server: it replaces itself and the new program
# starts with the same arguments; in a read-only folder both installs fail
# and the program stays as it was. Needs root (a read-only bind mount).
set -euo pipefail
essai=$1 sources=$2
[ "$(id -u)" -eq 0 ] || { echo "root requis"; exit 77; }

d=$(mktemp -d /tmp/kaldo-installation-XXXXXX)
serveur=
fin() {
  if [ -n "$serveur" ]; then kill "$serveur" 2>/dev/null || true; wait "$serveur" 2>/dev/null || true; fi
  rm -rf "$d"
}
trap fin EXIT
cd "$d"

bash "$sources/tests/e2e/certificats.sh" "$d/tls" "IP:127.0.0.1"
minisign -G -W -p cle.pub -s cle.key >/dev/null
base64 -w0 cle.pub > cle.pub.b64
mkdir www
node "$sources/tests/maj/serveur_fichiers.js" "$d/www" tls/serveur.key tls/serveur.pem > port.txt &
serveur=$!
for _ in $(seq 100); do grep -q '^PORT ' port.txt && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' port.txt)
[ -n "$port" ] || { echo "le serveur de test n'a pas démarré"; exit 1; }

# The new program notes how it was started.
printf '#!/bin/sh\necho "nouveau $*" >> "$4"\n' > nouveau
chmod 0755 nouveau
bash "$sources/outils/publier-maj.sh" nouveau 0.6.0 cle.key www/downloads "https://127.0.0.1:$port/downloads" >/dev/null
flux="https://127.0.0.1:$port/downloads/latest.json"
echoue() { echo "ÉCHEC : $*"; exit 1; }

# 1. Installed: the file is the package, with its run bit, and it started.
mkdir prog
install -m 0755 "$essai" prog/kaldo
set +e
prog/kaldo "$flux" tls/ca.pem cle.pub.b64 "$d/journal" 2> erreurs-1
rc=$?
set -e
[ $rc -eq 0 ] || { cat erreurs-1; echoue "code de sortie $rc au lieu de 0"; }
grep -qx "Mise à jour 0.6.0 téléchargée, installée à la fermeture" erreurs-1 || echoue "ligne d'annonce absente"
for _ in $(seq 100); do [ -s journal ] && break; sleep 0.1; done
[ "$(cat journal 2>/dev/null)" = "nouveau $flux tls/ca.pem cle.pub.b64 $d/journal" ] ||
  echoue "le nouveau programme n'a pas démarré avec les mêmes arguments : $(cat journal 2>/dev/null)"
cmp -s prog/kaldo nouveau || echoue "le programme n'a pas été remplacé"
[ -x prog/kaldo ] || echoue "le programme remplacé n'est pas exécutable"
[ ! -e prog/kaldo.tmp ] || echoue "fichier temporaire resté"
echo "remplacé et relancé : ok"

# 2. Read-only folder: two failed installs (request, then exit), the
#    program untouched, nothing started.
rm -f journal
mkdir lecture-seule
install -m 0755 "$essai" lecture-seule/kaldo
set +e
unshare -m sh -c 'mount --bind lecture-seule lecture-seule && mount -o remount,bind,ro lecture-seule &&
  exec lecture-seule/kaldo "$@"' sh "$flux" tls/ca.pem cle.pub.b64 "$d/journal" 2> erreurs-2
rc=$?
set -e
[ $rc -eq 3 ] || { cat erreurs-2; echoue "code de sortie $rc au lieu de 3"; }
n=$(grep -cx "Mise à jour : installation impossible (Read-only file system)" erreurs-2 || true)
[ "$n" = 2 ] || { cat erreurs-2; echoue "$n lignes d'échec d'installation au lieu de 2"; }
cmp -s lecture-seule/kaldo "$essai" || echoue "le programme d'un dossier en lecture seule a changé"
sleep 0.5
[ ! -e journal ] || echoue "un programme a démarré malgré l'échec"
echo "dossier en lecture seule : ok"
