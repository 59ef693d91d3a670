// Connects a DevTools client to a running browser (it never starts one),
// opens a page, evaluates a script in it and prints one JSON line:
// {"client": ..., "result": ..., "pages": ...}.
//
//   node drive.js puppeteer <browser WebSocket URL>
//   node drive.js playwright <DevTools HTTP base URL>
"use strict";

const script = "[1, 2, 3].map((n) => n * 7).reduce((a, b) => a + b, 0) + document.title.length";
const html = "data:text/html,<title>gateway</title><p>drive</p>";

async function withPuppeteer(endpoint) {
  const puppeteer = require("puppeteer-core");
  const browser = await puppeteer.connect({ browserWSEndpoint: endpoint, defaultViewport: null });
  try {
    const page = await browser.newPage();
    await page.goto(html, { waitUntil: "load" });
    const result = await page.evaluate(script);
    const pages = (await browser.pages()).length;
    await page.close();
    return { result, pages };
  } finally {
    await browser.disconnect();
  }
}

async function withPlaywright(endpoint) {
  const { chromium } = require("playwright-core");
  const browser = await chromium.connectOverCDP(endpoint);
  try {
    const context = browser.contexts()[0];
    const page = await context.newPage();
    await page.goto(html, { waitUntil: "load" });
    const result = await page.evaluate(script);
    const pages = context.pages().length;
    await page.close();
    return { result, pages };
  } finally {
    // Disconnects, leaving the browser running, and removes the client's
    // temporary artifacts folder, which an exit without it leaves behind.
    await browser.close();
  }
}

async function main() {
  const [client, endpoint] = process.argv.slice(2);
  const drive = { puppeteer: withPuppeteer, playwright: withPlaywright }[client];
  if (!drive || !endpoint) throw new Error("usage: node drive.js puppeteer|playwright <endpoint>");
  const out = await drive(endpoint);
  process.stdout.write(JSON.stringify({ client, ...out }) + "\n");
}

main().then(
  () => process.exit(0),
  (err) => {
    process.stderr.write(String((err && err.stack) || err) + "\n");
    process.exit(1);
  },
);
