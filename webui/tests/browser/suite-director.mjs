// The director screen during a live show: keys whatever has focus, touch that cues, a screen that
// does not move, state that is gone not shown as live, meters, sizes, contrast and names.

import { join } from "node:path";
import { Service, accessibilityViolations, directorRequests, pageCaughtUp, until } from "./harness.mjs";

// One telemetry event as the director sends it, for the eight perspectives of the test service.
const NAMES = ["Host", "Guest 1", "Guest 2", "Guest 3", "Producer", "Caller", "Band", "Studio Wide"];
function telemetry({ director = {}, channels = {} } = {}) {
  const ids = ["p1", "p2", "p3", "p4", "p5", "p6", "p7", "wide"];
  return {
    type: "telemetry",
    ui: { show_configuration: true, showKebabRemote: false },
    director: {
      mode: "manual", pacing: "normal", activeCameraId: "wide", activeShotType: "wide", activeSpeakerChId: "", activeInput: 8,
      activeScene: "Scene 8", shotElapsedMs: 1000, minHoldRemainingMs: 0, activeSpeakerCount: 0, nextRecommendedCameraId: "",
      previewCameraId: "", previewInput: 0, previewScene: "", switcherStatus: "Connected", dhdConnected: true, dhdEnabled: true,
      brightsignEnabled: false, brightsignConnected: false, recording: false, scenes: [], ...director,
    },
    channels: ids.map((id, i) => ({
      id, name: NAMES[i], hasAudio: true, levelDb: -125, gateOpen: false, bleedSuppressed: false, faderOpen: true, faderOn: true,
      speaking: false, onAir: id === "wide", cued: false, targetCameraId: id, targetInput: i + 1, targetScene: `Scene ${i + 1}`,
      ...(channels[id] ?? {}),
    })),
  };
}

// The page's event stream answered by the test: each (re)connection gets the state of the moment
// and ends, and the browser reconnects after 300 ms, so the telemetry stays fresh.
async function fakeStream(page, state) {
  await page.route("**/api/events/stream", (route) =>
    route.fulfill({
      status: 200,
      headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" },
      body: `retry: 300\n\ndata: ${JSON.stringify(telemetry(state.current))}\n\n`,
    }),
  );
}

// The colour of one screen pixel, read back from a screenshot (the context must bypass the policy
// for the data URL).
async function pixel(page, x, y) {
  const png = await page.screenshot({ clip: { x: Math.round(x), y: Math.round(y), width: 1, height: 1 } });
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = "data:image/png;base64," + b64;
    await img.decode();
    const c = document.createElement("canvas");
    c.width = c.height = 1;
    const g = c.getContext("2d");
    g.drawImage(img, 0, 0);
    return Array.from(g.getImageData(0, 0, 1, 1).data.slice(0, 3));
  }, png.toString("base64"));
}

// A service of its own with three perspectives in manual mode (nothing cued on its start), and a
// page on its director screen.
async function withOwnService(browser, servicePath, colorScheme, fn) {
  const own = new Service(servicePath, { perspectiveCount: 3, extra: { director: { widePerspectiveId: "wide", mode: "manual" } } });
  await own.start();
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme });
    await page.goto(own.origin + "/");
    await until("tiles", async () => (await page.$$(".tile")).length === 3);
    await fn(own, page);
    await page.close();
  } finally {
    await own.stop();
  }
}

const rects = (page) => page.$$eval(".tile", (els) => els.map((e) => JSON.stringify(e.getBoundingClientRect())));
const statusText = (page) => page.$eval(".status-line", (e) => e.textContent.trim());

export function register({ test, expect, shot, tileNames, tallyOf, isCued, args }) {
  test("director keys after a click: Space is Go (not the clicked button), digits cue, A and M switch", async ({ service, browser }) => {
    expect((await service.api("POST", "/api/director/mode", { mode: "manual" })).json?.ok, "manual mode");
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    const sent = directorRequests(page);
    await page.goto(service.origin + "/");
    await until("tiles", async () => (await tileNames(page)).length === 8);
    await page.getByRole("button", { name: "Take Producer" }).click();
    await until("the take sent", () => sent.some((r) => r.what === "take"));
    await page.keyboard.press("2");
    await until("Guest 1 cued", () => isCued(page, "p2"));
    sent.length = 0;
    await page.keyboard.press("Space");
    await until("Go sent", () => sent.some((r) => r.what === "go"));
    await page.keyboard.press("Enter");
    await until("a second Go", () => sent.filter((r) => r.what === "go").length === 2);
    await pageCaughtUp(page);
    expect(!sent.some((r) => r.what === "take"), `Space or Enter pressed the clicked button again: ${JSON.stringify(sent)}`);
    // The mode keys work after a click too.
    await page.getByRole("button", { name: "Preview Guest 2" }).click();
    sent.length = 0;
    await page.keyboard.press("a");
    await until("A sent", () => sent.some((r) => r.what === "mode" && r.body.mode === "auto"));
    await page.keyboard.press("m");
    await until("M sent", () => sent.some((r) => r.what === "mode" && r.body.mode === "manual"));
    // The clicked button let go of the focus.
    expect((await page.evaluate(() => document.activeElement?.tagName)) !== "BUTTON", "a clicked button keeps the focus");
    // A link reached by keyboard keeps Space and Enter: Enter follows it to the other screen.
    await page.focus('.bottombar a:has-text("Clients")');
    sent.length = 0;
    await page.keyboard.press("Space");
    await page.keyboard.press("Enter");
    await until("the clients screen", () => page.$(".list-table"));
    await pageCaughtUp(page);
    expect(!sent.some((r) => r.what === "go"), `Space on a focused link sent Go: ${JSON.stringify(sent)}`);
    await page.close();
  });

  test("director touch: a tap on a tile cues it, Take is its own named button", async ({ service, browser }) => {
    expect((await service.api("POST", "/api/director/mode", { mode: "manual" })).json?.ok, "manual mode");
    const ctx = await browser.newContext({ viewport: { width: 1024, height: 768 }, hasTouch: true, colorScheme: "dark" });
    const page = await ctx.newPage();
    const sent = directorRequests(page);
    await page.goto(service.origin + "/");
    await until("tiles", async () => (await tileNames(page)).length === 8);
    await page.tap('.tile[data-id="p3"] .tile-name');
    await until("Guest 2 cued", () => isCued(page, "p3"));
    expect(sent.length === 1 && sent[0].what === "preview" && sent[0].body.channelId === "p3", `a tap sent ${JSON.stringify(sent)}`);
    // Every tile's buttons say which perspective they act on.
    for (const name of await tileNames(page)) {
      expect((await page.getByRole("button", { name: `Take ${name}`, exact: true }).count()) === 1, `no "Take ${name}" button`);
      expect((await page.getByRole("button", { name: `Preview ${name}`, exact: true }).count()) === 1, `no "Preview ${name}" button`);
    }
    await page.getByRole("button", { name: "Take Guest 2" }).tap();
    await until("the take sent", () => sent.some((r) => r.what === "take" && r.body.cameraId === "p3"));
    await ctx.close();
  });

  test("director messages: the tiles never move, success fades, an error clears when its cause is over", ({ browser }) =>
    withOwnService(browser, args.service, "dark", async (own, page) => {
      const before = await rects(page);
      const unmoved = async (what) => expect(JSON.stringify(await rects(page)) === JSON.stringify(before), `tiles moved after ${what}`);
      // Nothing is cued on a fresh start: Go says so, and the line goes once something is cued.
      await page.click("button.go");
      await until("the refusal", () => page.$('.status-line .notice-error:has-text("nothing in preview")'));
      await unmoved("an error");
      expect((await own.api("POST", "/api/director/preview", { channelId: "p2" })).json?.ok, "cued from outside");
      await until("the error gone once something is cued", async () => (await statusText(page)) === "");
      await unmoved("the error went");
      await page.click('.tile[data-id="p1"] .tile-preview');
      await until("the success line", () => page.$('.status-line .notice-ok:has-text("Host cued")'));
      await unmoved("a success line");
      await until("the success line faded", async () => (await statusText(page)) === "");
      // A slow answer to an earlier action does not wipe the line of a newer one. The pacing's
      // answer is held back until the newer line shows; the page notes what its status line says
      // once it has handled that answer, and when the newer line appeared (a success line fades by
      // itself after a few seconds of the page's clock).
      await page.evaluate(() => {
        window.__lmHandled = [];
        const plain = window.fetch;
        window.fetch = (...a) =>
          plain(...a).then((res) => {
            const text = res.text.bind(res);
            res.text = () =>
              text().finally(() =>
                setTimeout(() => window.__lmHandled.push({ url: String(a[0]), at: Date.now(), line: document.querySelector(".status-line").textContent }), 0),
              );
            return res;
          });
        window.__lmCuedAt = 0;
        const line = document.querySelector(".status-line");
        new MutationObserver(() => {
          if (!window.__lmCuedAt && /Guest 1 cued/.test(line.textContent)) window.__lmCuedAt = Date.now();
        }).observe(line, { childList: true, subtree: true, characterData: true });
      });
      let release;
      const held = new Promise((r) => (release = r));
      await page.route("**/api/director/pacing", async (route) => {
        await held;
        await route.continue();
      });
      await page.click('.segmented[aria-label="Pacing"] button:has-text("Fast")');
      await page.click('.tile[data-id="p2"] .tile-preview');
      await until("the newer success line", () => page.$('.status-line .notice-ok:has-text("Guest 1 cued")'));
      release();
      const handled = await until("the pacing's answer handled", () =>
        page.evaluate(() => window.__lmHandled.find((h) => h.url.endsWith("/api/director/pacing"))),
      );
      const cuedAt = await page.evaluate(() => window.__lmCuedAt);
      expect(/Guest 1 cued/.test(handled.line) || handled.at - cuedAt >= 4000,
        `the pacing's late answer wiped the newer line ${handled.at - cuedAt} ms after it showed: "${handled.line}"`);
      await until("fast", () => page.$('.segmented[aria-label="Pacing"] button[aria-pressed="true"]:has-text("Fast")'));
      await unmoved("a pacing change");
    }));

  test("director without live data: controls off and nothing pressed; manual mode unmistakable", ({ browser }) =>
    withOwnService(browser, args.service, "light", async (own, page) => {
      await until("manual banner", () => page.$('.controls.manual .mode-banner:has-text("Manual mode")'));
      const rowColour = () => page.$eval(".controls", (e) => getComputedStyle(e).backgroundColor);
      const manualColour = await rowColour();
      expect((await own.api("POST", "/api/director/mode", { mode: "auto" })).json?.ok, "auto");
      await until("banner gone", async () => (await page.$(".mode-banner")) === null);
      expect((await rowColour()) !== manualColour, `the control row looks the same in both modes (${manualColour})`);
      await own.stop();
      await until("tiles grey", async () => (await page.$$(".tile.stale")).length === 3);
      const live = await page.$$eval(".controls button:not([disabled]), .tile button:not([disabled])", (els) => els.map((e) => e.textContent));
      expect(live.length === 0, `controls still enabled without data: ${live.join(", ")}`);
      expect((await page.$$('.controls [aria-pressed="true"]')).length === 0, "a mode or pacing still shown as in force");
      await page.keyboard.press("1");
      await until("a key says nothing was sent", () => page.$('.status-line .notice-error:has-text("no live data")'));
    }));

  test("director with a recording, cross-talk and levels: auto-mode note, stop confirmed, meters by level", async ({ service, browser }) => {
    const state = {
      current: {
        director: { mode: "auto", activeCameraId: "p1", activeShotType: "manual", minHoldRemainingMs: 2500, recording: true },
        channels: {
          p1: { onAir: true, levelDb: -50 },
          p2: { bleedSuppressed: true, levelDb: -30 },
          p3: { levelDb: -3, speaking: true, gateOpen: true },
          wide: { onAir: false },
        },
      },
    };
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "dark", bypassCSP: true });
    const page = await ctx.newPage();
    await fakeStream(page, state);
    const sent = directorRequests(page);
    await page.route("**/api/director/record", (route) =>
      route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, recording: false }) }),
    );
    await page.goto(service.origin + "/");
    await until("tiles", async () => (await tileNames(page)).length === 8);

    // A manual shot in auto mode: the line says the director may cut away, with the hold.
    await until("the auto-mode note", async () => /Auto mode: the director may cut away from Host after 2\.5 s/.test(await statusText(page)));
    await until("cross-talk shown", async () => (await page.innerText('.tile[data-id="p2"] .speaking')) === "cross-talk");

    // The meters: -50 dB ends in the green zone, -3 dB in the red one, whatever the fill.
    const reads = (id) => page.$eval(`.tile[data-id="${id}"] .meter`, (e) => e.getAttribute("aria-valuenow"));
    await until("the meters at their levels", async () => (await reads("p1")) === "-50" && (await reads("p3")) === "-3");
    const meter = async (id) => (await page.$(`.tile[data-id="${id}"] .meter`)).boundingBox();
    const m1 = await meter("p1");
    const m3 = await meter("p3");
    const low = await pixel(page, m1.x + (m1.width * 10) / 60 - 10, m1.y + m1.height / 2);
    const high = await pixel(page, m3.x + (m3.width * 57) / 60 - 10, m3.y + m3.height / 2);
    expect(low[1] > low[0] + 40, `-50 dB ends in ${low}, not green`);
    expect(high[0] > high[1] + 60, `-3 dB ends in ${high}, not red`);
    expect((await page.$$(".tile .meter-threshold")).length === 8, "the speaking threshold is marked");
    // The peak stays after the level fell.
    state.current.channels.p3 = { levelDb: -50 };
    await until("p3 fell", async () => (await page.$eval('.tile[data-id="p3"] .meter', (e) => e.getAttribute("aria-valuenow"))) === "-50");
    const peak = await page.$eval('.tile[data-id="p3"] .meter-peak', (e) => e.getBoundingClientRect().left).catch(() => null);
    expect(peak !== null && peak > m3.x + m3.width * 0.9, `no peak held near -3 dB (${peak})`);

    // Record while recording: a confirmation first, nothing sent until the stop is confirmed.
    await until("the time recorded", async () => /\d:\d\d/.test(await page.textContent("button.record")));
    await page.click("button.record");
    await until("the confirmation", () => page.$("dialog.confirm[open]"));
    // The safe answer has the focus: Space keeps the recording (and is no Go while the dialog is open).
    await page.keyboard.press("Space");
    await until("the confirmation closed by Space", async () => (await page.$("dialog.confirm[open]")) === null);
    await page.click("button.record");
    await page.click('dialog.confirm button:has-text("Keep recording")');
    await until("the confirmation closed", async () => (await page.$("dialog.confirm[open]")) === null);
    expect(!sent.some((r) => r.what === "record"), `record sent without a confirmation: ${JSON.stringify(sent)}`);
    await page.click("button.record");
    await page.click('dialog.confirm button:has-text("Stop recording")');
    await until("the stop sent", () => sent.some((r) => r.what === "record"));
    expect(sent.filter((r) => r.what === "record").map((r) => r.body.record).join() === "false", JSON.stringify(sent));
    expect(!sent.some((r) => r.what === "go"), "Space in the dialog reached Go");
    await ctx.close();
  });

  test("director sizes: tiles fill 1920x1080, eight fit 1280x800 and 1024x768, a phone scrolls down only", async ({ service, browser }) => {
    for (const [width, height, minTile] of [[1920, 1080, 300], [1280, 800, 200], [1024, 768, 180]]) {
      const page = await browser.newPage({ viewport: { width, height }, colorScheme: "dark" });
      await page.goto(service.origin + "/");
      await until("tiles", async () => (await tileNames(page)).length === 8);
      const measure = () => page.evaluate(() => {
        const tiles = [...document.querySelectorAll(".tile")].map((e) => e.getBoundingClientRect());
        const px = (sel) => parseFloat(getComputedStyle(document.querySelector(sel)).fontSize);
        return {
          scroll: document.scrollingElement.scrollHeight,
          lowest: Math.max(...tiles.map((r) => r.bottom)),
          bar: document.querySelector(".bottombar").getBoundingClientRect().top,
          smallest: Math.min(...tiles.map((r) => r.height)),
          name: px(".tile-name"),
          tally: px(".tile-top"),
        };
      });
      const good = (m) => m.scroll <= height && m.lowest <= m.bar && m.smallest >= minTile;
      // The grid follows the size it is given: wait for the layout to settle, then judge it.
      const m = await until(`${width}x${height} laid out`, async () => {
        const now = await measure();
        return good(now) && now;
      }).catch(() => measure());
      expect(good(m), `${width}x${height}: ${JSON.stringify(m)}`);
      if (width === 1920) expect(m.name >= 40 && m.tally >= 24, `1920x1080: name ${m.name} px, tally ${m.tally} px`);
      await page.close();
    }
    const page = await browser.newPage({ viewport: { width: 390, height: 844 }, colorScheme: "dark" });
    await page.goto(service.origin + "/");
    await until("tiles", async () => (await tileNames(page)).length === 8);
    const phone = await page.evaluate(() => ({
      wide: document.scrollingElement.scrollWidth,
      cut: [...document.querySelectorAll(".bottombar a")].filter((a) => a.scrollWidth > a.clientWidth || a.getBoundingClientRect().right > 390).map((a) => a.textContent),
    }));
    expect(phone.wide <= 390 && phone.cut.length === 0, `phone: ${JSON.stringify(phone)}`);
    await shot(page, "director-phone");
    // At the end of the page the last tile is above the bar, not under it.
    await page.evaluate(() => window.scrollTo(0, document.scrollingElement.scrollHeight));
    const covered = await page.evaluate(() => {
      const tiles = [...document.querySelectorAll(".tile")];
      return tiles[tiles.length - 1].getBoundingClientRect().bottom - document.querySelector(".bottombar").getBoundingClientRect().top;
    });
    expect(covered <= 0, `the bar covers ${covered} px of the last tile`);
    await page.goto(service.origin + "/manual/user_manual_en.html");
    const langs = await page.evaluate(() => ({ row: document.querySelector("nav.langs").scrollWidth, page: document.scrollingElement.scrollWidth }));
    expect(langs.row <= 390 && langs.page <= 390, `manual at 390 px: ${JSON.stringify(langs)}`);
    await shot(page, "manual-phone");
    await page.close();
  });

  test("director accessibility: axe in both themes, names with the perspective, tally announced, one h1", async ({ service, browser }) => {
    for (const colorScheme of ["dark", "light"]) {
      expect((await service.api("POST", "/api/director/mode", { mode: "manual" })).json?.ok, "manual mode");
      const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme, bypassCSP: true });
      const page = await ctx.newPage();
      await page.goto(service.origin + "/");
      await until("tiles", async () => (await tileNames(page)).length === 8);
      await page.click('.tile[data-id="p2"] .tile-preview');
      await until("Guest 1 cued", () => isCued(page, "p2"));
      await page.click('.tile[data-id="p1"] .tile-take');
      await until("the refusal", () => page.$(".status-line .notice-error"));
      const manual = await accessibilityViolations(page);
      expect(manual.length === 0, `${colorScheme}, manual mode: ${manual.join("; ")}`);
      await shot(page, `director-${colorScheme}`);
      await page.click('.segmented[aria-label="Mode"] button:has-text("Auto")');
      await until("auto", () => page.$('.segmented[aria-label="Mode"] button[aria-pressed="true"]:has-text("Auto")'));
      await page.click('.tile[data-id="p3"] .tile-preview');
      await until("success", () => page.$(".status-line .notice-ok"));
      const auto = await accessibilityViolations(page);
      expect(auto.length === 0, `${colorScheme}, auto mode: ${auto.join("; ")}`);
      // The cue reaches the live region with the telemetry that follows the answer.
      const live = () => page.$eval("[aria-live='polite']", (e) => e.textContent);
      await until("the cue announced", async () => /Guest 2 cued/.test(await live())).catch(async () => {
        throw new Error(`live region says "${await live()}"`);
      });
      expect((await page.$$("h1")).length === 1, "one h1 on the director screen");
      await ctx.close();
    }
  });

  test("screenshots: director and settings at 1920x1080 and 1024x768", async ({ service, browser }) => {
    for (const [width, height] of [[1920, 1080], [1024, 768]]) {
      const page = await browser.newPage({ viewport: { width, height }, colorScheme: "dark" });
      await page.goto(service.origin + "/");
      await until("tiles", async () => (await tileNames(page)).length === 8);
      await page.mouse.move(0, 0);
      await shot(page, `director-${width}x${height}`);
      await page.goto(service.origin + "/settings");
      await page.waitForSelector("#channels-1-name");
      await shot(page, `settings-${width}x${height}`);
      await page.close();
    }
  });

  // Key press or touch to the tile's tally: the page notes the input event's time stamp and the
  // moment the cued tile shows it.
  test("key and touch to tally stay under 100 ms (median)", async ({ service, browser }) => {
    expect((await service.api("POST", "/api/director/mode", { mode: "manual" })).json?.ok, "manual mode");
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, hasTouch: true, colorScheme: "dark" });
    const page = await ctx.newPage();
    await page.goto(service.origin + "/");
    await until("tiles", async () => (await tileNames(page)).length === 8);
    await page.evaluate(() => {
      window.__lmStart = 0;
      for (const type of ["keydown", "pointerdown"]) document.addEventListener(type, (e) => (window.__lmStart = e.timeStamp), true);
    });
    const measure = async (id, act) => {
      await page.evaluate((id) => {
        window.__lmEnd = 0;
        const tile = () => document.querySelector(`.tile[data-id="${id}"]`);
        const watch = new MutationObserver(() => {
          if (tile()?.classList.contains("tally-preview")) {
            window.__lmEnd = performance.now();
            watch.disconnect();
          }
        });
        watch.observe(document.querySelector(".tiles"), { attributes: true, subtree: true, attributeFilter: ["class"] });
      }, id);
      await act();
      await until("the tally", () => page.evaluate(() => window.__lmEnd > 0));
      return page.evaluate(() => window.__lmEnd - window.__lmStart);
    };
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const keys = [];
    const touches = [];
    for (let i = 0; i < 10; i++) {
      keys.push(await measure(i % 2 ? "p2" : "p3", () => page.keyboard.press(i % 2 ? "2" : "3")));
      touches.push(await measure(i % 2 ? "p4" : "p5", () => page.tap(`.tile[data-id="${i % 2 ? "p4" : "p5"}"] .tile-name`)));
    }
    console.log(`  key to tally: median ${median(keys).toFixed(1)} ms (${keys.map((k) => k.toFixed(0)).join(" ")}); ` +
      `touch to tally: median ${median(touches).toFixed(1)} ms (${touches.map((k) => k.toFixed(0)).join(" ")})`);
    expect(median(keys) < 100 && median(touches) < 100, "over 100 ms");
    await ctx.close();
  }, { budget: true });
}
