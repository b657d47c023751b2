// WhatsApp goes offline for 20 s while the gateway streams orders: the
// station gives back the queued ones and refuses the new ones as "try again";
// the gateway sends each again until it has an outcome. Once WhatsApp is back
// every order is sent by the page once and reported SENT once.
import fs from 'node:fs';
import path from 'node:path';
import { passerelle_repetitive, poste_appaire_ecrire } from './bureau-passerelle.mjs';
import { modeFluxPoser, page_wa_servir } from './whatsapp-station.mjs';

// WhatsApp on, one send every 5 s (the shortest pause the settings allow).
export function reglages_rapides_ecrire() {
  const config = path.join(process.env.XDG_CONFIG_HOME, 'fr.kaldo.desktop');
  fs.mkdirSync(config, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(config, 'whatsapp.json'), JSON.stringify({ actif: true, delai_min_s: 5, delai_max_s: 5 }));
}

export function ordre(prefixe, n) {
  return { attemptId: `${prefixe}-${n}#1`, phoneNumber: '+33 6 12 34 56 78', content: `${prefixe} message ${n}` };
}

// How many times the stand-in page sent each text.
export function envois_par_texte(t) {
  const m = new Map();
  for (const r of t.serveur.rapports) if (r.nom.startsWith('envoi-')) m.set(r.valeur.texte, (m.get(r.valeur.texte) ?? 0) + 1);
  return m;
}

// A paired desk with WhatsApp on, one send every 5 s, against the repeating
// test gateway, once connected with WhatsApp ready: { g, p }.
export async function station_demarrer(t) {
  poste_appaire_ecrire();
  reglages_rapides_ecrire();
  const g = passerelle_repetitive(t);
  page_wa_servir(t);
  const p = t.lancer([], { KALDO_WHATSAPP: '1' });
  try {
    await t.attendre(() => g.pret(), 40000, 'le poste connecté, WhatsApp prêt');
  } catch (e) {
    g.fermer();
    throw e;
  }
  return { g, p };
}

// Once every order has an outcome: each sent once by the page and reported
// SENT once, and no repeat ever refused as a duplicate.
export async function chaque_ordre_envoye_une_fois(t, g, textes, ms) {
  const ordres = [...g.ordres.values()];
  await t.attendre(() => ordres.every((o) => o.finaux.length > 0), ms, 'une issue pour chaque ordre');
  await t.attendre(() => envois_par_texte(t).size >= textes.length, 15000, 'le rapport de chaque envoi de la page');
  const envois = envois_par_texte(t);
  for (const texte of textes) t.verifier(envois.get(texte) === 1, `« ${texte} » envoyé ${envois.get(texte) ?? 0} fois`);
  t.verifier(envois.size === textes.length, `envois : ${JSON.stringify([...envois])}`);
  for (const o of ordres) {
    t.verifier(JSON.stringify(o.finaux) === '["SENT"]', `${o.donnee.attemptId} : issues ${JSON.stringify(o.finaux)}`);
    t.verifier(!o.refus.includes('doublon'), `${o.donnee.attemptId} refusé comme doublon : ${JSON.stringify(o.refus)}`);
  }
}

export default {
  description: 'WhatsApp hors ligne 20 s avec des ordres en file : chacun envoyé une fois à son retour',
  async executer(t) {
    const { g, p } = await station_demarrer(t);
    try {
      // Twelve orders, one every 2 s; WhatsApp offline from the third one on,
      // for 20 s.
      const textes = [];
      let horsLigne = null;
      for (let n = 1; n <= 12; n++) {
        const o = ordre('HL', n);
        textes.push(o.content);
        g.envoyer(o);
        if (n === 3) {
          await modeFluxPoser(t, 'OFFLINE');
          horsLigne = Date.now();
        }
        await t.pause(2000);
      }
      await t.attendre(() => Date.now() - horsLigne >= 20000, 25000, '20 s hors ligne');
      const refusHorsLigne = [...g.ordres.values()].flatMap((o) => o.refus);
      await modeFluxPoser(t, 'MAIN');
      t.verifier(p.lignes().some((l) => l.includes('"raison":"hors_ligne"')), 'WhatsApp jamais vu hors ligne');
      t.verifier(refusHorsLigne.includes('pas_pret'), `refus pendant la coupure : ${JSON.stringify(refusHorsLigne)}`);
      await chaque_ordre_envoye_une_fois(t, g, textes, 240000);
      t.verifier(g.connexions === 1, `${g.connexions} connexions à la passerelle`);
    } finally {
      g.fermer();
    }
  },
};
