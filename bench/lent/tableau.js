// The slow-link bench's summary: what each run's client, server and proxy
// said, then ours and node's side by side per line, and what each line of
// ours is expected to show.
//   node tableau.js <runs folder> <run>...   (runs named client-transport-line)
const fs = require('fs');

const [tmp, ...noms] = process.argv.slice(2);
const lire = (f) => { try { return fs.readFileSync(f, 'utf8'); } catch { return ''; } };
const somme = (o) => Object.values(o || {}).reduce((a, b) => a + b, 0);
const raisons = (o) => Object.entries(o || {}).map(([k, v]) => `${v}× ${k}`).join(' ; ') || '-';

const resultats = {};
for (const nom of noms) {
  const d = `${tmp}/${nom}`;
  let c = {};
  try { c = JSON.parse(lire(`${d}/client.json`).trim().split('\n').pop()); } catch { c = { rate: true }; }
  const ligne = lire(`${d}/serveur.log`).split('\n').find((l) => l.startsWith('BILAN '));
  const s = ligne ? JSON.parse(ligne.slice(6)) : { deconnexions: {}, rate: true };
  // The client's own goodbye at the end is no connection given up.
  const serveurAbandons = Object.fromEntries(Object.entries(s.deconnexions || {})
    .filter(([k]) => k !== 'client namespace disconnect'));
  const tcp = lire(`${d}/proxy.log`).split('\n').filter((l) => l.startsWith('OUVERTE ')).length;
  const r = {
    c, s, serveurAbandons, tcp,
    polls: somme(s.polls),
    clientAbandons: { ...c.pertes, ...Object.fromEntries(Object.entries(c.echecs_connexion || {})
      .map(([k, v]) => [`échec de connexion : ${k}`, v])) },
    incomplet: Boolean(c.rate || s.rate),
  };
  resultats[nom] = r;
  console.log(`\n== ${nom}${r.incomplet ? ' (INCOMPLET)' : ''}`);
  console.log(`  connexions : ${c.connexions ?? '?'} (serveur : ${s.connexions ?? '?'}, connexions TCP : ${tcp}, `
    + `polls : ${r.polls} — ${raisons(s.polls)})`);
  console.log(`  abandons côté client : ${somme(r.clientAbandons)} — ${raisons(r.clientAbandons)}`);
  console.log(`  abandons côté serveur : ${somme(serveurAbandons)} — ${raisons(serveurAbandons)}`);
  console.log(`  rapports : ${c.rapports ?? '?'}, acquittés : ${c.acquittes ?? '?'}, dits deux fois : ${s.doubles ?? '?'}`
    + ` (plus de deux : ${s.plus_de_deux ?? '?'} ; reçus ${s.recus ?? '?'} fois, ${s.distincts ?? '?'} distincts),`
    + ` non acquittés à la fin : ${c.non_acquittes ?? '?'}, fin à ${c.duree_s ?? '?'} s`);
}

// What a line of ours falls short of: no connection given up on either side
// (save, on the stalled line, one reconnection for each time the server gave
// the client up on its own ping's time-out); every report acknowledged, none
// told more than twice; on long-polling (asked for, or fallen back to) fewer
// TCP connections than polls;
// never behind node's client on connections given up, reports lost or told
// twice (TCP connections are not compared: a client that carries nothing
// opens few).
function manques(a, b, k) {
  if (!a) return ['pas de mesure'];
  if (a.incomplet) return ['mesure incomplète'];
  const m = [];
  const pingServeur = a.serveurAbandons['ping timeout'] || 0;
  const permis = k.endsWith('-coupures') ? Math.min(pingServeur, 2) : 0;
  const cote = (r) => somme(r.clientAbandons);
  if (somme(a.serveurAbandons) > permis) m.push(`serveur : ${raisons(a.serveurAbandons)}`);
  if (cote(a) > permis) m.push(`client : ${raisons(a.clientAbandons)}`);
  if (a.c.connexions > 1 + permis) m.push(`${a.c.connexions} connexions`);
  if (a.c.non_acquittes !== 0) m.push(`${a.c.non_acquittes} perdus`);
  if (a.s.plus_de_deux) m.push(`${a.s.plus_de_deux} dits plus de deux fois`);
  // Long-polling, asked for or fallen back to.
  if ((k.startsWith('polling-') || a.polls > 0) && !(a.tcp < a.polls)) m.push(`TCP ${a.tcp} ≥ polls ${a.polls}`);
  if (b && !b.incomplet) {
    const pire = [];
    if (cote(a) + somme(a.serveurAbandons) > cote(b) + somme(b.serveurAbandons)) pire.push('abandons');
    if (a.c.non_acquittes > b.c.non_acquittes) pire.push('perdus');
    if (a.s.doubles > b.s.doubles) pire.push('dits deux fois');
    if (pire.length) m.push(`derrière node : ${pire.join(', ')}`);
  }
  return m;
}

const cas = [...new Set(noms.map((n) => n.replace(/^[^-]*-/, '')))];
const col = (v, l) => String(v ?? '?').padStart(l);
const f = (r, g) => (r && !r.incomplet ? g(r) : '-');
console.log('\n(C++ / node)             | abandons client | abandons serveur | acquittés   | dits 2 fois | perdus    | TCP / polls C++ | TCP / polls node | C++');
for (const k of cas) {
  const a = resultats[`cpp-${k}`], b = resultats[`node-${k}`];
  const paire = (g, l) => `${col(f(a, g), l)} ${col(f(b, g), l)}`;
  const tp = (r) => (r && !r.incomplet ? `${r.tcp} / ${r.polls}` : '-');
  const m = manques(a, b, k);
  console.log(`${k.padEnd(25)}| ${paire((r) => somme(r.clientAbandons), 6)}   | ${paire((r) => somme(r.serveurAbandons), 6)}    |`
    + ` ${paire((r) => r.c.acquittes, 5)} | ${paire((r) => r.s.doubles, 5)} | ${paire((r) => r.c.non_acquittes, 4)} |`
    + ` ${tp(a).padStart(15)} | ${tp(b).padStart(16)} | ${m.length ? m.join(' ; ') : 'attendu'}`);
}
console.log('\nPourquoi (connexions abandonnées) :');
for (const k of cas) {
  for (const [qui, r] of [['C++', resultats[`cpp-${k}`]], ['node', resultats[`node-${k}`]]]) {
    if (!r || (!somme(r.clientAbandons) && !somme(r.serveurAbandons))) continue;
    console.log(`  ${k} ${qui} : client ${raisons(r.clientAbandons)} | serveur ${raisons(r.serveurAbandons)}`);
  }
}
