// The program started again on the same profile while it runs, hidden in
// the tray as a start with the computer leaves it, WhatsApp on and the desk
// paired: each later start hands over and ends by itself with code 0, the
// one with "--au-demarrage" showing nothing, the other showing the running
// program's window. The gateway sees one connection, WhatsApp's page is
// loaded once, and an order handed afterwards is sent and reported once.
import { Server } from 'socket.io';
import { page_wa_servir } from './whatsapp-station.mjs';
import { poste_appaire_ecrire } from './bureau-passerelle.mjs';

// Its exit, once it has ended by itself.
export async function fin(t, p, quoi) {
  let issue = null;
  p.fin.then((f) => { issue = f; });
  await t.attendre(() => issue, 30000, quoi);
  return issue;
}

export default {
  description: 'second démarrage : il passe la main au programme en cours et finit, une seule station',
  async executer(t) {
    poste_appaire_ecrire();
    const connexions = [];
    const recus = [];
    const io = new Server(t.serveur.https);
    io.on('connection', (socket) => {
      connexions.push(socket);
      socket.onAny((nom, ...args) => {
        const ack = typeof args[args.length - 1] === 'function' ? args.pop() : null;
        recus.push({ nom, donnee: args[0] });
        if (ack) ack({ ok: true });
      });
    });
    page_wa_servir(t);
    const pagesWa = () => t.serveur.requetes.filter((r) => r.hote === 'web.whatsapp.com' && r.chemin === '/').length;
    const visible = async () => (await t.fenetres('KALDO')).some((x) => x.visible);
    try {
      const p = t.lancer(['--au-demarrage'], { KALDO_WHATSAPP: '1' });
      await t.attendre(() => recus.some((r) => r.nom === 'device.state' && r.donnee.whatsappReady), 40000,
        'le poste connecté, WhatsApp prêt');
      t.verifier(!(await visible()), 'fenêtre visible malgré --au-demarrage');

      // With the computer again: nothing shown.
      const cache = t.lancer(['--au-demarrage'], { KALDO_WHATSAPP: '1' });
      const f1 = await fin(t, cache, 'la fin du second démarrage caché');
      t.verifier(f1.code === 0, `second démarrage caché : ${JSON.stringify(f1)} ; ${cache.lignes().join(' | ')}`);
      t.verifier(cache.lignes().includes('KALDO : déjà ouvert, il continue en arrière-plan'),
        `lignes du second démarrage caché : ${cache.lignes().join(' | ')}`);
      t.verifier(!(await visible()), 'fenêtre montrée par un démarrage avec l’ordinateur');

      // From the launcher: the running program's window comes.
      const lanceur = t.lancer([], { KALDO_WHATSAPP: '1' });
      const f2 = await fin(t, lanceur, 'la fin du second démarrage');
      t.verifier(f2.code === 0, `second démarrage : ${JSON.stringify(f2)} ; ${lanceur.lignes().join(' | ')}`);
      t.verifier(lanceur.lignes().includes('KALDO : déjà ouvert, sa fenêtre est montrée'),
        `lignes du second démarrage : ${lanceur.lignes().join(' | ')}`);
      // Answered once the running program's loop had shown it.
      t.verifier(await visible(), 'la fenêtre du programme en cours n’est pas montrée');
      await t.pause(1000);
      await t.capture('fenetre-montree');

      // The later starts have ended: one station.
      t.verifier(connexions.length === 1, `${connexions.length} connexions à la passerelle`);
      t.verifier(pagesWa() === 1, `${pagesWa()} chargements de la page WhatsApp`);
      for (const q of [cache, lanceur]) {
        t.verifier(!q.lignes().some((l) => /^(Mise à jour|Bureau|WhatsApp|Veille)/.test(l)),
          `un second démarrage a travaillé : ${q.lignes().join(' | ')}`);
      }
      connexions[0].emit('message.send', { attemptId: 'E2E-2#1', phoneNumber: '+33 6 12 34 56 78',
        content: 'Un seul envoi', clientMessageId: 'c-2' });
      const envoi = await t.serveur.rapport('envoi-1', 40000);
      t.verifier(envoi.valeur.texte === 'Un seul envoi', `envoi : ${JSON.stringify(envoi.valeur)}`);
      await t.attendre(() => recus.some((r) => r.nom === 'message.ack' && r.donnee.state === 'SENT'), 20000,
        'le rapport SENT');
      const envois = t.serveur.rapports.filter((r) => r.nom.startsWith('envoi-'));
      t.verifier(envois.length === 1, `envois par les pages : ${JSON.stringify(envois)}`);
      t.verifier(p.proc.exitCode === null, 'le programme en cours s’est arrêté');
    } finally {
      io.close();
    }
  },
};
