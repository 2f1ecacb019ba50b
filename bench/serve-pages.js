// Loopback page server for the benchmarks: a short question page, three big text pages, two pages
// that open a dialog on load, and optionally a directory of real pages.
//   node serve-pages.js [--port PORT] [--docs DIR]   prints "READY <port>" once it listens on 127.0.0.1
// /question     a question of a few lines (title "Bench题目")
// /text/10k, /text/1m, /text/5m    about 10 KB, 1 MB and 5 MB of text (UTF-8 bytes of the body
//               text), Chinese and ASCII mixed, in paragraphs; the last line is END-OF-PAGE-<size>
// /dialog/alert, /dialog/print     pages that call alert() or print() as they load
// /docs/...     the files under DIR (symbolic links followed, nothing outside the URL's own path)
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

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

function dialogPage(call) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>Bench ${call}</title></head>` +
         `<body><p>This page calls ${call}() as it loads.</p><script>${call}('bench')</script></body></html>`;
}

let port = 0;
let docs = null;
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--docs') docs = path.resolve(args[++i]);
  else if (/^\d+$/.test(args[i])) port = Number(args[i]);
}

const pages = {
  '/question': '<!DOCTYPE html><html><head><meta charset="utf-8"><title>Bench题目</title></head><body>' +
               '<h1>第7题（单选）</h1><p>水的化学式是什么？</p><p>A. H2O　B. CO2　C. O2　D. NaCl</p></body></html>',
  '/dialog/alert': dialogPage('alert'),
  '/dialog/print': dialogPage('print'),
};
for (const [name, bytes] of Object.entries(SIZES)) pages[`/text/${name}`] = textPage(name, bytes);
const bodies = Object.fromEntries(Object.entries(pages).map(([p, html]) => [p, Buffer.from(html)]));

const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript', '.json': 'application/json',
                '.png': 'image/png', '.svg': 'image/svg+xml', '.ico': 'image/x-icon', '.txt': 'text/plain; charset=utf-8',
                '.woff': 'font/woff', '.woff2': 'font/woff2', '.gif': 'image/gif', '.jpg': 'image/jpeg', '.xml': 'application/xml' };

function serveDoc(req, res) {
  let relative;
  try {
    relative = decodeURIComponent(new URL(req.url, 'http://x').pathname.slice('/docs/'.length));
  } catch (e) {
    relative = null;
  }
  const file = relative === null ? null : path.join(docs, path.normalize('/' + relative));
  if (!file || !file.startsWith(docs + path.sep)) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
    return;
  }
  fs.readFile(file, (error, data) => {
    if (error) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
                         'Content-Length': data.length });
    res.end(data);
  });
}

const server = http.createServer((req, res) => {
  if (docs && req.url.startsWith('/docs/')) {
    serveDoc(req, res);
    return;
  }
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
server.listen(port, '127.0.0.1', () => {
  console.log(`READY ${server.address().port}`);
});
for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
