// Connects a DevTools client to a running browser (it never starts one),
// opens a page (a page of its own, or the address given), evaluates a
// script in it and prints one JSON line:
// {"client": ..., "result": ..., "pages": ..., "title": ..., "cookies": [names]}.
//
//   node drive.js puppeteer <browser WebSocket URL> [page address]
//   node drive.js playwright <DevTools HTTP base URL> [page address]
"use strict";

const script = "[1, 2, 3].map((n) => n * 7).reduce((a, b) => a + b, 0) + document.title.length";
const html = "data:text/html,<title>gateway</title><p>drive</p>";

async function withPuppeteer(endpoint, address) {
  const puppeteer = require("puppeteer-core");
  const browser = await puppeteer.connect({ browserWSEndpoint: endpoint, defaultViewport: null });
  try {
    const page = await browser.newPage();
    await page.goto(address, { waitUntil: "load" });
    const result = await page.evaluate(script);
    const pages = (await browser.pages()).length;
    const title = await page.title();
    const cookies = (await browser.cookies()).map((c) => c.name);
    await page.close();
    return { result, pages, title, cookies };
  } finally {
    await browser.disconnect();
  }
}

async function withPlaywright(endpoint, address) {
  const { chromium } = require("playwright-core");
  const browser = await chromium.connectOverCDP(endpoint);
  try {
    const context = browser.contexts()[0];
    const page = await context.newPage();
    await page.goto(address, { waitUntil: "load" });
    const result = await page.evaluate(script);
    const pages = context.pages().length;
    const title = await page.title();
    const cookies = (await context.cookies()).map((c) => c.name);
    await page.close();
    return { result, pages, title, cookies };
  } finally {
    // Disconnects, leaving the browser running, and removes the client's
    // temporary artifacts folder, which an exit without it leaves behind.
    await browser.close();
  }
}

async function main() {
  const [client, endpoint, address] = process.argv.slice(2);
  const drive = { puppeteer: withPuppeteer, playwright: withPlaywright }[client];
  if (!drive || !endpoint) throw new Error("usage: node drive.js puppeteer|playwright <endpoint> [page address]");
  const out = await drive(endpoint, address || html);
  process.stdout.write(JSON.stringify({ client, ...out }) + "\n");
}

main().then(
  () => process.exit(0),
  (err) => {
    process.stderr.write(String((err && err.stack) || err) + "\n");
    process.exit(1);
  },
);
