// The media bench's table: per run, the upload (duration, rate, share of the
// line's rate, the bytes the gateway got) and the link meanwhile (its
// connections, the longest wait for a pong and between two reports while
// the upload ran).
//   node tableau.js <runs folder> <run>...   (runs named client-line)
const fs = require('fs');

const [tmp, ...noms] = process.argv.slice(2);
const lire = (f) => { try { return fs.readFileSync(f, 'utf8'); } catch { return ''; } };
const lignes = [];
for (const nom of noms) {
  const d = `${tmp}/${nom}`;
  let t = {};
  try { t = JSON.parse(lire(`${d}/televersement.json`).trim().split('\n').pop()); } catch { t = {}; }
  const b = lire(`${d}/serveur.log`).split('\n').find((l) => l.startsWith('BILAN '));
  const s = b ? JSON.parse(b.slice(6)) : { medias: [], deconnexions: {} };
  const [sha, debit] = lire(`${d}/attendu`).trim().split(' ');
  const recus = s.medias.filter((m) => !m.echec && m.id === nom);
  const duree = Number(t.duree_s);
  const octets = Number(t.octets);
  const kbit = octets * 8 / 1000 / duree;
  const part = Number(debit) > 0 ? `${(100 * kbit * 1000 / Number(debit)).toFixed(1)} %` : '-';
  const intact = recus.length === 1 && recus[0].sha256 === sha && recus[0].octets === octets;
  const deco = Object.entries(s.deconnexions || {}).filter(([k]) => k !== 'client namespace disconnect'
    && k !== 'transport close');
  lignes.push([nom, String(octets), duree.toFixed(1), kbit.toFixed(0), part,
    intact ? 'oui' : `NON (${recus.length} reçu(s))`, String(s.connexions ?? '?'),
    deco.map(([k, v]) => `${v}× ${k}`).join(' ; ') || '-',
    `${(s.pong_max_pendant_s ?? 0).toFixed(1)} s`, `${(s.ecart_rapports_max_pendant_s ?? 0).toFixed(1)} s`,
    String(s.rapports_pendant ?? '?'), (t.lignes || []).join(' | ') || (t.statut ? `HTTP ${t.statut}` : '-')]);
}
const titres = ['run', 'octets', 'durée s', 'kbit/s', 'du débit', 'intact', 'connexions', 'pertes',
  'pong max', 'écart max', 'rapports', 'fin'];
const largeurs = titres.map((x, i) => Math.max(x.length, ...lignes.map((l) => l[i].length)));
const ecrire = (l) => console.log(`| ${l.map((c, i) => c.padEnd(largeurs[i])).join(' | ')} |`);
ecrire(titres);
console.log(`|${largeurs.map((n) => '-'.repeat(n + 2)).join('|')}|`);
for (const l of lignes) ecrire(l);
console.log('\npong max, écart max, rapports : pendant le téléversement (attente d\'un pong après le ping du '
  + 'serveur ; plus long écart entre deux rapports reçus, un toutes les 2 s ; rapports reçus).');
