// Loopback page server for the benchmarks: a short question page and three big text pages.
//   node serve-pages.js [PORT]      prints "READY <port>" once it listens on 127.0.0.1
// /question     a question of a few lines (title "Bench题目")
// /text/10k, /text/1m, /text/5m    about 10 KB, 1 MB and 5 MB of text (UTF-8 bytes of the body
//               text), Chinese and ASCII mixed, in paragraphs; the last line is END-OF-PAGE-<size>
'use strict';
const http = require('http');

const SIZES = { '10k': 10 * 1024, '1m': 1024 * 1024, '5m': 5 * 1024 * 1024 };

function textPage(name, bytes) {
  const parts = [];
  let size = 0;
  for (let i = 1; size < bytes; i++) {
    const line = `第${i}段：光合作用把水和二氧化碳变成葡萄糖和氧气。Paragraph ${i}: the quick brown fox jumps over the lazy dog.`;
    parts.push(`<p>${line}</p>`);
    size += Buffer.byteLength(line) + 2;  // innerText puts a blank line between paragraphs
  }
  const marker = `END-OF-PAGE-${name}`;
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Bench ${name}</title></head>` +
         `<body>${parts.join('')}<p>${marker}</p></body></html>`;
}

const pages = {
  '/question': '<!DOCTYPE html><html><head><meta charset="utf-8"><title>Bench题目</title></head><body>' +
               '<h1>第7题（单选）</h1><p>水的化学式是什么？</p><p>A. H2O　B. CO2　C. O2　D. NaCl</p></body></html>',
};
for (const [name, bytes] of Object.entries(SIZES)) pages[`/text/${name}`] = textPage(name, bytes);
const bodies = Object.fromEntries(Object.entries(pages).map(([path, html]) => [path, Buffer.from(html)]));

const server = http.createServer((req, res) => {
  const body = bodies[req.url];
  if (!body) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': body.length,
                       'Cache-Control': 'no-store' });
  res.end(body);
});
server.listen(Number(process.argv[2] || 0), '127.0.0.1', () => {
  console.log(`READY ${server.address().port}`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
