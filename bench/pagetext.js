// Page-text figure: our DevTools client (tavrix-bench-pagetext, which loads the client's
// automation module) against puppeteer-core on the same Chromium, reading the same loopback
// pages, read by read in turn so that both see the same machine load.
//
//   node pagetext.js --ours PATH --base http://127.0.0.1:PORT [--runs N] [--sizes 10k,1m,5m]
//                    [--pages /docs/a.html,/dialog/alert,...] [--chromium /usr/bin/chromium]
//                    [--profile-root DIR] [--compare PATH]
//
// Prints one JSON object: {chromium, sizes: {NAME: {bytes, peer_bytes, ours_read_ms, ours_body_ms,
// peer_ms}}, pages: {PATH: {... the same, same_text} or {skipped}}}. Each reader first waits until
// the whole page is there and reads it once untimed. --pages are real pages of unknown text: each
// reader waits for the page's title and a text that stays the same, and the two texts are compared.
// A page that opens a dialog (alert, confirm, prompt, print) while it loads is skipped with a line
// on stderr, before either reader opens it: a pending dialog would hold both readers' scripts.
// The browsers' windows sit side by side, so that none is covered by another (a covered window's
// renderer may be put in the background).
// --compare PATH: a second reader like ours (another build's module beside a copy of the reader
// program) reads every page too, in the same rounds: compare_read_ms, compare_body_ms and, for
// real pages, compare_same_text. The three windows then share the screen's width.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const puppeteer = require('puppeteer-core');

function options() {
  const o = { runs: 7, sizes: ['10k', '1m', '5m'], pages: [], chromium: '/usr/bin/chromium', profileRoot: os.tmpdir() };
  const a = process.argv.slice(2);
  for (let i = 0; i < a.length; i += 2) {
    const v = a[i + 1];
    if (a[i] === '--ours') o.ours = v;
    else if (a[i] === '--base') o.base = v;
    else if (a[i] === '--runs') o.runs = Math.max(1, Number(v));
    else if (a[i] === '--sizes') o.sizes = v ? v.split(',') : [];
    else if (a[i] === '--pages') o.pages = v ? v.split(',') : [];
    else if (a[i] === '--chromium') o.chromium = v;
    else if (a[i] === '--profile-root') o.profileRoot = v;
    else if (a[i] === '--compare') o.compare = v;
  }
  if (!o.ours || !o.base) throw new Error('--ours and --base are needed');
  return o;
}

// The client's launch switches.
const SWITCHES = ['--no-sandbox', '--disable-dev-shm-usage', '--disable-gpu', '--disable-software-rasterizer',
                  '--disable-extensions'];
// Two windows side by side on a 1920-pixel screen, or three with a compared build.
const windowAt = (column, columns) => {
  const width = Math.floor(1920 / columns);
  return [`--window-position=${column * width},0`, `--window-size=${width},1000`];
};

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms); }),
  ]);
}

// Our reader as a child speaking one JSON line per command.
class Ours {
  constructor(program, chromium, env, window) {
    const args = ['--executable', chromium];
    for (const s of window) args.push('--switch', s);
    this.child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = [];
    this.waiters = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line); else this.lines.push(line);
    });
    this.child.on('exit', (code) => {
      for (const waiter of this.waiters.splice(0)) waiter(JSON.stringify({ ok: false, error: `exited with ${code}` }));
    });
  }
  next(ms, what) {
    const line = this.lines.shift();
    const promise = line !== undefined ? Promise.resolve(line) : new Promise((resolve) => this.waiters.push(resolve));
    return withTimeout(promise, ms, what).then((text) => {
      const reply = JSON.parse(text);
      if (!reply.ok) throw new Error(`${what}: ${reply.error}`);
      return reply;
    });
  }
  command(text, ms) {
    this.child.stdin.write(text + '\n');
    return this.next(ms, text.split(' ')[0]);
  }
  quit() {
    try { this.child.stdin.end('quit\n'); } catch (e) { /* already gone */ }
    setTimeout(() => { try { this.child.kill('SIGKILL'); } catch (e) { /* gone */ } }, 5000).unref();
  }
}

// Reads until two reads 200 ms apart agree (scripts of real pages may still add to the page).
async function settled(read) {
  let previous = null;
  for (let i = 0; i < 100; i++) {
    const text = await withTimeout(read(), 60000, 'evaluate');
    if (text === previous) return text;
    previous = text;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  throw new Error('the page text never settled');
}

function firstDifference(a, b) {
  let i = 0;
  while (i < a.length && i < b.length && a[i] === b[i]) i++;
  return { at: i, ours: JSON.stringify(a.slice(Math.max(0, i - 40), i + 40)), peer: JSON.stringify(b.slice(Math.max(0, i - 40), i + 40)) };
}

// Whether the page calls alert, confirm, prompt or print while it loads (or within half a second
// after), seen in a page of the reference browser that answers every dialog at once, so that no
// reader is ever left in front of one.
async function opensDialog(browser, url) {
  const probe = await browser.newPage();
  let seen = null;
  probe.on('dialog', (dialog) => {
    seen = seen || dialog.type();
    dialog.dismiss().catch(() => {});
  });
  try {
    await probe.evaluateOnNewDocument(() => {
      window.print = () => { window.benchPrintCalled = true; };
    });
    await withTimeout(probe.goto(url, { waitUntil: 'load', timeout: 30000 }), 40000, 'dialog probe');
    await new Promise((resolve) => setTimeout(resolve, 500));
    if (!seen && (await probe.evaluate(() => window.benchPrintCalled === true))) seen = 'print';
  } finally {
    await probe.close().catch(() => {});
  }
  return seen;
}

async function main() {
  const o = options();
  const profileRoot = fs.mkdtempSync(path.join(o.profileRoot, 'pagetext-'));
  const oursData = path.join(profileRoot, 'ours-data');
  fs.mkdirSync(oursData, { recursive: true });
  // The module keeps its profile under $XDG_DATA_HOME; a fresh one keeps this run apart.
  const columns = o.compare ? 3 : 2;
  const ours = new Ours(o.ours, o.chromium, { ...process.env, XDG_DATA_HOME: oursData }, windowAt(0, columns));
  let compared = null;
  let browser;
  try {
    await ours.next(30000, 'start');
    if (o.compare) {
      const comparedData = path.join(profileRoot, 'compared-data');
      fs.mkdirSync(comparedData, { recursive: true });
      compared = new Ours(o.compare, o.chromium, { ...process.env, XDG_DATA_HOME: comparedData }, windowAt(2, columns));
      await compared.next(30000, 'start (compared build)');
    }
    browser = await withTimeout(puppeteer.launch({
      executablePath: o.chromium, pipe: true, headless: false, defaultViewport: null,
      userDataDir: path.join(profileRoot, 'peer-profile'), args: [...SWITCHES, ...windowAt(1, columns)],
    }), 30000, 'puppeteer launch');
    const page = (await browser.pages())[0] || await browser.newPage();
    const read = () => page.evaluate(() => document.body.innerText);
    const result = { chromium: await browser.version(), sizes: {}, pages: {} };

    // Both readers, read by read in turn, on a page both have open and read once.
    const measure = async (entry, check) => {
      // A read the client gives up on (its 5 s body-read limit) is counted, not timed.
      const timeOurs = async (reader, prefix) => {
        const mine = await reader.command('read 1', 60000).catch((error) => ({ failed: error.message }));
        if (mine.failed) {
          entry[`${prefix}_failures`] = (entry[`${prefix}_failures`] || []).concat([mine.failed]);
        } else {
          (entry[`${prefix}_read_ms`] = entry[`${prefix}_read_ms`] || []).push(mine.read_ms[0]);
          (entry[`${prefix}_body_ms`] = entry[`${prefix}_body_ms`] || []).push(mine.body_ms[0]);
        }
      };
      for (let i = 0; i < o.runs; i++) {
        await timeOurs(ours, 'ours');
        if (compared) await timeOurs(compared, 'compare');
        const t0 = process.hrtime.bigint();
        const text = await withTimeout(read(), 60000, 'evaluate');
        entry.peer_ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
        check(text);
      }
    };

    for (const size of o.sizes) {
      const url = `${o.base}/text/${size}`;
      const marker = `END-OF-PAGE-${size}`;
      await ours.command(`open ${url} ${marker}`, 90000);
      if (compared) {
        await compared.command(`open ${url} ${marker}`, 90000);
        await compared.command('read 1', 60000);
      }
      await withTimeout(page.goto(url, { waitUntil: 'load', timeout: 60000 }), 70000, 'goto');
      await withTimeout(page.waitForFunction((m) => document.body && document.body.innerText.trim().endsWith(m),
                                             { timeout: 60000, polling: 100 }, marker), 70000, 'page load');
      // One untimed read each: the first innerText after a load may still lay the page out.
      const warm = await ours.command('read 1', 60000);
      const peerText = await read();
      const entry = { bytes: warm.bytes, peer_bytes: Buffer.byteLength(peerText), ours_read_ms: [], ours_body_ms: [],
                      peer_ms: [] };
      await measure(entry, (text) => {
        if (!text.trim().endsWith(marker)) throw new Error(`puppeteer read a partial page at ${size}`);
      });
      result.sizes[size] = entry;
    }

    for (const pagePath of o.pages) {
      const url = `${o.base}${pagePath}`;
      const dialog = await opensDialog(browser, url);
      if (dialog) {
        console.error(`pagetext: skipped ${pagePath}: it opens a dialog (${dialog}) as it loads`);
        result.pages[pagePath] = { skipped: `it opens a dialog (${dialog}) as it loads` };
        continue;
      }
      await withTimeout(page.goto(url, { waitUntil: 'load', timeout: 60000 }), 70000, 'goto');
      const title = await page.title();
      await ours.command(`load ${url} ${title}`, 90000);
      const peerText = await settled(read);
      const mine = await ours.command('text', 60000);
      const entry = { title, bytes: Buffer.byteLength(mine.text), peer_bytes: Buffer.byteLength(peerText),
                      same_text: mine.text === peerText, ours_read_ms: [], ours_body_ms: [], peer_ms: [] };
      if (!entry.same_text) entry.first_difference = firstDifference(mine.text, peerText);
      if (compared) {
        await compared.command(`load ${url} ${title}`, 90000);
        entry.compare_same_text = (await compared.command('text', 60000)).text === peerText;
      }
      await measure(entry, (text) => {
        if (text !== peerText) throw new Error(`puppeteer's text of ${pagePath} changed between reads`);
      });
      result.pages[pagePath] = entry;
    }
    console.log(JSON.stringify(result));
  } finally {
    ours.quit();
    if (compared) compared.quit();
    if (browser) await browser.close().catch(() => {});
    // Our browser may still be writing its profile while it quits.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    try { fs.rmSync(profileRoot, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 }); } catch (e) { /* left in the build tree */ }
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(`pagetext: ${error.message}`);
  process.exit(1);
});
