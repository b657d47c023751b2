// The idle station, measured (started by lancer.sh through the end-to-end
// harness; `t` is its toolbox, see tests/e2e/README.md).
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { Server } from 'socket.io';
import { page_wa_servir } from '../../tests/e2e/scenarios/whatsapp-station.mjs';
import { poste_appaire_ecrire } from '../../tests/e2e/scenarios/bureau-passerelle.mjs';
import { processusDessous } from '../../tests/e2e/processus.mjs';

const MINUTES = Number(process.env.KALDO_BANC_MINUTES || 15);
const PERIODE_MS = Number(process.env.KALDO_BANC_PERIODE_MS || 2000);
const VUE = process.env.KALDO_BANC_VUE || 'cachee'; // 'afficher': the WhatsApp view shown all along
const WA = 'https://web.whatsapp.com/';
const INDEX = 'kaldo://localhost/index.html';

// PSS, RSS and anonymous RSS (kB) of one process, from smaps_rollup.
function memoire(pid) {
  try {
    const t = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const champ = (n) => Number(new RegExp(`^${n}:\\s+(\\d+) kB`, 'm').exec(t)?.[1] ?? 0);
    // PSS shares the library pages with every process that maps them, other
    // runs on the machine included; the anonymous resident memory is this
    // process's own.
    return { pss: champ('Pss'), rss: champ('Rss'), anon: champ('Anonymous'), pss_fichier: champ('Pss_File') };
  } catch {
    return null;
  }
}

// The web engine's processes of the WhatsApp view's own data folder: its
// network process holds files of the profile open, and its web process is
// the one connected to that network process (`ss` gives each Unix socket's
// peer).
function processusWhatsapp(moteur) {
  const reseau = moteur.filter((x) => x.nom.startsWith('WebKitNetwork') && (() => {
    try {
      return fs.readdirSync(`/proc/${x.pid}/fd`).some((f) => {
        try { return fs.readlinkSync(`/proc/${x.pid}/fd/${f}`).includes('/whatsapp-profil/'); } catch { return false; }
      });
    } catch { return false; }
  })()).map((x) => x.pid);
  const proprietaires = new Map(); // socket inode -> pids
  const pairs = [];
  const sortie = execFileSync('ss', ['-xpn'], { encoding: 'utf8' });
  for (const l of sortie.split('\n')) {
    const m = /^\S+\s+\S+\s+\d+\s+\d+\s+\S+\s+(\d+)\s+\S+\s+(\d+)\s+users:(.*)$/.exec(l.trim());
    if (!m) continue;
    const pids = [...m[3].matchAll(/pid=(\d+)/g)].map((x) => Number(x[1]));
    proprietaires.set(m[1], pids);
    pairs.push({ local: m[1], pair: m[2], pids });
  }
  const wa = new Set();
  for (const x of pairs) {
    const de = proprietaires.get(x.pair) || [];
    if (!de.some((p) => reseau.includes(p))) continue;
    for (const p of x.pids) if (!reseau.includes(p)) wa.add(p);
  }
  return { reseau, web: wa };
}

// Per class of a JavaScriptCore heap snapshot: { classe: { n, octets } }, and
// the totals.
function resumerTas(texte) {
  const s = JSON.parse(texte);
  const largeur = s.type === 'GCDebugging' ? 7 : 4;
  const classes = {};
  let n = 0;
  let octets = 0;
  for (let i = 0; i < s.nodes.length; i += largeur) {
    const taille = s.nodes[i + 1];
    const nom = s.nodeClassNames[s.nodes[i + 2]];
    const c = (classes[nom] ||= { n: 0, octets: 0 });
    c.n += 1;
    c.octets += taille;
    n += 1;
    octets += taille;
  }
  return { n, octets, classes };
}

function ecartTas(avant, apres, max = 20) {
  const noms = new Set([...Object.keys(avant.classes), ...Object.keys(apres.classes)]);
  return [...noms].map((nom) => {
    const a = avant.classes[nom] || { n: 0, octets: 0 };
    const b = apres.classes[nom] || { n: 0, octets: 0 };
    return { classe: nom, n: b.n - a.n, octets: b.octets - a.octets, n_fin: b.n, octets_fin: b.octets };
  }).sort((x, y) => Math.abs(y.octets) - Math.abs(x.octets)).slice(0, max);
}

export default {
  description: `station au repos ${MINUTES} min : PSS par processus chaque minute, tas de la vue WhatsApp`,
  async executer(t) {
    poste_appaire_ecrire();
    const io = new Server(t.serveur.https);
    let emissions = 0;
    io.on('connection', (socket) => {
      socket.onAny((...args) => {
        emissions += 1;
        const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
        if (ack) ack({ ok: true });
      });
    });
    page_wa_servir(t);
    // The shop's page asks for the station's state as the shop's site does.
    t.serveur.page(t.noms.boutique, '/', `<!doctype html><meta charset="utf-8"><title>Caisse Orla</title>
<p>Caisse</p><script>
window.__banc = { appels: 0, reponses: 0, dernier: null };
setInterval(function () {
  if (!window.__KALDO_BUREAU__) return;
  window.__banc.appels += 1;
  window.__KALDO_BUREAU__.etatWhatsapp().then(function (e) {
    window.__banc.reponses += 1;
    window.__banc.dernier = e && e.etat;
  });
}, ${PERIODE_MS});
</script>`);

    const p = t.lancer([], { KALDO_WHATSAPP: '1' });
    try {
      await t.attendre(async () => (await t.inspecteur.cibles()).some((c) => c.adresse === INDEX), 30000,
        'la page de choix du magasin');
      const boutique = `https://${t.noms.boutique}/`;
      await t.inspecteur.naviguer(INDEX, boutique);
      await t.attendre(async () => (await t.inspecteur.evaluer(boutique, 'window.__banc && window.__banc.dernier')
        .catch(() => null)) === 'pret', 60000, 'la station prête, vue de la page du magasin');
      if (VUE === 'afficher') {
        const r = await t.inspecteur.evaluer(boutique, "window.__KALDO_BUREAU__.whatsapp('afficher').then(JSON.stringify)");
        t.verifier(r === '{"ok":true}', `afficher : ${r}`);
      }

      const dossier = t.dossier;
      const tas = async (nom) => {
        const fin = Date.now() + 120000;
        const session = await t.inspecteur.ouvrir((a) => a.startsWith(WA), WA, fin);
        if (!session) throw new Error('inspecteur : vue WhatsApp injoignable');
        try {
          // What the page's console holds (the engine replays it on enable).
          const messages = [];
          session.ecouter((e) => { if (e.method === 'Console.messageAdded') messages.push(e.params.message); });
          await session.envoyer('Console.enable', {});
          await t.pause(1000);
          await session.envoyer('Console.disable', {});
          const console_ = { n: messages.length, textes: {} };
          for (const m of messages) {
            const cle = `${m.level} ${String(m.text).slice(0, 120)}`;
            console_.textes[cle] = (console_.textes[cle] || 0) + (m.repeatCount || 1);
          }
          const instantane = async (suffixe) => {
            const r = await session.envoyer('Heap.snapshot', {});
            const texte = r.result?.snapshotData;
            if (typeof texte !== 'string') throw new Error(`Heap.snapshot : ${JSON.stringify(r).slice(0, 300)}`);
            fs.writeFileSync(path.join(dossier, `tas-${nom}${suffixe}.json`), texte);
            return resumerTas(texte);
          };
          const brut = await instantane('');
          await session.envoyer('Heap.gc', {});
          const apresGc = await instantane('-gc');
          return { brut, apresGc, console: console_ };
        } finally {
          await session.fermer();
        }
      };

      // The web engine's processes below the program.
      const moteur = () => processusDessous(p.proc.pid).filter((x) => x.nom.startsWith('WebKit'));
      const quiEst = () => {
        const l = moteur();
        const wa = processusWhatsapp(l);
        for (const x of l) {
          if (x.nom.startsWith('WebKitWebProces')) x.role = wa.web.has(x.pid) ? 'vue_whatsapp' : 'page';
          else if (x.nom.startsWith('WebKitNetwork')) x.role = wa.reseau.includes(x.pid) ? 'reseau_whatsapp' : 'reseau';
          else x.role = x.nom;
        }
        return l;
      };
      let processus = quiEst();
      const mesurer = (minute) => {
        if (processus.some((x) => !memoire(x.pid)) || moteur().length !== processus.length) {
          processus = quiEst();
        }
        const ligne = { minute, programme: memoire(p.proc.pid), processus: processus.map((x) => ({ ...x, ...memoire(x.pid) })) };
        const autres = ligne.processus.map((x) => `${x.role}(${x.pid}) ${x.pss}/${x.anon}`).join('  ');
        console.log(`minute ${String(minute).padStart(2)}  PSS/anon kB : programme ${ligne.programme?.pss}/${ligne.programme?.anon}  ${autres}`);
        return ligne;
      };

      // Minute 0 before the first snapshot, whose own memory the engine gives
      // back within the minute; the last minute before the last one.
      const debut = Date.now();
      const serie = [mesurer(0)];
      const tasDebut = await tas('debut');
      // KALDO_BANC_SONDE=wa|boutique: the harness also asks for the
      // station's state through the inspector every period, as the
      // end-to-end scenarios do (one session per question), in the WhatsApp
      // view's page or in the shop's; wa-session: in the WhatsApp page
      // through one session kept open.
      let sondes = 0;
      const SONDE = process.env.KALDO_BANC_SONDE || '';
      let sonder = ['wa', 'boutique', 'wa-session'].includes(SONDE);
      const sonde = (async () => {
        const session = SONDE === 'wa-session'
          ? await t.inspecteur.ouvrir((a) => a.startsWith(WA), WA, Date.now() + 60000) : null;
        while (sonder) {
          if (session) {
            await t.inspecteur.executer(session, 'window.__kaldoWa.etat()', Date.now() + 10000, true, 10000).catch(() => null);
          } else {
            await (SONDE === 'wa' ? t.inspecteur.evaluer(WA, 'window.__kaldoWa.etat()')
              : t.inspecteur.evaluer(boutique, 'window.__KALDO_BUREAU__.etatWhatsapp()')).catch(() => null);
          }
          sondes += 1;
          await t.pause(PERIODE_MS);
        }
        if (session) await session.fermer();
      })();
      for (let m = 1; m <= MINUTES; m++) {
        await t.pause(Math.max(0, debut + m * 60000 - Date.now()));
        serie.push(mesurer(m));
      }
      sonder = false;
      await sonde;
      const tasFin = await tas('fin');

      const banc = await t.inspecteur.evaluer(boutique, 'JSON.stringify(window.__banc)');
      const wa = (l, k = 'pss') => l.processus.find((x) => x.role === 'vue_whatsapp')?.[k];
      const resume = {
        minutes: MINUTES,
        periode_boutique_ms: PERIODE_MS,
        vue: VUE,
        boutique: JSON.parse(banc),
        emissions_passerelle: emissions,
        sondes_inspecteur: { ou: SONDE || null, n: sondes },
        vue_whatsapp_kio: Object.fromEntries(['pss', 'rss', 'anon'].map((k) =>
          [k, { debut: wa(serie[0], k), fin: wa(serie[MINUTES], k) }])),
        programme_kio: Object.fromEntries(['pss', 'anon'].map((k) =>
          [k, { debut: serie[0].programme?.[k], fin: serie[MINUTES].programme?.[k] }])),
        tas_js: {
          debut: { octets: tasDebut.brut.octets, n: tasDebut.brut.n, apres_gc: tasDebut.apresGc.octets },
          fin: { octets: tasFin.brut.octets, n: tasFin.brut.n, apres_gc: tasFin.apresGc.octets, n_apres_gc: tasFin.apresGc.n },
        },
        console_whatsapp: { debut: tasDebut.console, fin: tasFin.console },
        ecart_tas_apres_gc: ecartTas(tasDebut.apresGc, tasFin.apresGc),
      };
      fs.writeFileSync(path.join(dossier, 'mesures.json'), JSON.stringify({ resume, serie }, null, 1));
      console.log(JSON.stringify(resume, null, 1));
      for (const k of ['pss', 'anon']) {
        const pente = (wa(serie[MINUTES], k) - wa(serie[0], k)) / MINUTES;
        console.log(`vue WhatsApp, ${k} : ${wa(serie[0], k)} → ${wa(serie[MINUTES], k)} kB en ${MINUTES} min`
          + ` (${(pente / 1024).toFixed(2)} MB/min)`);
      }
      const gc = (x) => `${(x.apresGc.octets / 1024).toFixed(0)} kB (${x.apresGc.n} cellules)`;
      console.log(`vue WhatsApp, tas JS après Heap.gc : ${gc(tasDebut)} → ${gc(tasFin)}`);
    } finally {
      io.close();
      await p.arreter();
    }
  },
};
