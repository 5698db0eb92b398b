// Opens tests/http_page/index.html in headless Chromium with the address
// given as the first argument (the page's query: endpoint and token) and
// prints the page's report as a JSON line twice a second until stdin closes.
import { chromium } from 'playwright-core';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const page_file = path.join(here, '..', '..', 'http_page', 'index.html');
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

async function main() {
  // No name look-ups anywhere, but the endpoint's address stays reachable.
  const endpoint = new URL(new URLSearchParams(process.argv[2]).get('endpoint'));
  const args = ['--disable-gpu', '--disable-quic',
                `--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE ${endpoint.hostname}`];
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args });
  let done = false;
  process.stdin.on('end', () => { done = true; });
  process.stdin.resume();
  try {
    const page = await browser.newPage();
    page.on('console', (m) => process.stderr.write(`console: ${m.text()}\n`));
    await page.goto(pathToFileURL(page_file).href + '?' + process.argv[2]);
    while (!done) {
      out(await page.evaluate(() => window.report));
      await new Promise((r) => setTimeout(r, 500));
    }
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => { out({ phase: 'fatal', error: String(e) }); process.exit(1); });
