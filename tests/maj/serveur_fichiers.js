// Serves the files of one folder over HTTPS on 127.0.0.1 (a missing file:
// 404). Arguments: folder, key, certificate. Prints "PORT <n>".
const https = require('https');
const fs = require('fs');
const path = require('path');
const [racine, cle, cert] = process.argv.slice(2);
const srv = https.createServer({ key: fs.readFileSync(cle), cert: fs.readFileSync(cert) }, (req, res) => {
  const chemin = path.join(racine, path.normalize(decodeURIComponent(new URL(req.url, 'https://x').pathname)));
  if (!chemin.startsWith(racine)) { res.writeHead(403); res.end(); return; }
  fs.readFile(chemin, (err, octets) => {
    if (err) { res.writeHead(404); res.end(); return; }
    res.writeHead(200);
    res.end(octets);
  });
});
srv.listen(0, '127.0.0.1', () => console.log('PORT ' + srv.address().port));
