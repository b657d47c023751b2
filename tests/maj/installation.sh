#!/usr/bin/env bash
# installation.sh <essai-installation> <sources> <fsync-lent.so>: a copy of a
# program that updates itself, in a private folder, against releases made by
# the release tool on a loopback HTTPS server:
#   1. a restart request tries the package in its check mode, writes it
#      beside the program and starts it, without the hidden-start argument,
#      holding no descriptor but 0-2 and its sign's and told the program's
#      path, and ends once the new one gave its sign (having taken that
#      path); nothing stays beside the program;
#   2. a quit replaces it and starts nothing;
#   3. SIGTERM ends it through the exit, on a disk where every flush takes
#      3 s: sleep allowed again, the files handed to the writer landed side
#      by side while the update installs, nothing started, exit code 0, well
#      before the forced end (10 s); the same when a log-out's SIGHUP comes
#      with it or a second later, or SIGTERM comes twice; on a disk whose
#      flushes take 20 s, the install is given up within its bound, exit
#      code 0, the program as it was and no temporary file left anywhere;
#   4. a package that does not run (no program) is refused at download:
#      nothing ready, nothing beside the program;
#   5. a new program that dies before its sign, or stays silent: stopped,
#      the program untouched and nothing beside it, nothing installed at
#      exit;
#   6. in a read-only folder both installs fail and the program stays as it
#      was.
# Needs root (a read-only bind mount).
set -euo pipefail
essai=$1 sources=$2 lent=$3
[ "$(id -u)" -eq 0 ] || { echo "root requis"; exit 77; }

d=$(mktemp -d /tmp/kaldo-installation-XXXXXX)
serveur= programme=
fin() {
  if [ -n "$programme" ]; then kill -KILL "$programme" 2>/dev/null || true; fi
  if [ -n "$serveur" ]; then kill "$serveur" 2>/dev/null || true; wait "$serveur" 2>/dev/null || true; fi
  rm -rf "$d"
}
trap fin EXIT
cd "$d"
# The refusals an update keeps go to the run's own data folder.
export XDG_DATA_HOME="$d/donnees" XDG_CONFIG_HOME="$d/config"

bash "$sources/tests/e2e/certificats.sh" "$d/tls" "IP:127.0.0.1"
minisign -G -W -p cle.pub -s cle.key >/dev/null
base64 -w0 cle.pub > cle.pub.b64
mkdir www
node "$sources/tests/maj/serveur_fichiers.js" "$d/www" tls/serveur.key tls/serveur.pem > port.txt &
serveur=$!
for _ in $(seq 100); do grep -q '^PORT ' port.txt && break; sleep 0.1; done
port=$(sed -n 's/^PORT //p' port.txt)
[ -n "$port" ] || { echo "le serveur de test n'a pas démarré"; exit 1; }

# The new program notes how it was started and what it holds open.
export KALDO_ESSAI_JOURNAL="$d/journal"
# (Through `sh -c`: a shell reading a script file holds that file open.)
# Started for real, it takes the program's place as KALDO does, then gives
# its sign once it has noted all that.
cat > nouveau <<'FIN'
#!/bin/sh
[ "$*" = --verifier ] && { echo 0.6.0; exit 0; }
exec /bin/sh -c 'exec >> "$KALDO_ESSAI_JOURNAL"; echo "nouveau $*"
  for f in /proc/$$/fd/*; do [ -e "$f" ] && echo "fd ${f##*/}"; done
  echo "signe $KALDO_SIGNE_RELANCE"; echo "place $KALDO_PLACE_RELANCE"
  mv -f "$KALDO_PLACE_RELANCE.nouveau" "$KALDO_PLACE_RELANCE"; printf 1 >&3' nouveau "$@"
FIN
chmod 0755 nouveau
bash "$sources/outils/publier-maj.sh" nouveau 0.6.0 cle.key www/downloads "https://127.0.0.1:$port/downloads" >/dev/null
flux="https://127.0.0.1:$port/downloads/latest.json"
# A signed package that is no program.
printf 'pas un programme\n' > illisible
chmod 0755 illisible
bash "$sources/outils/publier-maj.sh" illisible 0.6.0 cle.key www/illisible "https://127.0.0.1:$port/illisible" >/dev/null
# Programs that pass their check but do not run: one dies at once, one
# never gives its sign.
for quoi in meurt muet; do
  case $quoi in meurt) fin='exit 1' ;; muet) fin='exec sleep 600' ;; esac
  cat > $quoi <<FIN
#!/bin/sh
[ "\$*" = --verifier ] && { echo 0.6.0; exit 0; }
echo "$quoi \$\$" >> "\$KALDO_ESSAI_JOURNAL"
$fin
FIN
  chmod 0755 $quoi
  bash "$sources/outils/publier-maj.sh" $quoi 0.6.0 cle.key www/$quoi "https://127.0.0.1:$port/$quoi" >/dev/null
done
echoue() { echo "ÉCHEC : $*"; exit 1; }
remplace() {
  cmp -s "$1" "$2" || echoue "$1 n'a pas été remplacé"
  [ -x "$1" ] || echoue "$1 remplacé n'est pas exécutable"
  ! ls -A "$(dirname "$1")" | grep -qE '\.tmp$|\.nouveau$|^\.kaldo-essai' ||
    echoue "fichier resté à côté de $1 : $(ls -A "$(dirname "$1")")"
}
rien_lance() {
  sleep 0.5
  [ ! -e journal ] || echoue "$1 : un programme a démarré : $(cat journal)"
}

# 1. Restart request.
mkdir relance
install -m 0755 "$essai" relance/kaldo
set +e
relance/kaldo relance "$flux" tls/ca.pem cle.pub.b64 --au-demarrage --profil x 2> erreurs-1
rc=$?
set -e
[ $rc -eq 0 ] || { cat erreurs-1; echoue "code de sortie $rc au lieu de 0"; }
grep -qx "Mise à jour 0.6.0 téléchargée, installée à la fermeture" erreurs-1 || echoue "ligne d'annonce absente"
for _ in $(seq 100); do grep -q '^fd ' journal 2>/dev/null && break; sleep 0.1; done
[ "$(sed -n 1p journal 2>/dev/null)" = "nouveau $flux tls/ca.pem cle.pub.b64 --profil x" ] ||
  echoue "le nouveau programme n'a pas démarré avec les arguments attendus : $(cat journal 2>/dev/null)"
[ "$(grep '^fd ' journal | sort | tr '\n' ' ')" = "fd 0 fd 1 fd 2 fd 3 " ] ||
  echoue "le nouveau programme a hérité de descripteurs : $(grep '^fd ' journal | tr '\n' ' ')"
grep -qx "signe 3" journal || echoue "le nouveau programme n'a pas reçu son signe : $(cat journal)"
grep -qx "place $d/relance/kaldo" journal || echoue "le nouveau programme n'a pas reçu sa place : $(cat journal)"
remplace relance/kaldo nouveau
echo "redémarrage : essayé, posé à côté, relancé sans --au-demarrage ni descripteur hérité, mis en place, fini après le signe : ok"

# 2. Quit.
rm -f journal
mkdir sortie
install -m 0755 "$essai" sortie/kaldo
set +e
sortie/kaldo sortie "$flux" tls/ca.pem cle.pub.b64 --au-demarrage 2> erreurs-2
rc=$?
set -e
[ $rc -eq 0 ] || { cat erreurs-2; echoue "sortie : code $rc au lieu de 0"; }
remplace sortie/kaldo nouveau
rien_lance "sortie"
echo "sortie : installé, rien de relancé : ok"

# 3. SIGTERM, alone or as a log-out sends it, on a disk where every fsync
#    takes 3 s. (A sanitized build wants its runtime first among the
#    preloaded libraries.)
asan=$(ldd "$essai" | awk '/libasan/ { print $3 }')
# signal_envoye <n> <what> <send> <fsync ms>: starts the program, sends the
# signal once it is ready, waits for its end (at most 15 s); leaves its exit
# code in $rc and its duration in $duree (ms).
signal_envoye() {
  local n=$1 quoi=$2 envoyer=$3 lenteur=$4
  rm -f journal
  mkdir signal-$n attente-$n
  install -m 0755 "$essai" signal-$n/kaldo
  LD_PRELOAD="${asan:+$asan:}$lent" KALDO_FSYNC_LENT_MS=$lenteur KALDO_ESSAI_ATTENTE="$d/attente-$n" \
    signal-$n/kaldo signal "$flux" tls/ca.pem cle.pub.b64 --au-demarrage > sortie-3-$n 2> erreurs-3-$n &
  programme=$!
  for _ in $(seq 300); do grep -qx pret sortie-3-$n && break; sleep 0.1; done
  grep -qx pret sortie-3-$n || { cat erreurs-3-$n; echoue "$quoi : le programme n'est pas prêt"; }
  [ ! -e attente-$n/attente-3.json ] || echoue "$quoi : les fichiers confiés sont déjà écrits, le disque n'est pas lent"
  local debut
  debut=$(date +%s%N)
  $envoyer "$programme"
  for _ in $(seq 150); do kill -0 "$programme" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$programme" 2>/dev/null && echoue "$quoi : le programme tourne encore 15 s après le signal"
  duree=$(( ($(date +%s%N) - debut) / 1000000 ))
  set +e
  wait "$programme"
  rc=$?
  set -e
  programme=
  # (Signals pending together are delivered lowest number first: SIGHUP may
  # be the one that asks.)
  grep -qxE "KALDO : sortie demandée par SIG(TERM|HUP)" erreurs-3-$n || { cat erreurs-3-$n; echoue "$quoi : pas de sortie demandée"; }
  [ "$(grep -c "^KALDO : sortie" erreurs-3-$n)" = 1 ] || { cat erreurs-3-$n; echoue "$quoi : plus d'une ligne de sortie"; }
  grep -qx "Veille : veille du système de nouveau permise" erreurs-3-$n || { cat erreurs-3-$n; echoue "$quoi : veille non rendue"; }
  ! ls signal-$n attente-$n | grep -q '\.tmp$' ||
    echoue "$quoi : fichier temporaire resté : $(ls signal-$n attente-$n | tr '\n' ' ')"
}
sortie_par_signal() {
  local n=$1 quoi=$2 envoyer=$3
  signal_envoye "$n" "$quoi" "$envoyer" 3000
  [ $rc -eq 0 ] || { cat erreurs-3-$n; echoue "$quoi : code $rc au lieu de 0"; }
  [ $duree -lt 9000 ] || { cat erreurs-3-$n; echoue "$quoi : sortie en $duree ms, trop près de la fin forcée"; }
  for i in 1 2 3; do
    [ "$(cat attente-$n/attente-$i.json 2>/dev/null)" = "contenu confié juste avant la fin" ] ||
      echoue "$quoi : le fichier confié attente-$i.json est perdu"
  done
  remplace signal-$n/kaldo nouveau
  rien_lance "$quoi"
  echo "$quoi : veille rendue, fichiers en attente écrits, installé sans relance, code 0 en $duree ms : ok"
}
terme() { kill -TERM "$1"; }
terme_et_raccroche() { kill -TERM "$1"; kill -HUP "$1"; }
raccroche_apres() { kill -TERM "$1"; sleep 1; kill -HUP "$1"; }
terme_deux_fois() { kill -TERM "$1"; kill -TERM "$1"; }
sortie_par_signal 1 "SIGTERM" terme
sortie_par_signal 2 "SIGTERM et SIGHUP aussitôt" terme_et_raccroche
sortie_par_signal 3 "SIGHUP une seconde après SIGTERM" raccroche_apres
sortie_par_signal 4 "SIGTERM deux fois" terme_deux_fois
# A disk that no longer answers in time: the install is given up at its
# bound, the exit ends by itself before the forced end.
signal_envoye 5 "disque sans réponse" terme 20000
[ $rc -eq 0 ] || { cat erreurs-3-5; echoue "disque sans réponse : code $rc au lieu de 0"; }
grep -qx "Mise à jour : installation impossible (inachevée après 8 s)" erreurs-3-5 ||
  { cat erreurs-3-5; echoue "disque sans réponse : l'installation n'a pas été abandonnée"; }
cmp -s signal-5/kaldo "$essai" || echoue "disque sans réponse : le programme a changé"
rien_lance "disque sans réponse"
echo "disque sans réponse : installation abandonnée, programme intact, aucun fichier temporaire, code 0 en $duree ms : ok"

# 4. A signed package that is no program: refused at download.
mkdir illisible-prog
install -m 0755 "$essai" illisible-prog/kaldo
set +e
illisible-prog/kaldo relance "https://127.0.0.1:$port/illisible/latest.json" tls/ca.pem cle.pub.b64 2> erreurs-4
rc=$?
set -e
[ $rc -eq 4 ] || { cat erreurs-4; echoue "illisible : code $rc au lieu de 4"; }
grep -qx "Mise à jour : paquet 0.6.0 refusé à l'essai (lancement impossible (Exec format error))" erreurs-4 ||
  { cat erreurs-4; echoue "illisible : pas de refus à l'essai"; }
[ "$(ls -A illisible-prog)" = "kaldo" ] || echoue "illisible : fichiers à côté du programme : $(ls -A illisible-prog | tr '\n' ' ')"
cmp -s illisible-prog/kaldo "$essai" || echoue "illisible : le programme a changé"
echo "paquet qui n'est pas un programme : refusé au téléchargement : ok"

# 5. A new program that dies before its sign, or never gives it: stopped,
#    the previous file back; the exit that follows installs nothing.
for quoi in meurt muet; do
  rm -f journal
  mkdir sans-signe-$quoi
  install -m 0755 "$essai" sans-signe-$quoi/kaldo
  # (The silent one is given a short wait; the other ends by itself.)
  attente=60000; [ $quoi = muet ] && attente=2000
  set +e
  KALDO_ESSAI_ATTENTE_SIGNE_MS=$attente sans-signe-$quoi/kaldo relance "https://127.0.0.1:$port/$quoi/latest.json" \
    tls/ca.pem cle.pub.b64 2> erreurs-5-$quoi
  rc=$?
  set -e
  [ $rc -eq 3 ] || { cat erreurs-5-$quoi; echoue "$quoi : code $rc au lieu de 3"; }
  case $quoi in
    meurt) attendue="Mise à jour : installation impossible (nouveau programme arrêté avant d'être prêt (code 1))" ;;
    muet) attendue="Mise à jour : installation impossible (nouveau programme sans signe de vie après 2 s, arrêté)" ;;
  esac
  [ "$(grep -c '^Mise à jour : installation impossible' erreurs-5-$quoi)" = 1 ] && grep -qx "$attendue" erreurs-5-$quoi ||
    { cat erreurs-5-$quoi; echoue "$quoi : ligne attendue : $attendue"; }
  pid=$(sed -n "s/^$quoi //p" journal 2>/dev/null)
  [ -n "$pid" ] || echoue "$quoi : le nouveau programme n'a pas démarré"
  ! kill -0 "$pid" 2>/dev/null || echoue "$quoi : le nouveau programme tourne encore"
  cmp -s sans-signe-$quoi/kaldo "$essai" || echoue "$quoi : le programme a changé"
  [ "$(ls -A sans-signe-$quoi)" = "kaldo" ] || echoue "$quoi : fichiers à côté du programme : $(ls -A sans-signe-$quoi | tr '\n' ' ')"
  echo "nouveau programme qui $( [ $quoi = meurt ] && echo meurt || echo se tait ) avant son signe : arrêté, programme intact, rien installé à la sortie : ok"
done

# 6. Read-only folder: two failed installs (request, then exit), the
#    program untouched, nothing started.
rm -f journal
mkdir lecture-seule
install -m 0755 "$essai" lecture-seule/kaldo
set +e
unshare -m sh -c 'mount --bind lecture-seule lecture-seule && mount -o remount,bind,ro lecture-seule &&
  exec lecture-seule/kaldo "$@"' sh relance "$flux" tls/ca.pem cle.pub.b64 2> erreurs-6
rc=$?
set -e
[ $rc -eq 3 ] || { cat erreurs-6; echoue "code de sortie $rc au lieu de 3"; }
n=$(grep -cx "Mise à jour : installation impossible (Read-only file system)" erreurs-6 || true)
[ "$n" = 2 ] || { cat erreurs-6; echoue "$n lignes d'échec d'installation au lieu de 2"; }
cmp -s lecture-seule/kaldo "$essai" || echoue "le programme d'un dossier en lecture seule a changé"
rien_lance "lecture seule"
echo "dossier en lecture seule : ok"
