// What an operator on air relies on: keys that do what the focus says, a tally that never shows a
// mixer that went away as live, cross-talk only where there is a voice, a PTZ test that says what
// it knows, and a settings screen that saves only when asked.

import { createSocket } from "node:dgram";
import { FakeObs } from "./fake-obs.mjs";
import { Service, directorRequests, freePort, until } from "./harness.mjs";

// Presses Tab until `matches` holds for the focused element (described by its label and text).
async function tabTo(page, what, matches) {
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => {
      const e = document.activeElement;
      return { label: e?.getAttribute("aria-label") ?? "", text: e?.textContent?.trim() ?? "", group: e?.closest("[role=group]")?.getAttribute("aria-label") ?? "" };
    });
    if (matches(focused)) return;
  }
  throw new Error(`Tab never reached ${what}`);
}

// A service of its own whose three perspectives are on the scenes of a fake mixer, manual mode.
async function withMixer(servicePath, fn) {
  const mixer = await new FakeObs({ scenes: ["Scene 1", "Scene 2", "Scene 3"], program: "Scene 1" }).start();
  const own = new Service(servicePath, {
    perspectiveCount: 3,
    extra: { switcher: { activeType: "obs", obsHost: "127.0.0.1", obsPort: mixer.port }, director: { widePerspectiveId: "wide", mode: "manual" } },
  });
  await own.start();
  try {
    await fn(own, mixer);
  } finally {
    await own.stop();
    await mixer.stop().catch(() => {});
  }
}

const tallies = (page) => page.$$eval(".tile", (els) => els.map((e) => [e.dataset.id, e.querySelector(".tally-mark").textContent, e.classList.contains("held")]));

// Whether a screen pixel is grey (no hue to speak of).
function grey([r, g, b]) {
  return Math.max(r, g, b) - Math.min(r, g, b) < 24;
}

export function register({ test, expect, shot, tileNames, tallyOf, isCued, args }) {
  test("operator keys: a pointer leaves no focus behind, links included; a control reached with Tab keeps Space and Enter", async ({ service, browser }) => {
    expect((await service.api("POST", "/api/director/mode", { mode: "manual" })).json?.ok, "manual mode");
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    const sent = directorRequests(page);
    try {
      // To the director by a mouse click on the bottom bar's link: Enter is Go afterwards.
      await page.goto(service.origin + "/devices");
      await page.waitForSelector(".devices .card");
      await page.click('.bottombar a:has-text("Director")');
      await until("tiles", async () => (await tileNames(page)).length === 8);
      await page.keyboard.press("3");
      await until("Guest 2 cued", () => isCued(page, "p3"));
      await page.keyboard.press("Enter");
      await until("Go after a click on a link", () => sent.some((r) => r.what === "go"));
      expect((await page.evaluate(() => document.activeElement?.tagName)) === "BODY", "the clicked link kept the focus");

      // Pacing and Record reached with Tab: Space and Enter are theirs, not Go.
      sent.length = 0;
      await tabTo(page, "Relaxed", (f) => f.group === "Pacing" && f.text === "Relaxed");
      await page.keyboard.press("Space");
      await until("pacing sent", () => sent.some((r) => r.what === "pacing"));
      expect(sent[0].body.pacing === "relaxed", `Space on Relaxed sent ${JSON.stringify(sent)}`);
      await tabTo(page, "Record", (f) => f.text === "Record");
      await page.keyboard.press("Enter");
      await until("record sent", () => sent.some((r) => r.what === "record"));
      // A tile's Take reached with Tab: Enter and Space take that perspective.
      await tabTo(page, "Take Guest 2", (f) => f.label === "Take Guest 2");
      await page.keyboard.press("Enter");
      await until("the take", () => sent.filter((r) => r.what === "take").length === 1);
      await page.keyboard.press("Space");
      await until("a second take", () => sent.filter((r) => r.what === "take").length === 2);
      expect(sent.filter((r) => r.what === "take").every((r) => r.body.cameraId === "p3"), `takes ${JSON.stringify(sent)}`);
      expect(!sent.some((r) => r.what === "go"), `Space or Enter on a focused control sent Go: ${JSON.stringify(sent)}`);
      // The other keys stay the screen's even there.
      await page.keyboard.press("2");
      await until("Guest 1 cued by its key", () => isCued(page, "p2"));

      // A click on a tile lets the focus go: Enter is Go again.
      sent.length = 0;
      await page.getByRole("button", { name: "Preview Guest 1" }).click();
      await until("the cue", () => sent.some((r) => r.what === "preview"));
      await page.keyboard.press("Enter");
      await until("Go after a click", () => sent.some((r) => r.what === "go"));
    } finally {
      await page.close();
      await service.api("POST", "/api/director/pacing", { pacing: "normal" });
    }
  });

  test("mixer offline: the last shot shown as not live, the shot timer stopped, errors cleared when it is back, a disabled Go greyed", ({ browser }) =>
    withMixer(args.service, async (own, mixer) => {
      // The policy is bypassed for reading a pixel back through a data URL.
      const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "dark", bypassCSP: true });
      const page = await ctx.newPage();
      // The shot's time on air in the latest telemetry the page received.
      await page.addInitScript(() => {
        window.__lmShotMs = null;
        const Source = window.EventSource;
        window.EventSource = class extends Source {
          constructor(...a) {
            super(...a);
            this.addEventListener("message", (e) => {
              const d = JSON.parse(e.data).director;
              if (d) window.__lmShotMs = d.shotElapsedMs;
            });
          }
        };
      });
      await page.goto(own.origin + "/");
      await until("the mixer connected", () => page.$('.chip-ok:has-text("Mixer")'));
      await page.click('.tile[data-id="p2"] .tile-preview');
      await until("Guest 1 cued", async () => (await tallyOf(page, "p2")) === "CUED");
      const onAir = await until("a shot on air", async () => (await tallies(page)).find((t) => t[1] === "ON AIR"));
      await shot(page, "director-mixer-connected");

      await mixer.stop();
      await until("the mixer chip down", () => page.$('.chip-down:has-text("Mixer")'));
      const held = await until("the tally held", async () => {
        const t = await tallies(page);
        return t.find((x) => x[0] === onAir[0])?.[2] && t;
      });
      expect(!held.some((t) => t[1] === "ON AIR"), `a tile still on air without the mixer: ${JSON.stringify(held)}`);
      expect(JSON.stringify(held.find((t) => t[0] === onAir[0])) === JSON.stringify([onAir[0], "MIXER OFFLINE", true]), JSON.stringify(held));
      // The cue is not live either: dimmed with the same words, told apart from the last shot by its shape.
      expect(JSON.stringify(held.find((t) => t[0] === "p2")) === JSON.stringify(["p2", "MIXER OFFLINE", true]), JSON.stringify(held));
      const shapes = await page.$$eval(".tile.held .tally-mark svg > *", (els) => els.map((e) => [e.closest(".tile").dataset.id, e.tagName]));
      expect(JSON.stringify(shapes.sort()) === JSON.stringify([[onAir[0], "rect"], ["p2", "path"]].sort()), `held shapes ${JSON.stringify(shapes)}`);
      const dimmed = await page.$$eval(".tile.held .tally-mark", (els) => els.map((e) => getComputedStyle(e).color));
      const muted = await page.evaluate(() => {
        const probe = document.createElement("span");
        probe.style.color = "var(--muted)";
        document.body.append(probe);
        const colour = getComputedStyle(probe).color;
        probe.remove();
        return colour;
      });
      expect(dimmed.length === 2 && dimmed.every((c) => c === muted), `held tally colours ${JSON.stringify(dimmed)}, muted ${muted}`);
      const time = () => page.$eval(".shot-time", (e) => e.textContent).catch(() => null);
      // Stopped: the telemetry's time on air moves on by two seconds and more, drawn by the page
      // (its frame comes after the event's), and the timer still says what it said.
      const stopped = await time();
      const from = await page.evaluate(() => window.__lmShotMs);
      await until("the director's shot time two seconds on", () => page.evaluate((ms) => window.__lmShotMs >= ms + 2000, from));
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
      expect((await time()) === stopped, `the shot timer ran on without the mixer: ${stopped} then ${await time()}`);
      await shot(page, "director-mixer-offline");

      // An error while the mixer is away goes when the mixer is back, whatever the reply's words.
      await page.route("**/api/director/take", (route) =>
        route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: false, error: "cut refused: OBS link down" }) }),
      );
      await page.click('.tile[data-id="p1"] .tile-take');
      await until("the refusal", () => page.$('.status-line .notice-error:has-text("cut refused")'));
      await mixer.start(mixer.port);
      await until("the mixer back", () => page.$('.chip-ok:has-text("Mixer")'));
      await until("the refusal cleared", async () => (await page.$(".status-line .notice-error")) === null);

      // Without live data Go is off, and looks it: no colour left.
      await own.stop();
      await until("controls off", () => page.$("button.go[disabled]"));
      await page.mouse.move(0, 0);
      const box = await (await page.$("button.go")).boundingBox();
      const png = await page.screenshot({ clip: { x: box.x + 6, y: box.y + box.height / 2, width: 1, height: 1 } });
      const colour = await page.evaluate(async (b64) => {
        const img = new Image();
        img.src = "data:image/png;base64," + b64;
        await img.decode();
        const c = document.createElement("canvas");
        c.width = c.height = 1;
        c.getContext("2d").drawImage(img, 0, 0);
        return Array.from(c.getContext("2d").getImageData(0, 0, 1, 1).data.slice(0, 3));
      }, png.toString("base64"));
      expect(grey(colour), `a disabled Go still coloured: ${colour}`);
      await ctx.close();
    }));

  test("cross-talk only where there is a voice: a silent microphone beside a speaker is quiet", ({ browser }) =>
    withMixer(args.service, async (own) => {
      // The console's test values: the host speaks, Guest 1 is silent, the wide microphone picks up
      // the host at -25 dB (above the gate's -34 dB, held back as cross-talk).
      for (const [faderId, open, levelDb] of [[1, true, -10], [2, true, -125], [3, true, -25]])
        expect((await own.api("POST", "/api/dhd/mock", { faderId, open, levelDb })).json?.ok === true, `console mock ${faderId}`);
      const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
      await page.goto(own.origin + "/");
      // What shows (innerText leaves out words that are not visible) and what a screen reader hears with each tile.
      const speech = () => page.$$eval(".tile", (els) => els.map((e) => `${e.dataset.id}:${e.querySelector(".speaking").innerText}`).join(" "));
      await until("the host speaking", () => page.$('.tile[data-id="p1"] .speaking.on'));
      await until("the wide microphone as cross-talk", async () => (await speech()).includes("wide:cross-talk"));
      expect((await speech()) === "p1:speaking p2:quiet wide:cross-talk", `speech ${await speech()}`);
      const { nodes } = await (await page.context().newCDPSession(page)).send("Accessibility.getFullAXTree");
      const described = nodes
        .filter((n) => n.role?.value === "button" && /Preview /.test(n.name?.value ?? ""))
        .map((n) => `${n.name.value.replace(/.*Preview /s, "")}:${n.description?.value ?? ""}`)
        .join(" | ");
      expect(described === "Host:ON AIR speaking | Guest 1:quiet | Studio Wide:cross-talk", `descriptions ${described}`);
      await page.close();
    }));

  test("a saved gate threshold reaches an open director screen: its mark and the cross-talk word follow, saved here or elsewhere", async ({ browser }) => {
    // A service of its own: the host speaks, the wide microphone picks the host up at -25 dB.
    const own = new Service(args.service, { perspectiveCount: 3 });
    await own.start();
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    try {
      for (const [faderId, levelDb] of [[1, -10], [3, -25]])
        expect((await own.api("POST", "/api/dhd/mock", { faderId, open: true, levelDb })).json?.ok === true, `console mock ${faderId}`);
      const gate = (await own.api("GET", "/api/settings")).json.director.gateOpenThresholdDb;
      expect(gate < -25, `the gate opens at ${gate} dB, not below the wide microphone`);
      const director = await ctx.newPage();
      await director.goto(own.origin + "/");
      // Where the threshold mark stands on the meter's -60..0 dB scale, and what the wide tile says.
      const shows = async (db, word) => {
        const place = await director.$eval('.tile[data-id="wide"] .meter-threshold', (e) => e.style.left).catch(() => null);
        const said = await director.$eval('.tile[data-id="wide"] .speaking', (e) => e.innerText).catch(() => null);
        return place === `${(((db + 60) / 60) * 100).toFixed(1)}%` && said === word;
      };
      await until("the threshold as the screen opened, the wide microphone as cross-talk", () => shows(gate, "cross-talk"));

      // Saved on the settings screen of another page of this browser: above the wide microphone.
      const settings = await ctx.newPage();
      await settings.goto(own.origin + "/settings");
      await settings.fill("#director-gateOpenThresholdDb", "-20");
      await settings.click('button[type="submit"]');
      await settings.waitForSelector('.save-bar .notice-ok:has-text("Saved")');
      await settings.close();
      await until("the new threshold on the open screen, the wide microphone quiet", () => shows(-20, "quiet"));

      // Saved from another computer, which nothing announces: the screen still follows.
      await director.bringToFront();
      const doc = (await own.api("GET", "/api/settings")).json;
      doc.director.gateOpenThresholdDb = -40;
      expect((await own.api("POST", "/api/settings", doc)).json?.ok === true, "saved through the API");
      await until("the threshold saved elsewhere on the open screen", () => shows(-40, "cross-talk"));
    } finally {
      await ctx.close();
      await own.stop();
    }
  });

  test("PTZ test: a command is reported as sent, as answered only when the camera replied, and as refused when it answered an error", async ({ service, browser }) => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    // A VISCA camera that answers every datagram with an acknowledgement, from its own port.
    const camera = createSocket("udp4");
    camera.on("message", (_m, from) => camera.send(Buffer.from([0x90, 0x41, 0xff]), from.port, from.address));
    await new Promise((r) => camera.bind(0, "127.0.0.1", r));
    // One that refuses every command: "command not executable".
    const refuser = createSocket("udp4");
    refuser.on("message", (_m, from) => refuser.send(Buffer.from([0x90, 0x61, 0x41, 0xff]), from.port, from.address));
    await new Promise((r) => refuser.bind(0, "127.0.0.1", r));
    try {
      await page.goto(service.origin + "/devices");
      const card = page.locator(".card", { hasText: "PTZ camera test" });
      const notice = () => card.locator(".notice").textContent();
      const send = async (port, action) => {
        await card.locator('input[name="ptzIp"]').fill("127.0.0.1");
        await card.locator('input[name="ptzPort"]').fill(String(port));
        await card.locator("select").nth(1).selectOption(action);
        await card.locator('button[type="submit"]').click();
        return until(`the ${action} reported`, async () => {
          const text = await notice();
          return !/^Sending/.test(text) && text;
        });
      };
      const nobody = await freePort();
      const sent = await send(nobody, "preset");
      expect(sent === `Sent "preset" to 127.0.0.1:${nobody}. No answer came within 1 s: check that the camera moved.`, `with nothing listening: ${sent}`);
      for (const action of ["preset", "check"]) {
        const answered = await send(camera.address().port, action);
        expect(answered === `The camera at 127.0.0.1:${camera.address().port} answered "${action}".`, `with a camera: ${answered}`);
      }
      // A camera that answers with a VISCA error is shown refusing, with its reason.
      const refusing = await send(refuser.address().port, "preset");
      expect(refusing === `The camera at 127.0.0.1:${refuser.address().port} refused "preset": command not executable (90 61 41 FF).`, `with a refusing camera: ${refusing}`);
      expect((await card.locator(".notice").getAttribute("class")).includes("notice-error"), "a refusal is shown as an error");
      const silent = await send(nobody, "check");
      expect(/^No answer from 127\.0\.0\.1/.test(silent), `check with nothing listening: ${silent}`);
    } finally {
      camera.close();
      refuser.close();
      await page.close();
    }
  });

  test("settings: read once as the director opens, Enter in a field saves nothing, a field reached with Tab stays clear of the save bar", async ({ service, browser }) => {
    const page = await browser.newPage({ viewport: { width: 1024, height: 600 }, colorScheme: "dark" });
    const reads = [];
    page.on("request", (r) => r.url().endsWith("/api/settings") && reads.push(r.method()));
    try {
      // The speaking threshold on the meters comes from the settings: once it shows, they were read.
      // The screen looks again later by itself; only the reads begun before the marks showed count.
      await page.addInitScript(() => {
        new MutationObserver((_, watch) => {
          if (document.querySelectorAll(".tile .meter-threshold").length !== 8) return;
          window.__lmMarksAt = performance.now();
          watch.disconnect();
        }).observe(document, { childList: true, subtree: true });
      });
      await page.goto(service.origin + "/");
      await until("the threshold marks", () => page.evaluate(() => window.__lmMarksAt !== undefined));
      const opening = await page.evaluate(() =>
        performance.getEntriesByType("resource").filter((e) => new URL(e.name).pathname === "/api/settings" && e.startTime < window.__lmMarksAt).length,
      );
      expect(opening === 1 && reads[0] === "GET", `settings read ${opening} times as the director opened (${reads.join()})`);

      await page.goto(service.origin + "/settings");
      await page.waitForSelector("#director-minShotDurationMs");
      reads.length = 0;
      const before = await page.inputValue("#director-minShotDurationMs");
      await page.fill("#director-minShotDurationMs", String(Number(before) + 100));
      await page.keyboard.press("Enter");
      // A request made after the Enter is seen after any that the Enter made.
      await page.evaluate(() => fetch("/api/me"));
      await until("the marker request", () => page.evaluate(() => performance.getEntriesByName(location.origin + "/api/me").length > 0));
      expect(!reads.includes("POST"), `Enter saved the settings: ${reads.join()}`);
      expect(await page.$(".save-bar .unsaved"), "the edit is no longer unsaved");

      // Every field the keyboard moves to is above the save bar.
      await page.focus("#channels-0-name");
      const hidden = [];
      for (let i = 0; i < 60; i++) {
        await page.keyboard.press("Tab");
        const place = await page.evaluate(() => {
          const e = document.activeElement;
          if (!e || e.closest(".save-bar") || !e.matches("input, select, textarea")) return null;
          const r = e.getBoundingClientRect();
          return { id: e.id, bottom: r.bottom, bar: document.querySelector(".save-bar").getBoundingClientRect().top };
        });
        if (place && place.bottom > place.bar) hidden.push(`${place.id} ${Math.round(place.bottom - place.bar)} px`);
      }
      expect(hidden.length === 0, `fields under the save bar: ${hidden.join(", ")}`);
    } finally {
      await page.close();
    }
  });
}
