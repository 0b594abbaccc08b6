// Browser tests of the web UI: headless Chromium against the real service on loopback.
// usage: node run.mjs --service PATH_TO_PROGRAM --out FOLDER_FOR_SCREENSHOTS [--only NAME,...]
//        node run.mjs --service PATH_TO_PROGRAM --out FOLDER --budgets yes   (the timing budget
//        alone: a measurement for a quiet machine, kept out of the test suite)
// Prints one line per test and a closing "N passed, N failed" line; exits 1 on any failure.

import { mkdirSync, readdirSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { PASSWORD_DEADLINE_MS, Service, commandLine, launchBrowser, sleep, submitLogin, until } from "./harness.mjs";

const args = commandLine();
if (!args.service || !args.out) {
  console.error("usage: node run.mjs --service PROGRAM --out FOLDER [--only NAME,...]");
  process.exit(2);
}
const only = args.only ? args.only.split(",") : null;
mkdirSync(args.out, { recursive: true });

const REMOTE_HOST = "studio.test";
const PASSWORD = "Studio-Pass-1";
const results = [];
const tests = [];
const test = (name, fn, options = {}) => tests.push({ name, fn, ...options });

function expect(cond, message) {
  if (!cond) throw new Error(message);
}

async function shot(page, name) {
  await page.screenshot({ path: join(args.out, `${name}.png`) });
}

async function tileNames(page) {
  return page.$$eval(".tile .tile-name", (els) => els.map((e) => e.textContent));
}

async function tallyOf(page, id) {
  return page.$eval(`.tile[data-id="${id}"] .tally-mark`, (e) => e.textContent);
}

// Whether a tile shows the cue (its triangle): live, or dimmed while the video mixer is away, as
// it is for the service of these tests, whose mixer never answers.
async function isCued(page, id) {
  return (await page.$(`.tile.tally-preview[data-id="${id}"] .tally-mark svg path`)) !== null;
}

// ---------------------------------------------------------------------------------------------

test("director screen follows the director: tiles, preview tally, mode, pacing, take reaching the director", async ({ service, browser }) => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
  const violations = [];
  page.on("console", (m) => /Content.Security.Policy/i.test(m.text()) && violations.push(m.text()));
  const response = await page.goto(service.origin + "/");
  expect(/script-src 'self'/.test(response.headers()["content-security-policy"] ?? ""), "page carries its policy");
  await until("eight tiles", async () => (await tileNames(page)).length === 8);
  const names = await tileNames(page);
  expect(names[0] === "Host" && names[7] === "Studio Wide", `tile names ${JSON.stringify(names)}`);
  // Fits a 1280x800 tablet without scrolling.
  const scroll = await page.evaluate(() => document.scrollingElement.scrollHeight);
  expect(scroll <= 800, `director needs ${scroll} px of height`);

  await page.click('.segmented[aria-label="Mode"] button:has-text("Manual")');
  await until("manual mode", async () => (await service.api("GET", "/api/status")).json?.directorMode === "manual");
  await until("manual pressed", () => page.$('.segmented[aria-label="Mode"] button[aria-pressed="true"]:has-text("Manual")'));

  // In manual mode the cue stays where the operator put it.
  await page.click('.tile[data-id="p2"] .tile-preview');
  await until("Guest 1 cued", () => isCued(page, "p2"));
  expect((await page.$$(".tile.tally-preview")).length === 1, "one cued tile");
  await page.click('.segmented[aria-label="Pacing"] button:has-text("Relaxed")');
  await until("relaxed pacing", () => page.$('.segmented[aria-label="Pacing"] button[aria-pressed="true"]:has-text("Relaxed")'));
  const stored = (await service.api("GET", "/api/settings")).json;
  expect(stored.director.pacing === "relaxed", `stored pacing ${stored.director.pacing}`);

  // No mixer listens: the take reaches the director, which says why it could not cut.
  await page.click('.tile[data-id="p1"] .tile-take');
  await until("the director's refusal", () => page.$('.notice-error:has-text("not connected")'));
  await shot(page, "director");
  expect(violations.length === 0, `policy violations: ${violations.join("; ")}`);
  await page.close();
});

test("keyboard: digits preview, Shift+digits take, Space is Go, A and M switch the mode", async ({ service, browser }) => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
  await page.goto(service.origin + "/");
  await until("tiles", async () => (await tileNames(page)).length === 8);
  // Each key must reach the director with the right request; the page shows its answer.
  const press = async (key, path) => {
    const [request] = await Promise.all([page.waitForRequest((r) => r.url().endsWith(path)), page.keyboard.press(key)]);
    const response = await request.response();
    return { body: request.postDataJSON(), reply: await response.json() };
  };
  expect((await press("m", "/api/director/mode")).body.mode === "manual", "M asks for manual");
  await until("manual", async () => (await service.api("GET", "/api/status")).json?.directorMode === "manual");
  expect((await press("3", "/api/director/preview")).body.channelId === "p3", "3 previews the third tile");
  await until("Guest 2 cued", () => isCued(page, "p3"));
  const go = await press("Space", "/api/director/go");
  expect(go.reply.ok === false && go.reply.error, `Go answered ${JSON.stringify(go.reply)}`);
  await until("Go's answer shown", () => page.$(`.notice-error:has-text(${JSON.stringify(go.reply.error)})`));
  const take = await press("Shift+Digit1", "/api/director/take");
  expect(take.body.cameraId === "p1" && take.body.scene === "Scene 1" && take.body.input === 1,
    `Shift+1 takes the first tile with its scene and input: ${JSON.stringify(take.body)}`);
  expect(take.reply.ok === false && /not connected/.test(take.reply.error), `take answered ${JSON.stringify(take.reply)}`);
  expect((await press("a", "/api/director/mode")).body.mode === "auto", "A asks for auto");
  await until("auto", async () => (await service.api("GET", "/api/status")).json?.directorMode === "auto");
  // Focus is visible when moving by keyboard.
  await page.keyboard.press("Tab");
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  expect(outline !== "none", "focused control shows an outline");
  await page.close();
});

test("console test values reach the director: the fader's level and speaking show on its tile", async ({ service, browser }) => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
  await page.goto(service.origin + "/devices");
  await page.check('.card:has-text("Console") input[type="checkbox"]');
  await page.fill('input[name="faderId"]', "1");
  await page.fill('input[name="levelDb"]', "-6");
  await page.click('form[aria-label="Console test values"] button[type="submit"]');
  await page.waitForSelector('.notice-ok:has-text("console")');
  await page.click('.bottombar a:has-text("Director")');
  const fill = () => page.$eval('.tile[data-id="p1"] .meter', (m) => Number(m.getAttribute("aria-valuenow")));
  await until("Host's meter rises", async () => (await fill()) > -10);
  await until("Host speaking", () => page.$('.tile[data-id="p1"] .speaking.on'));
  // Back to silence.
  expect((await service.api("POST", "/api/dhd/mock", { faderId: 1, open: false, levelDb: -125 })).json?.ok === true, "mock");
  await until("Host's meter falls", async () => (await fill()) === -60);
  await page.close();
});

test("program video: an HLS source is read through the service's proxy, hls.js only where the browser needs it", async ({ service, browser }) => {
  // A playlist source on loopback; what it answers need not play, the way there is the point.
  const seen = [];
  const source = createServer((req, res) => {
    seen.push({ url: req.url, agent: req.headers["user-agent"] });
    res.on("error", () => {});
    res.writeHead(200, { "Content-Type": "application/vnd.apple.mpegurl" });
    res.end("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nsegment0.ts\n");
  });
  source.on("clientError", (_e, socket) => socket.destroy());
  await new Promise((r) => source.listen(0, "127.0.0.1", r));
  const url = `http://127.0.0.1:${source.address().port}/live.m3u8`;
  const doc = (await service.api("GET", "/api/settings")).json;
  doc.director.pgmStreamUrl = url;
  try {
    expect((await service.api("POST", "/api/settings", doc)).json?.ok === true, "stream URL stored");
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    const scripts = [];
    page.on("request", (r) => r.resourceType() === "script" && scripts.push(r.url()));
    const proxied = page.waitForRequest((r) => r.url().includes("/api/stream/pgm"));
    await page.goto(service.origin + "/");
    await page.waitForSelector('.video figcaption:has-text("Program")');
    await proxied;
    await until("the source asked through the proxy", () => seen.some((s) => s.url === "/live.m3u8"));
    expect(seen[0].agent === "Quenfeld-Lumastra/1.0", `source asked by ${seen[0].agent}`);
    // A browser that plays HLS itself needs no hls.js; one that does not gets it now.
    const native = await page.evaluate(() => document.createElement("video").canPlayType("application/vnd.apple.mpegurl") !== "");
    expect(native !== scripts.some((u) => /\/assets\/hls/.test(u)), `native HLS ${native}, scripts ${scripts.join(" ")}`);
    await page.close();
  } finally {
    doc.director.pgmStreamUrl = "";
    await service.api("POST", "/api/settings", doc);
    source.close();
  }
});

test("settings round trip; names from the API stay text; a refused update loses nothing", async ({ service, browser }) => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
  await page.goto(service.origin + "/settings");
  const nameField = "#channels-1-name";
  await page.waitForSelector(nameField);
  await shot(page, "settings");
  const hostile = '<img src=x onerror="window.__lmInjected=1">';
  await page.fill(nameField, hostile);
  await page.fill("#director-minShotDurationMs", "4200");
  await page.click('button[type="submit"]');
  await until("saved", () => page.$('.notice-ok:has-text("Saved")'));
  const doc = (await service.api("GET", "/api/settings")).json;
  expect(doc.channels[1].name === hostile, `stored name ${doc.channels[1].name}`);
  expect(doc.director.minShotDurationMs === 4200, `stored min shot ${doc.director.minShotDurationMs}`);
  expect(doc.channels.length === 8 && doc.channels[0].targetScene === "Scene 1", "other members kept");

  await page.goto(service.origin + "/");
  await until("hostile name shown as text", async () => (await tileNames(page)).includes(hostile));
  expect((await page.$$(".tile img")).length === 0, "no element made from a name");
  expect((await page.evaluate(() => window.__lmInjected)) === undefined, "no script ran from a name");

  // An OSC port beyond 65535 is refused before it is posted; the form keeps what was typed.
  await page.goto(service.origin + "/settings");
  await page.waitForSelector("#osc-port");
  await page.fill("#osc-port", "70000");
  await page.click('button[type="submit"]');
  await until("refusal", () => page.$('.notice-error:has-text("UDP port")'));
  expect((await page.inputValue("#osc-port")) === "70000", "typed value kept");
  await page.close();
});

test("other screens: devices, clients, account", async ({ service, browser }) => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
  for (const [path, name, ready] of [
    ["/devices", "devices", ".devices .card"],
    ["/clients", "clients", ".list-table tbody tr"],
    ["/account", "account", ".account .card"],
  ]) {
    await page.goto(service.origin + path);
    await page.waitForSelector(ready);
    await shot(page, name);
  }
  // The clients list shows this browser's own stream as a local client, without a disconnect.
  const rows = await page.goto(service.origin + "/clients").then(() => page.waitForSelector(".list-table tbody tr")).then(() =>
    page.$$eval(".list-table tbody tr", (trs) => trs.map((tr) => tr.textContent)),
  );
  expect(rows.some((r) => r.includes("this computer")), `clients ${JSON.stringify(rows)}`);
  expect((await page.$$('.list-table button:has-text("Disconnect")')).length === 0, "no disconnect for local clients");

  // Feedback without a mail account on this installation: the service's reason is shown and
  // the message stays in the form (nothing is sent anywhere).
  await page.goto(service.origin + "/account");
  await page.fill(".card:has-text('Feedback') textarea", "The wide shot comes too late.");
  await page.click(".card:has-text('Feedback') button[type='submit']");
  await page.waitForSelector('.notice-error:has-text("feedback is not configured on this installation")');
  expect((await page.inputValue(".card:has-text('Feedback') textarea")) === "The wide shot comes too late.", "message kept");
  await page.close();
});

test("the UI switch show_configuration off hides the settings screen", async ({ browser }) => {
  const plain = new Service(args.service, { perspectiveCount: 2, extra: { ui: { show_configuration: false } } });
  await plain.start();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    await page.goto(plain.origin + "/settings");
    await until("director instead of settings", async () => (await tileNames(page)).length === 2);
    expect((await page.$('.bottombar a:has-text("Settings")')) === null, "no settings tab");
    expect((await page.$(".settings")) === null, "no settings form");
    await page.close();
  } finally {
    await plain.stop();
  }
});

test("connection loss: reconnecting, grey tiles, live again after a service restart", async ({ service, browser }) => {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
  await page.goto(service.origin + "/");
  await until("live", () => page.$(".conn-live"));
  await service.stop();
  await until("reconnecting shown", () => page.$(".conn-reconnecting"));
  await until("tiles grey", async () => (await page.$$(".tile.stale")).length === 8);
  expect((await page.$$(".tile.tally-program, .tile.tally-preview")).length === 0, "no tally shown while stale");
  await shot(page, "reconnecting");
  await service.start();
  await until("live again", () => page.$(".conn-live"));
  await until("tiles live again", async () => (await page.$$(".tile.stale")).length === 0);
  await page.close();
});

test("first load stays within 80 KB of gzipped script and style", async ({ service, browser }) => {
  const page = await browser.newPage();
  const sizes = [];
  page.on("requestfinished", async (req) => {
    if (["script", "stylesheet"].includes(req.resourceType())) {
      const s = await req.sizes();
      sizes.push({ url: req.url(), bytes: s.responseBodySize });
    }
  });
  await page.goto(service.origin + "/", { waitUntil: "load" });
  await until("tiles", async () => (await tileNames(page)).length === 8);
  const total = sizes.reduce((a, s) => a + s.bytes, 0);
  console.log(`  first load: ${sizes.length} files, ${total} bytes as sent (${sizes.map((s) => s.url.split("/").pop() + " " + s.bytes).join(", ")})`);
  expect(total > 0 && total < 80 * 1024, `first load ${total} bytes`);
  expect(!sizes.some((s) => s.url.includes("hls")), "hls.js is not loaded without a stream");
  await page.close();
});

test("remote login: notice without a password, wrong password, login, embed mode without bars, lock-out countdown", async ({ service, browser, remote }) => {
  // No password yet: a remote browser is told where to set one.
  let ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
  let page = await ctx.newPage();
  await page.goto(remote + "/");
  await page.waitForSelector('.login-note:has-text("No UI password is set")');
  await ctx.close();

  expect((await service.api("POST", "/api/password", { password: PASSWORD })).status === 200, "password set");
  try {
    ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    page = await ctx.newPage();
    await page.goto(remote + "/");
    await page.waitForSelector("#password");
    await shot(page, "login");
    // The password check runs below the service's priority: on a busy machine it takes seconds.
    expect((await submitLogin(page, "Not-The-Password-1")) === 401, "a wrong password refused");
    await page.waitForSelector('.notice-error:has-text("wrong password")');
    expect((await submitLogin(page, PASSWORD)) === 200, "the password accepted");
    await until("director after login", async () => (await tileNames(page)).length === 8);
    expect((await ctx.cookies()).some((c) => c.name === "lumastra_session"), "session cookie kept");
    await ctx.close();

    // A program that embeds the page sends the password in its header: no bars, a session.
    ctx = await browser.newContext({ viewport: { width: 1024, height: 700 }, colorScheme: "dark", extraHTTPHeaders: { "X-Custom-Auth-Token": PASSWORD } });
    page = await ctx.newPage();
    await page.goto(remote + "/", { timeout: PASSWORD_DEADLINE_MS });
    await until("embedded director", async () => (await tileNames(page)).length === 8, PASSWORD_DEADLINE_MS);
    expect((await page.$('meta[name="lm-embed"]')) !== null, "page marked for embedding");
    expect((await page.$(".appbar")) === null && (await page.$(".bottombar")) === null, "no app bar, no bottom bar");
    expect((await ctx.cookies()).some((c) => c.name === "lumastra_session"), "embed load made a session");
    await shot(page, "embed");
    await ctx.close();

    // Wrong passwords until the service locks this address out: the form counts down. The page's
    // clock stands still after the load and is moved by hand, so the countdown is judged by the
    // seconds it was given, not by how fast the page runs. The service's locks double until one
    // outlasts the time between two tries, however long that is.
    ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    page = await ctx.newPage();
    await page.clock.install();
    await page.goto(remote + "/");
    await page.waitForSelector("#password");
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    let locked = null;
    for (let i = 0; i < 20 && !locked; ++i) {
      const status = await submitLogin(page, `Wrong-Pass-${i}`);
      expect(status === 401 || status === 429, `a wrong password answered ${status}`);
      locked = status === 429 ? await page.waitForSelector('button[type="submit"]:has-text("Wait")') : null;
      if (!locked) await page.waitForSelector('.notice-error:has-text("wrong password")');
    }
    expect(locked, "no countdown after 20 wrong passwords");
    const n = (t) => Number(/Wait (\d+) s/.exec(t)?.[1] ?? NaN);
    const first = await locked.textContent();
    expect(n(first) >= 1, `countdown "${first}"`);
    // A second and a half of the page's time (its ticking starts with the render's effects).
    await page.clock.runFor(1500);
    const later = await page.textContent('button[type="submit"]');
    expect(n(later) === n(first) - 1 || (n(first) === 1 && /Log in/.test(later)), `countdown from "${first}" to "${later}" in 1.5 s`);
    await ctx.close();
  } finally {
    // From this computer the password is cleared again, so that the other tests need none.
    await service.api("POST", "/api/password", { password: "" });
  }
});

// Times, from outside the page, each event handler of the page's event stream and each animation
// frame callback together with the render it schedules (Preact renders in a microtask queued by
// the frame's state change; a microtask queued after the callback runs after that render).
const TIMING_SCRIPT = `
  (() => {
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => raf((t) => {
      const start = performance.now();
      cb(t);
      queueMicrotask(() => performance.measure("lm-frame", { start }));
    });
    const slot = Object.getOwnPropertyDescriptor(EventSource.prototype, "onmessage");
    Object.defineProperty(EventSource.prototype, "onmessage", {
      get() { return slot.get.call(this); },
      set(fn) {
        slot.set.call(this, function (e) {
          const start = performance.now();
          fn.call(this, e);
          performance.measure("lm-event", { start });
        });
      },
    });
  })();`;

test("telemetry of 16 perspectives at the director's rate costs under 4 ms of main-thread time per event", async ({ browser }) => {
  const big = new Service(args.service, { perspectiveCount: 16 });
  await big.start();
  try {
    // The same events on the account screen (no tiles) are the baseline beside the director.
    const figures = {};
    for (const [screen, path] of [["account screen", "/account"], ["director", "/"]]) {
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
      await page.addInitScript(TIMING_SCRIPT);
      await page.goto(big.origin + path);
      await until("the stream", () => page.$(".conn-live"));
      if (path === "/") await until("sixteen tiles", async () => (await tileNames(page)).length === 16);
      await sleep(1000);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Performance.enable");
      const metric = async () =>
        Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
      const marks = () =>
        page.evaluate(() => {
          const sum = (name) => performance.getEntriesByName(name).reduce((a, e) => a + e.duration, 0);
          return { events: performance.getEntriesByName("lm-event").length, busy: sum("lm-event") + sum("lm-frame") };
        });
      const seconds = 8;
      // The console's levels move as in a show: four faders get a new level every 50 ms.
      let moving = true;
      const levels = (async () => {
        for (let tick = 0; moving; tick++) {
          await Promise.all([0, 1, 2, 3].map((k) => {
            const faderId = ((tick * 4 + k) % 16) + 1;
            return big.api("POST", "/api/dhd/mock", { faderId, open: true, levelDb: -60 + ((tick * 37 + k * 11) % 54) });
          }));
          await sleep(50);
        }
      })();
      await sleep(1000);
      const before = await metric();
      const m0 = await marks();
      await sleep(seconds * 1000);
      const m1 = await marks();
      moving = false;
      await levels;
      const after = await metric();
      const events = m1.events - m0.events;
      const perEvent = (m1.busy - m0.busy) / events;
      const per = (name) => ((after[name] - before[name]) * 1000) / events;
      const allPerEvent = per("TaskDuration");
      console.log(
        `  ${screen}: ${events} events in ${seconds} s; handlers and renders ${perEvent.toFixed(2)} ms per event; ` +
          `all main-thread tasks ${allPerEvent.toFixed(2)} ms per event (script ${per("ScriptDuration").toFixed(2)}, ` +
          `style ${per("RecalcStyleDuration").toFixed(2)}, layout ${per("LayoutDuration").toFixed(2)})`,
      );
      expect(events >= seconds * 10, `only ${events} telemetry events`);
      // The budget is all of the main thread's work per event, not only the page's own script.
      figures[screen] = allPerEvent;
      await page.close();
    }
    expect(figures.director < 4, `${figures.director.toFixed(2)} ms of main-thread time per event ` +
      `(the account screen: ${figures["account screen"].toFixed(2)} ms)`);
  } finally {
    await big.stop();
  }
}, { budget: true });

// ---------------------------------------------------------------------------------------------

// Further suites live beside this file as suite-*.mjs, each exporting register(context).
{
  const here = dirname(fileURLToPath(import.meta.url));
  const context = { test, expect, shot, tileNames, tallyOf, isCued, args, REMOTE_HOST, PASSWORD };
  for (const file of readdirSync(here).filter((f) => /^suite-.*\.mjs$/.test(f)).sort()) {
    (await import(join(here, file))).register(context);
  }
}

const binary = args.service;
const service = new Service(binary, { perspectiveCount: 8 });
let browser;
try {
  await service.start();
  browser = await launchBrowser([`--host-resolver-rules=MAP ${REMOTE_HOST} 127.0.0.1`]);
  for (const t of tests) {
    if (only && !only.some((o) => t.name.startsWith(o))) continue;
    if (Boolean(t.budget) !== Boolean(args.budgets)) continue;
    const started = Date.now();
    try {
      if (service.exited) await service.start();
      await t.fn({ service, browser, remote: `http://${REMOTE_HOST}:${service.port}`, PASSWORD });
      results.push({ name: t.name, ok: true });
      console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
    } catch (e) {
      results.push({ name: t.name, ok: false });
      console.log(`FAIL ${t.name}: ${e.stack || e}`);
    }
  }
} finally {
  await browser?.close();
  await service.stop().catch(() => {});
}
const failed = results.filter((r) => !r.ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
