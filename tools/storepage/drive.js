// Runs a list of steps against the store page script in a running chromium
// and prints what the install button looked like after each step, as one
// JSON array. Connects to the browser only (puppeteer-core never starts
// one). Timers are moved by DevTools virtual time, so no step waits.
//
//   node drive.js <steps.json>
//
// steps.json: {"browser_url": "http://127.0.0.1:<port>", "steps": [...]},
// each step {"name", "action": "open" | "eval" | "advance", "url" | "script" | "ms"}.
"use strict";

const fs = require("fs");
const puppeteer = require("puppeteer-core");

const buttonId = "wrenmoor-chrome-extension-install";

function observe(id) {
  const button = document.getElementById(id);
  return {
    exists: !!button,
    state: button ? button.dataset.state || "" : "",
    label: button ? button.textContent : "",
    message: button ? button.dataset.message || "" : "",
    disabled: button ? button.disabled : false,
    background: button ? button.style.background : "",
    color: button ? button.style.color : "",
    cursor: button ? button.style.cursor : "",
    opacity: button ? button.style.opacity : "",
    sent: (window.__sentToBridge || []).slice(),
    injected: !!window.__injected,
  };
}

async function advance(cdp, ms) {
  const expired = new Promise((resolve) => cdp.once("Emulation.virtualTimeBudgetExpired", resolve));
  await cdp.send("Emulation.setVirtualTimePolicy", { policy: "advance", budget: ms });
  await expired;
}

async function main() {
  const input = JSON.parse(fs.readFileSync(process.argv[2], "utf8"));
  const browser = await puppeteer.connect({ browserURL: input.browser_url, defaultViewport: null });
  // Virtual time, once paused, stays in charge of its page: each "open"
  // loads a fresh page in real time and pauses it afterwards.
  let page = await browser.newPage();
  let cdp = await page.createCDPSession();
  let loaded = false;
  const out = [];
  try {
    for (const step of input.steps) {
      if (step.action === "open") {
        if (loaded) {
          await page.close();
          page = await browser.newPage();
          cdp = await page.createCDPSession();
        }
        await page.goto(step.url, { waitUntil: "load" });
        await cdp.send("Emulation.setVirtualTimePolicy", { policy: "pause" });
        loaded = true;
      } else if (step.action === "eval") {
        await page.evaluate(step.script);
      } else if (step.action === "advance") {
        await advance(cdp, step.ms);
      } else {
        throw new Error("unknown action " + step.action);
      }
      out.push(Object.assign({ name: step.name }, await page.evaluate(observe, buttonId)));
    }
  } finally {
    await page.close().catch(() => {});
    await browser.disconnect();
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((err) => {
  process.stderr.write(String((err && err.stack) || err) + "\n");
  process.exit(1);
});
