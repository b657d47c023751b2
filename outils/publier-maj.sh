#!/usr/bin/env bash
# publier-maj.sh <programme> <version> <clé secrète minisign> <dossier> <adresse de base>
#
# Makes a release of the program for the update feed, in <dossier>:
#   kaldo-desktop-<version>          the package: the built program itself
#   kaldo-desktop-<version>.minisig  its minisign signature
#   latest.json                      the feed, to publish at /downloads/latest.json
# <adresse de base> is the https folder where the package will be published
# (the package's address is <adresse de base>/kaldo-desktop-<version>).
#
# The signature's trusted comment carries "version:<version>": the programs
# that update check it against the feed's version, so the feed cannot pass an
# older package off as a newer one. A key protected by a password asks for it.
# Optional: KALDO_NOTES, the release notes written into the feed.
set -euo pipefail

if [ $# -ne 5 ]; then
  echo "usage : $0 <programme> <version> <clé secrète> <dossier> <adresse de base>" >&2
  exit 2
fi
programme=$1 version=$2 cle=$3 dossier=$4 base=${5%/}

semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
[[ $version =~ $semver ]] || { echo "version invalide : $version" >&2; exit 2; }
[[ $base =~ ^https://[^[:space:]]+$ ]] || { echo "adresse de base non https : $base" >&2; exit 2; }
[ -f "$programme" ] && [ -x "$programme" ] || { echo "programme introuvable ou non exécutable : $programme" >&2; exit 2; }
[ -f "$cle" ] || { echo "clé secrète introuvable : $cle" >&2; exit 2; }

nom="kaldo-desktop-$version"
mkdir -p "$dossier"
install -m 0755 "$programme" "$dossier/$nom"
rm -f "$dossier/$nom.minisig"
minisign -S -s "$cle" -m "$dossier/$nom" -x "$dossier/$nom.minisig" \
  -t "$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$nom" "$version")" >/dev/null

jq -n --arg version "$version" --arg notes "${KALDO_NOTES:-}" \
  --arg date "$(date -u +%Y-%m-%dT%H:%M:%SZ)" --arg url "$base/$nom" \
  --arg signature "$(base64 -w0 "$dossier/$nom.minisig")" \
  '{version: $version, notes: $notes, pub_date: $date,
    platforms: {"linux-x86_64": {url: $url, signature: $signature}}}' >"$dossier/latest.json.tmp"
mv "$dossier/latest.json.tmp" "$dossier/latest.json"
echo "$dossier/latest.json"
