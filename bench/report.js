// Turns the raw measurements that scripts/bench.sh left in a results folder into the markdown
// table of the performance section: per figure our median, the reference's median, their ratio,
// the target and whether it is met.
//   node report.js RESULTS_DIR
'use strict';
const fs = require('fs');
const path = require('path');

const dir = process.argv[2];
const file = (name) => path.join(dir, name);
const exists = (name) => fs.existsSync(file(name));
// A file of numbers, one per line (other words on a line are ignored).
const numbers = (name) => (exists(name) ? fs.readFileSync(file(name), 'utf8') : '')
  .split('\n').map((l) => parseFloat(l.trim().split(/\s+/)[0])).filter((n) => Number.isFinite(n));
const json = (name) => (exists(name) ? JSON.parse(fs.readFileSync(file(name), 'utf8')) : null);
const text = (name) => (exists(name) ? fs.readFileSync(file(name), 'utf8').trim() : '');

function median(values) {
  if (!values || values.length === 0) return NaN;
  const s = [...values].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}
const fmt = (v, unit, digits = 1) => (Number.isFinite(v) ? `${v.toFixed(digits)} ${unit}` : 'n/a');
const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? `${(a / b).toFixed(2)}×` : 'n/a');
const met = (ok) => (ok === null ? '—' : ok ? 'yes' : '**no**');
const spread = (values, unit) => (values.length
  ? `${values.length} runs, ${Math.min(...values).toFixed(1)}–${Math.max(...values).toFixed(1)} ${unit}` : 'no runs');

const rows = [];
const notes = [];
function row(figure, ours, peerName, peer, r, target, ok, detail) {
  rows.push(`| ${figure} | ${ours} | ${peerName}: ${peer} | ${r} | ${target} | ${met(ok)} |`);
  if (detail) notes.push(`- ${figure}: ${detail}`);
}

// 1. Hotkey to answer.
{
  const settle = Number(text('settle_ms') || 1000);
  const ours = numbers('hotkey.ours').map((v) => v - settle);
  const peer = numbers('hotkey.peer');
  const o = median(ours);
  const p = median(peer);
  row('1. Shift+Q to overlay mapped, minus the 1 s settle wait', fmt(o, 'ms'), 'X RECORD listener + bare window', fmt(p, 'ms'),
      ratio(o, p), '< 50 ms', Number.isFinite(o) ? o < 50 : false,
      `ours ${spread(ours, 'ms')}; reference ${spread(peer, 'ms')}`);
}

// 2. Page text.
{
  const pt = json('pagetext.json');
  for (const [size, label] of [['10k', '10 KB'], ['1m', '1 MB'], ['5m', '5 MB']]) {
    const e = pt && pt.sizes && pt.sizes[size];
    if (!e) {
      row(`2. Page text ${label}`, 'n/a', 'puppeteer-core', 'n/a', 'n/a', '≤ 1.00× puppeteer', false, 'not measured');
      continue;
    }
    const o = median(e.ours_read_ms);
    const p = median(e.peer_ms);
    row(`2. Page text ${label} (${(e.bytes / 1024).toFixed(0)} KiB read)`, fmt(o, 'ms'), 'puppeteer-core page.evaluate(innerText)',
        fmt(p, 'ms'), ratio(o, p), '≤ 1.00× puppeteer', o <= p,
        `ours (current tab + body text) ${spread(e.ours_read_ms, 'ms')}, body text call alone median ` +
        `${fmt(median(e.ours_body_ms), 'ms')}; puppeteer ${spread(e.peer_ms, 'ms')}; bytes ours ${e.bytes}, puppeteer ${e.peer_bytes}` +
        (e.ours_failures ? `; ours failed ${e.ours_failures.length} reads: ${e.ours_failures[0]}` : ''));
    comparedPageRow(`2. Page text ${label}, compared build`, e, o);
  }
}

// Another build's reader of the same page in the same rounds (bench.sh --compare).
function comparedPageRow(figure, e, ours) {
  if (!e.compare_read_ms && !e.compare_failures) return;
  const c = median(e.compare_read_ms || []);
  const p = median(e.peer_ms);
  row(figure, fmt(c, 'ms'), 'puppeteer-core page.evaluate(innerText)', fmt(p, 'ms'), ratio(c, p), '—', null,
      `compared build (current tab + body text) ${spread(e.compare_read_ms || [], 'ms')}, body text call alone median ` +
      `${fmt(median(e.compare_body_ms || []), 'ms')}; ours ${fmt(ours, 'ms')}` +
      (e.compare_same_text === false ? '; **the compared build read another text**' : '') +
      (e.compare_failures ? `; the compared build failed ${e.compare_failures.length} reads: ${e.compare_failures[0]}` : ''));
}

// 2. Real pages (their text is whatever the page says: both readers must give the same).
{
  const pt = json('pagetext.json');
  for (const [pagePath, e] of Object.entries((pt && pt.pages) || {})) {
    if (e.skipped) {
      notes.push(`- 2. ${pagePath}: skipped, ${e.skipped}`);
      continue;
    }
    const o = median(e.ours_read_ms);
    const p = median(e.peer_ms);
    row(`2. Real page ${pagePath} (${(e.bytes / 1024).toFixed(0)} KiB read)`, fmt(o, 'ms'), 'puppeteer-core page.evaluate(innerText)',
        fmt(p, 'ms'), ratio(o, p), '≤ 1.00× puppeteer, same text', o <= p && e.same_text,
        `ours (current tab + body text) ${spread(e.ours_read_ms, 'ms')}, body text call alone median ` +
        `${fmt(median(e.ours_body_ms), 'ms')}; puppeteer ${spread(e.peer_ms, 'ms')}; bytes ours ${e.bytes}, puppeteer ${e.peer_bytes}` +
        (e.same_text ? '; same text' : `; **texts differ** first at ${e.first_difference.at}: ours ${e.first_difference.ours}, ` +
                                       `puppeteer ${e.first_difference.peer}`) +
        (e.ours_failures ? `; ours failed ${e.ours_failures.length} reads: ${e.ours_failures[0]}` : ''));
    comparedPageRow(`2. Real page ${pagePath}, compared build`, e, o);
  }
}

// 3. Start and footprint.
{
  const ours = numbers('start.ours');
  const oursToken = numbers('start.ours_token');
  const bare = numbers('start.bare');
  const bareCjk = numbers('start.bare_cjk');
  const o = median(ours);
  const t = median(oursToken);
  const b = median(bare);
  const f = median(bareCjk);
  const fair = 'bare window with the same Chinese text';
  row('3. Start: exec to main window mapped (no saved login)', fmt(o, 'ms'), 'bare Qt 5 QMainWindow', fmt(b, 'ms'), ratio(o, b),
      '≤ 1.5× bare', o <= 1.5 * b, `ours ${spread(ours, 'ms')}; bare ${spread(bare, 'ms')}`);
  if (bareCjk.length)
    row('3. Start: exec to main window mapped (no saved login), fair reference', fmt(o, 'ms'), fair, fmt(f, 'ms'),
        ratio(o, f), '≤ 1.5× fair reference', o <= 1.5 * f, `${fair} ${spread(bareCjk, 'ms')}`);
  row('3. Start: exec to main window mapped (saved login)', fmt(t, 'ms'), 'bare Qt 5 QMainWindow',
      fmt(b, 'ms'), ratio(t, b), '≤ 1.5× bare', t <= 1.5 * b, `ours ${spread(oursToken, 'ms')}`);
  // Another build measured in the same runs (bench.sh --compare).
  const compared = numbers('start.compare');
  const comparedToken = numbers('start.compare_token');
  if (compared.length) {
    const c = median(compared);
    const ct = median(comparedToken);
    row('3. Start (no saved login), compared build', fmt(c, 'ms'), fair, fmt(f, 'ms'), ratio(c, f), '—', null,
        `compared build ${spread(compared, 'ms')}; ours ${fmt(o, 'ms')}`);
    row('3. Start (saved login), compared build', fmt(ct, 'ms'), 'bare Qt 5 QMainWindow', fmt(b, 'ms'), ratio(ct, b), '—',
        null, `compared build ${spread(comparedToken, 'ms')}; ours ${fmt(t, 'ms')}`);
  }
  const mem = json('memory.json');
  if (mem) {
    const kb = (k) => k / 1024;
    if (Number.isFinite(mem.bare_cjk_rss_kb)) {
      row('3. Memory RSS, idle and logged in, fair reference', fmt(kb(mem.client_rss_kb), 'MB'), fair,
          fmt(kb(mem.bare_cjk_rss_kb), 'MB'), `+${fmt(kb(mem.client_rss_kb - mem.bare_cjk_rss_kb), 'MB')}`,
          '≤ fair reference + 15 MB', mem.client_rss_kb - mem.bare_cjk_rss_kb <= 15 * 1024, null);
      row('3. Memory PSS, idle and logged in, fair reference', fmt(kb(mem.client_pss_kb), 'MB'), fair,
          fmt(kb(mem.bare_cjk_pss_kb), 'MB'), `+${fmt(kb(mem.client_pss_kb - mem.bare_cjk_pss_kb), 'MB')}`,
          '≤ fair reference + 15 MB', mem.client_pss_kb - mem.bare_cjk_pss_kb <= 15 * 1024, null);
    }
    if (mem.compare_rss_kb > 0)
      row('3. Memory RSS / PSS, idle and logged in, compared build',
          `${fmt(kb(mem.compare_rss_kb), 'MB')} / ${fmt(kb(mem.compare_pss_kb), 'MB')}`, fair,
          `${fmt(kb(mem.bare_cjk_rss_kb), 'MB')} / ${fmt(kb(mem.bare_cjk_pss_kb), 'MB')}`,
          `+${fmt(kb(mem.compare_rss_kb - mem.bare_cjk_rss_kb), 'MB')} / +${fmt(kb(mem.compare_pss_kb - mem.bare_cjk_pss_kb), 'MB')}`,
          '—', null, null);
    row('3. Memory RSS, idle and logged in (client process alone)', fmt(kb(mem.client_rss_kb), 'MB'), 'bare Qt 5 QMainWindow',
        fmt(kb(mem.bare_rss_kb), 'MB'), `+${fmt(kb(mem.client_rss_kb - mem.bare_rss_kb), 'MB')}`, '≤ bare + 15 MB',
        mem.client_rss_kb - mem.bare_rss_kb <= 15 * 1024, null);
    row('3. Memory PSS, idle and logged in (client process alone)', fmt(kb(mem.client_pss_kb), 'MB'), 'bare Qt 5 QMainWindow',
        fmt(kb(mem.bare_pss_kb), 'MB'), `+${fmt(kb(mem.client_pss_kb - mem.bare_pss_kb), 'MB')}`, '≤ bare + 15 MB',
        mem.client_pss_kb - mem.bare_pss_kb <= 15 * 1024,
        `the automated browser, reported apart: ${mem.browser_processes} processes, PSS ${fmt(kb(mem.browser_pss_kb), 'MB')}, ` +
        `RSS sum ${fmt(kb(mem.browser_rss_kb), 'MB')}`);
  }
}

// 4. Service exchanges.
{
  const api = json('api.json');
  const curl = json('curl.json');
  const flow = api && api.ok ? api.flow_ms : [];
  const single = api && api.ok ? api.single_ms : [];
  const curlTimes = curl ? curl.results[0].times.map((s) => s * 1000) : [];
  const o = median(flow);
  const c = median(curlTimes);
  row('4. Answer flow: 4 HTTPS exchanges through ApiClient (new connection)', fmt(o, 'ms'), 'one fresh `curl` request',
      fmt(c, 'ms'), ratio(o, c), '≤ 2× one fresh request', o <= 2 * c,
      `ours ${spread(flow, 'ms')}; one user-info request alone through ApiClient on a new connection: median ` +
      `${fmt(median(single), 'ms')}; curl ${spread(curlTimes, 'ms')}` + (api && !api.ok ? `; error: ${api.error}` : ''));
}

// 5. Idle CPU.
{
  // Older result folders hold both figures in cpu.json.
  const cpu = json('idle.json') || json('cpu.json');
  const loop = json('loop.json') || cpu;
  if (cpu && Number.isFinite(cpu.idle_client_ms)) {
    const tick = 1000 / cpu.clk_tck;
    row(`5. CPU over ${cpu.seconds} s, logged in, no loop (client process)`, fmt(cpu.idle_client_ms, 'ms'),
        'bare Qt 5 QMainWindow', fmt(cpu.idle_bare_ms, 'ms'), '—',
        `no measurable CPU: ≤ bare + 1 tick (${tick.toFixed(0)} ms)`, cpu.idle_client_ms <= cpu.idle_bare_ms + tick,
        `browser processes meanwhile: ${fmt(cpu.idle_browser_ms, 'ms')}; ` +
        (Number.isFinite(cpu.idle_bare_cjk_ms) ? `bare window with Chinese text: ${fmt(cpu.idle_bare_cjk_ms, 'ms')}; ` : '') +
        `client threads: ${cpu.idle_threads || 'none used CPU'}`);
  }
  if (cpu && cpu.compared)
    row(`5. CPU over ${cpu.seconds} s, logged in, no loop, compared build`, fmt(cpu.idle_compare_ms, 'ms'),
        'bare Qt 5 QMainWindow', fmt(cpu.idle_bare_ms, 'ms'), '—', '—', null,
        `compared build's threads: ${cpu.compare_threads || 'none used CPU'}`);
  if (loop && Number.isFinite(loop.loop_client_ms))
    row(`5. CPU over ${loop.seconds} s, logged in, loop every 5 s (client process)`, fmt(loop.loop_client_ms, 'ms'),
        '—', 'n/a', '—', 'reported', null,
        `browser processes meanwhile: ${fmt(loop.loop_browser_ms, 'ms')}; loop passes seen by the service: ${loop.loop_passes}`);
}

// 6. The window while one Shift+Q waits on a slow service.
{
  const ours = numbers('gap.ours');
  const compared = numbers('gap.compare');
  const o = median(ours);
  const c = median(compared);
  if (ours.length || compared.length) {
    row('6. Longest _NET_WM_PING answer during one Shift+Q, service 2 s late', fmt(o, 'ms'), 'compared build',
        compared.length ? fmt(c, 'ms') : 'not run', ratio(o, c), '≤ 100 ms', Number.isFinite(o) ? o <= 100 : false,
        `ours ${spread(ours, 'ms')}` + (compared.length ? `; compared build ${spread(compared, 'ms')}` : ''));
  }
}

// 7. PDF and picture readers (the module's call alone; the programs include their start).
{
  const pdf = json('readers_pdf.json');
  const pdftotext = json('pdftotext.json');
  const picture = json('readers_picture.json');
  const tesseract = json('tesseract.json');
  const tesseractOne = json('tesseract_one_thread.json');
  const seconds = (h) => (h ? h.results[0].times.map((s) => s * 1000) : []);
  const inputs = text('readers_inputs.txt').replace(/\s*\n\s*/g, '; ');
  if (pdf || pdftotext) {
    const ours = pdf && pdf.ok ? pdf.pages_ms : [];
    const peer = seconds(pdftotext);
    const o = median(ours);
    const p = median(peer);
    row('7. PDF text, 20 pages', fmt(o, 'ms'), '`pdftotext`', fmt(p, 'ms'), ratio(o, p), '≤ 300 ms, ≤ pdftotext',
        o <= 300 && o <= p, `ours ${spread(ours, 'ms')}, ${pdf && pdf.characters} bytes of text; pdftotext ${spread(peer, 'ms')}; ` +
        `inputs: ${inputs}` + (pdf && !pdf.ok ? `; error: ${pdf.error}` : ''));
  }
  if (picture || tesseract) {
    const ours = picture && picture.ok ? picture.picture_ms : [];
    const peer = seconds(tesseract);
    const one = seconds(tesseractOne);
    const o = median(ours);
    const p = median(peer);
    row('7. Picture text, 1920×1080 view (chi_sim+eng)', fmt(o, 'ms'), '`tesseract` program', fmt(p, 'ms'), ratio(o, p),
        '≤ 2 s, ≤ tesseract', o <= 2000 && o <= p,
        `ours ${spread(ours, 'ms')} with the engine kept, first picture (language data loading) ` +
        `${fmt(picture && picture.first_ms, 'ms')}; tesseract ${spread(peer, 'ms')}; tesseract with OMP_THREAD_LIMIT=1 ` +
        `(as ours runs) ${spread(one, 'ms')}, median ${fmt(median(one), 'ms')}` +
        (picture && !picture.ok ? `; error: ${picture.error}` : ''));
  }
}

console.log('| Figure | Ours (median) | Reference (median) | Ratio | Target | Met? |');
console.log('|---|---|---|---|---|---|');
for (const r of rows) console.log(r);
console.log('');
console.log(text('machine.md'));
console.log('');
console.log('Details:');
for (const n of notes) console.log(n);
