// The session's end: SIGTERM (log-out, shutdown) or SIGHUP (the terminal
// goes) ends the program through its exit, without the quit question, with
// exit code 0 and within a few seconds, WhatsApp off or on.
const INDEX = 'kaldo://localhost/index.html';

export default {
  description: 'SIGTERM et SIGHUP : sortie ordinaire, code 0, sans question',
  async executer(t) {
    const cas = [
      { signal: 'SIGTERM', env: {} },
      { signal: 'SIGHUP', env: { KALDO_WHATSAPP: '1' } },
    ];
    for (const c of cas) {
      const p = t.lancer([], c.env);
      await t.attendre(async () => (await t.inspecteur.cibles()).some((x) => x.adresse === INDEX), 20000,
        `le premier onglet (${c.signal})`);
      await t.pause(500);
      const debut = Date.now();
      p.proc.kill(c.signal);
      const fin = await Promise.race([p.fin, t.pause(t.borne(10000)).then(() => null)]);
      t.verifier(fin && fin.code === 0 && fin.signal === null, `${c.signal} : fin ${JSON.stringify(fin)}`);
      const lignes = p.lignes();
      t.verifier(lignes.includes(`KALDO : sortie demandée par ${c.signal}`), `${c.signal} : lignes ${lignes.join(' | ')}`);
      t.verifier(!lignes.some((l) => l.startsWith('KALDO : sortie demandée, WhatsApp actif')),
        `${c.signal} : la question de sortie a été posée`);
      // The ordinary exit, not the forced one that ends a late exit (code 1).
      t.verifier(!lignes.some((l) => l.startsWith('KALDO : sortie forcée')), `${c.signal} : sortie forcée en ${Date.now() - debut} ms`);
      await p.arreter();
    }
  },
};
