// The final order reports both harnesses emit, the same for both: one JSON
// array on standard output, report i at index i.
//   node rapports.js <count>
// Shaped like the desk's "message.ack" of a finished order: mostly "SENT" with
// the WhatsApp id, some "FAILED" with an error text and code, a few
// "NO_WHATSAPP". Drawn from a fixed seed, so every run emits the same bytes.
const n = +(process.argv[2] || 1800);
let graine = 0x6b616c64;
const tirer = () => {
  graine = (graine + 0x6d2b79f5) >>> 0;
  let t = graine;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
};
const hexa = (k) => Array.from({ length: k }, () => Math.floor(tirer() * 16).toString(16)).join('');
const chiffres = (k) => Array.from({ length: k }, () => Math.floor(tirer() * 10)).join('');
const erreurs = [
  ['délai dépassé : WhatsApp Web n\'a pas confirmé l\'envoi dans les 60 secondes', 'incertain'],
  ['WhatsApp Web a rejeté le message : Error: Msg key already exists (la conversation a changé pendant l\'envoi)', 'envoi_echoue'],
  ['la page WhatsApp Web a été rechargée pendant l\'envoi ; le message n\'a pas été confirmé et ne sera pas renvoyé automatiquement '
    + 'afin d\'éviter un doublon chez le client. Vérifiez la conversation avant de relancer l\'envoi depuis la boutique.', 'incertain'],
  ['numéro invalide : 06 12 34 5', 'requete_invalide'],
];
const liste = [];
for (let i = 0; i < n; i++) {
  const messageId = `${hexa(8)}-${hexa(4)}-4${hexa(3)}-${'89ab'[Math.floor(tirer() * 4)]}${hexa(3)}-${hexa(12)}`;
  const p = { messageId, attemptId: `${messageId}#${1 + Math.floor(tirer() * 3)}` };
  const u = tirer();
  if (u < 0.8) {
    p.state = 'SENT';
    p.waMessageId = `true_336${chiffres(8)}@c.us_3EB0${hexa(16).toUpperCase()}`;
  } else if (u < 0.94) {
    const [texte, code] = erreurs[Math.floor(tirer() * erreurs.length)];
    p.state = 'FAILED';
    p.error = texte;
    p.errorCode = code;
  } else {
    p.state = 'NO_WHATSAPP';
    p.error = 'ce numéro n\'a pas de compte WhatsApp';
  }
  liste.push(p);
}
process.stdout.write(JSON.stringify(liste));
