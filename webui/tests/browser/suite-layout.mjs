// The director screen read at a glance: sizes, colours and places measured in the browser at the
// screens a studio uses, with sixteen perspectives and with a video mixer connected.

import { Service, accessibilityViolations, sleep, until } from "./harness.mjs";
import { FakeObs } from "./fake-obs.mjs";

const SCREENS = [
  [1024, 768],
  [1280, 800],
  [1920, 1080],
];

// A service of its own (perspectives "Host" .. "Studio Wide" on scenes "Scene 1" ..), optionally
// with a fake video mixer holding those scenes in studio mode, the last one on program.
async function withService(binary, { count = 8, mixer = false, director = {} }, fn) {
  const scenes = Array.from({ length: count }, (_, i) => `Scene ${i + 1}`);
  const obs = mixer ? await new FakeObs({ scenes, program: scenes[count - 1], studioMode: true, preview: scenes[1], inputs: ["Mic 1", "Mic 2"] }).start() : null;
  const extra = { director: { widePerspectiveId: "wide", ...director } };
  if (obs) extra.switcher = { activeType: "obs", obsHost: "127.0.0.1", obsPort: obs.port };
  const service = new Service(binary, { perspectiveCount: count, extra });
  await service.start();
  try {
    if (obs) await until("the mixer connected", async () => (await service.api("GET", "/api/obs/scenes")).json?.connected === true);
    await fn(service, obs);
  } finally {
    await service.stop();
    await obs?.stop();
  }
}

async function openDirector(browser, service, count, options) {
  const ctx = await browser.newContext({ colorScheme: "dark", ...options });
  const page = await ctx.newPage();
  await page.goto(service.origin + "/");
  await until(`${count} tiles`, async () => (await page.$$(".tile .tile-name")).length === count);
  return { ctx, page };
}

// Waits until `measure` gives the same answer twice in a row (the grid follows its size a frame later).
async function settled(page, measure, arg) {
  let last = null;
  return until("the layout settled", async () => {
    await sleep(150);
    const now = JSON.stringify(await page.evaluate(measure, arg));
    const same = now === last;
    last = now;
    return same && JSON.parse(now);
  });
}

// Hue (degrees) of a CSS rgb() colour; null for grey.
function hue(css) {
  const [r, g, b] = (css.match(/[\d.]+/g) ?? []).slice(0, 3).map((v) => Number(v) / 255);
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  if (max - min < 0.08) return null;
  const h = max === r ? (g - b) / (max - min) : max === g ? 2 + (b - r) / (max - min) : 4 + (r - g) / (max - min);
  return (h * 60 + 360) % 360;
}
const hueApart = (a, b) => Math.min(Math.abs(a - b), 360 - Math.abs(a - b));

export function register({ test, expect, shot, args }) {
  test("layout: sixteen perspectives: every name whole and 14 px or more at 1024x768, 1280x800 and 1920x1080", ({ browser }) =>
    withService(args.service, { count: 16 }, async (service) => {
      const found = [];
      for (const [width, height] of SCREENS) {
        const { ctx, page } = await openDirector(browser, service, 16, { viewport: { width, height } });
        const names = await settled(page, () =>
          [...document.querySelectorAll(".tile")].map((tile) => {
            const name = tile.querySelector(".tile-name");
            const n = name.getBoundingClientRect();
            // Whole: none of the name is cut by the name's own box or by the tile or button around it.
            const boxes = [tile, name.parentElement].map((e) => e.getBoundingClientRect());
            const inside = boxes.every((b) => n.top >= b.top - 0.5 && n.bottom <= b.bottom + 0.5 && n.left >= b.left - 0.5 && n.right <= b.right + 0.5);
            return {
              text: name.textContent,
              px: parseFloat(getComputedStyle(name).fontSize),
              whole: inside && name.scrollHeight <= name.clientHeight + 1 && name.scrollWidth <= name.clientWidth + 1 && n.height > 0,
            };
          }),
        );
        const scroll = await page.evaluate(() => document.scrollingElement.scrollHeight);
        console.log(`  ${width}x${height}: names ${Math.min(...names.map((n) => n.px)).toFixed(1)} px and more, ${names.filter((n) => !n.whole).length} of 16 cut`);
        for (const n of names) if (n.px < 14 || !n.whole) found.push(`${width}x${height} "${n.text}": ${n.px} px${n.whole ? "" : ", cut"}`);
        if (scroll > height) found.push(`${width}x${height}: the page scrolls (${scroll} px)`);
        await ctx.close();
      }
      expect(found.length === 0, found.join("\n"));
    }));

  test("layout: on air and cued tiles of every size keep tally and voice whole on one line, and their names in place, when the mixer goes", async ({ browser }) => {
    const found = [];
    // What the tiles show: the name's place in its tile, the tally's lines, and whether the tally or
    // the visible voice word is cut by its own box, the voice's box or the tile.
    const measure = () =>
      [...document.querySelectorAll(".tile")].map((tile) => {
        const area = tile.querySelector(".tile-preview").getBoundingClientRect();
        const within = (r) => r.width > 0 && r.left >= area.left - 0.5 && r.right <= area.right + 0.5 && r.top >= area.top - 0.5 && r.bottom <= area.bottom + 0.5;
        const mark = tile.querySelector(".tally-mark");
        // Lines: the text's boxes that do not share a line with the one before.
        const boxes = [];
        const walk = document.createTreeWalker(mark, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          const range = document.createRange();
          range.selectNodeContents(n);
          boxes.push(...[...range.getClientRects()].filter((r) => r.width > 1));
        }
        boxes.sort((a, b) => a.top - b.top);
        const lines = boxes.filter((r, i) => i === 0 || r.top >= boxes[i - 1].top + boxes[i - 1].height / 2).length;
        const word = [...tile.querySelectorAll(".speech-word")].find((w) => getComputedStyle(w).visibility === "visible");
        const voice = tile.querySelector(".speaking");
        return {
          id: tile.dataset.id,
          tally: mark.textContent,
          nameTop: Math.round((tile.querySelector(".tile-name").getBoundingClientRect().top - tile.getBoundingClientRect().top) * 10) / 10,
          lines,
          markWhole: !mark.textContent || (within(mark.getBoundingClientRect()) && mark.scrollWidth <= mark.clientWidth + 1),
          word: word?.textContent ?? "",
          wordWhole: Boolean(word) && within(word.getBoundingClientRect()) && within(voice.getBoundingClientRect()) &&
            word.scrollWidth <= word.clientWidth + 1 && voice.scrollHeight <= voice.clientHeight + 1,
        };
      });
    const judge = (where, tiles) => {
      const idle = tiles.find((t) => !t.tally);
      for (const t of tiles.filter((x) => x.tally)) {
        if (t.lines !== 1 || !t.markWhole) found.push(`${where} ${t.id}: "${t.tally}" on ${t.lines} lines${t.markWhole ? "" : ", cut"}`);
        if (!t.wordWhole) found.push(`${where} ${t.id}: the voice "${t.word}" cut`);
        if (t.nameTop !== idle.nameTop) found.push(`${where} ${t.id}: name ${t.nameTop} px below the tile's top, ${idle.nameTop} px on ${idle.id}`);
      }
    };
    for (const [count, screens] of [[16, [[1024, 768], [1280, 800], [1920, 1080]]], [8, [[1024, 768], [390, 844]]]]) {
      await withService(args.service, { count, mixer: true, director: { mode: "manual" } }, async (service, obs) => {
        // The wide shot on air and Guest 1 cued, both speaking.
        for (const faderId of [2, count]) expect((await service.api("POST", "/api/dhd/mock", { faderId, open: true, levelDb: -10 })).json?.ok, "console mock");
        expect((await service.api("POST", "/api/director/preview", { channelId: "p2" })).json?.ok, "Guest 1 cued");
        const pages = [];
        for (const [width, height] of screens) {
          const { ctx, page } = await openDirector(browser, service, count, { viewport: { width, height } });
          await until(`${width}x${height}: on air and cued, both speaking`, async () =>
            (await page.$$('.tile.tally-program[data-id="wide"] .speaking.on, .tile.tally-preview[data-id="p2"] .speaking.on')).length === 2);
          judge(`${count} at ${width}x${height}, mixer connected:`, await settled(page, measure));
          pages.push({ ctx, page, width, height, before: await page.evaluate(measure) });
        }
        await obs.stop();
        for (const { ctx, page, width, height, before } of pages) {
          await until(`${width}x${height}: the tiles held`, async () => (await page.$$(".tile.held")).length === 2);
          const held = await settled(page, measure);
          judge(`${count} at ${width}x${height}, mixer offline:`, held);
          for (const t of held) {
            const was = before.find((b) => b.id === t.id);
            if (was.nameTop !== t.nameTop) found.push(`${count} at ${width}x${height} ${t.id}: the name moved from ${was.nameTop} to ${t.nameTop} px as the mixer went`);
          }
          if (count === 16 && width === 1024) await shot(page, "director-16-1024x768-mixer-offline");
          await ctx.close();
        }
      });
    }
    expect(found.length === 0, found.join("\n"));
  });

  test("layout: the control row keeps its height and the tiles stay put when the mode changes, at every width", ({ browser }) =>
    withService(args.service, { director: { mode: "auto" } }, async (service) => {
      const found = [];
      for (const [width, height] of [[1920, 1080], [1280, 800], [1024, 768], [800, 1000], [390, 844]]) {
        const { ctx, page } = await openDirector(browser, service, 8, { viewport: { width, height } });
        const measure = () => ({
          row: document.querySelector(".controls").getBoundingClientRect().height,
          tile: JSON.stringify(document.querySelector(".tile").getBoundingClientRect()),
        });
        const seen = {};
        for (const mode of ["auto", "manual", "auto"]) {
          expect((await service.api("POST", "/api/director/mode", { mode })).json?.ok, `${mode} mode`);
          await until(`${mode} shown`, async () => ((await page.$(".controls.manual")) !== null) === (mode === "manual"));
          seen[mode] ??= await settled(page, measure);
        }
        console.log(`  ${width} px: control row ${seen.auto.row} px in auto, ${seen.manual.row} px in manual`);
        if (seen.auto.row !== seen.manual.row) found.push(`${width} px: control row ${seen.auto.row} px in auto, ${seen.manual.row} px in manual`);
        if (seen.auto.tile !== seen.manual.tile) found.push(`${width} px: first tile ${seen.auto.tile} in auto, ${seen.manual.tile} in manual`);
        await ctx.close();
      }
      expect(found.length === 0, found.join("\n"));
    }));

  test("layout: TAKE has a colour of its own, never the tally's red; on a phone at most a quarter of its tile", ({ browser }) =>
    withService(args.service, {}, async (service) => {
      const found = [];
      for (const colorScheme of ["dark", "light"]) {
        for (const [width, height] of [[1280, 800], [390, 844]]) {
          const { ctx, page } = await openDirector(browser, service, 8, { viewport: { width, height }, colorScheme });
          const m = await page.evaluate(() => {
            const take = document.querySelector(".tile-take");
            const s = getComputedStyle(take);
            const tile = take.closest(".tile").getBoundingClientRect();
            const t = take.getBoundingClientRect();
            // The tally's red, as the tile on air shows it.
            const probe = document.createElement("span");
            probe.style.color = "var(--program)";
            document.body.append(probe);
            const red = getComputedStyle(probe).color;
            probe.remove();
            return { colours: [s.color, s.borderTopColor, s.backgroundColor], red, share: (t.width * t.height) / (tile.width * tile.height) };
          });
          console.log(`  ${colorScheme} ${width} px: TAKE ${m.colours[0]} (tally red ${m.red}), ${(m.share * 100).toFixed(0)}% of its tile`);
          const redHue = hue(m.red);
          for (const c of m.colours) {
            const h = hue(c);
            if (c === m.red || (h !== null && hueApart(h, redHue) < 40)) found.push(`${colorScheme} ${width} px: TAKE in ${c}, the tally's red is ${m.red}`);
          }
          if (width < 520 && m.share > 0.25) found.push(`${colorScheme} phone: TAKE covers ${(m.share * 100).toFixed(0)}% of its tile`);
          await ctx.close();
        }
      }
      expect(found.length === 0, found.join("\n"));
    }));

  test("layout: the shot line is readable from the chair, its hold only in auto; a phone wraps the status line; the remote-access note is one dismissible line", ({ browser }) =>
    withService(args.service, { mixer: true, director: { mode: "manual" } }, async (service) => {
      const found = [];
      const { ctx, page } = await openDirector(browser, service, 8, { viewport: { width: 1920, height: 1080 } });
      await until("the shot line", () => page.$(".shot .shot-time"));
      const sizes = await page.$$eval(".shot > *", (els) => els.map((e) => [e.className, parseFloat(getComputedStyle(e).fontSize)]));
      console.log(`  1920x1080 shot line: ${sizes.map(([what, px]) => `${what} ${px} px`).join(", ")}`);
      for (const [what, px] of sizes) if (px < 24) found.push(`1920x1080: ${what} at ${px} px`);
      if (await page.$(".shot-hold")) found.push("manual mode shows the hold");
      expect((await service.api("POST", "/api/director/mode", { mode: "auto" })).json?.ok, "auto mode");
      await until("the hold in auto mode", () => page.$(".shot-hold"));
      const hold = await page.$eval(".shot-hold", (e) => parseFloat(getComputedStyle(e).fontSize));
      if (hold < 24) found.push(`1920x1080: the hold at ${hold} px`);

      // The note about remote access: one line at every width, and gone for good once dismissed.
      const note = ".remote-note";
      for (const width of [1920, 1024, 390]) {
        await page.setViewportSize({ width, height: 844 });
        const m = await settled(page, (sel) => {
          const e = document.querySelector(sel) ?? document.querySelector(".director > .notice-info");
          const text = e.querySelector(".remote-note-text") ?? e;
          // Lines: the distinct tops of the text's boxes.
          const range = document.createRange();
          range.selectNodeContents(text);
          const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
          return { lines, height: e.getBoundingClientRect().height, cut: text.scrollWidth > text.clientWidth + 1 };
        }, note);
        if (m.lines > 1 || m.cut) found.push(`${width} px: the remote-access note takes ${m.lines} lines, ${m.height} px${m.cut ? ", cut" : ""}`);
      }
      const dismiss = await page.$(`${note} button`);
      if (!dismiss) found.push("the remote-access note cannot be dismissed");
      else {
        await dismiss.click();
        await until("the note gone", async () => (await page.$(note)) === null);
        await page.reload();
        // The note is drawn in the same render as the tiles: with the tiles there, it would be too.
        await until("tiles again", async () => (await page.$$(".tile")).length === 8);
        if (await page.$(note)) found.push("the dismissed note is back after a reload");
      }

      // A phone: a long status line is wrapped, not cut.
      await page.click('.tile[data-id="p2"] .tile-take');
      const status = await until("the take's line", async () => {
        const m = await page.$eval(".status-line", (line) => {
          const n = line.querySelector(".notice");
          if (!n) return null;
          const r = n.getBoundingClientRect();
          const l = line.getBoundingClientRect();
          return { text: n.textContent, cut: n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1 || r.bottom > l.bottom + 0.5 || r.right > l.right + 0.5 };
        });
        return m && /Took Guest 1/.test(m.text) && m;
      });
      if (status.cut) found.push(`390 px: the status line "${status.text}" is cut`);
      await ctx.close();
      expect(found.length === 0, found.join("\n"));
    }));

  test("layout: axe with a video mixer connected: every screen, both themes, all badges shown", ({ browser }) =>
    withService(args.service, { mixer: true, director: { mode: "manual" } }, async (service) => {
      const found = [];
      for (const colorScheme of ["dark", "light"]) {
        const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme, bypassCSP: true });
        const page = await ctx.newPage();
        await page.goto(service.origin + "/");
        await until("the wide shot on air", () => page.$('.tile.tally-program[data-id="wide"]'));
        await page.click('.tile[data-id="p2"] .tile-preview');
        await until("Guest 1 cued", () => page.$('.tile.tally-preview[data-id="p2"]'));
        const check = async (where) => {
          for (const v of await accessibilityViolations(page)) found.push(`${colorScheme} ${where}: ${v}`);
        };
        await check("director, manual mode");
        expect((await service.api("POST", "/api/director/mode", { mode: "auto" })).json?.ok, "auto mode");
        await until("auto", () => page.$('.segmented[aria-label="Mode"] button[aria-pressed="true"]:has-text("Auto")'));
        await check("director, auto mode");
        expect((await service.api("POST", "/api/director/mode", { mode: "manual" })).json?.ok, "manual mode");
        for (const [path, ready] of [
          ["/devices", '.badge-program'],
          ["/settings", "#channels-0-name"],
          ["/clients", ".list-table tbody tr"],
          ["/account", ".account .card"],
        ]) {
          await page.click(`.bottombar a[href="${path}"]`);
          await page.waitForSelector(ready);
          if (path === "/devices") await page.waitForSelector(".badge-preview");
          await check(path);
        }
        await ctx.close();
      }
      expect(found.length === 0, found.join("\n"));
    }));

  // Chromium's own record of each layout: where it started and how many objects it laid out. The
  // mixer is connected, so that its chip does not change while the trace runs.
  test("layout: meters and timers move without laying out the screen (16 perspectives, levels changing)", ({ browser }) =>
    withService(args.service, { count: 16, mixer: true, director: { mode: "manual" } }, async (service) => {
      const { ctx, page } = await openDirector(browser, service, 16, { viewport: { width: 1280, height: 800 } });
      await until("the shot timer", () => page.$(".shot .shot-time"));
      // The page has its fonts and its final layout before the trace begins.
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      await settled(page, () => [...document.querySelectorAll(".tile, .controls, .director-bar")].map((e) => JSON.stringify(e.getBoundingClientRect())));
      const cdp = await ctx.newCDPSession(page);
      const trace = [];
      cdp.on("Tracing.dataCollected", (d) => trace.push(...d.value));
      const complete = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
      await cdp.send("Tracing.start", { categories: "devtools.timeline", transferMode: "ReportEvents" });
      // Levels of every fader move for a few seconds (the shot timer moves meanwhile by itself).
      for (let step = 0; step < 30; step++) {
        const faderId = (step % 16) + 1;
        await service.api("POST", "/api/dhd/mock", { faderId, open: true, levelDb: -50 + ((step * 7) % 45) });
        await sleep(100);
      }
      await cdp.send("Tracing.end");
      await complete;
      const layouts = trace.filter((e) => e.name === "Layout" && e.args?.beginData);
      const objects = (e) => e.args.beginData.dirtyObjects;
      // A layout that starts from the document walks the whole page; a tile's part or a running
      // time of fixed size lays out only itself.
      const whole = layouts.filter((e) => (e.args.endData?.layoutRoots ?? []).some((r) => r.nodeName === "#document"));
      console.log(`  ${layouts.length} layouts in 3 s, ${layouts.reduce((a, e) => a + objects(e), 0)} objects laid out; ` +
        `${whole.length} from the document (${whole.reduce((a, e) => a + objects(e), 0)} objects)`);
      expect((await page.$$eval(".meter", (m) => m.filter((e) => e.getAttribute("aria-valuenow") !== "-60").length)) > 0, "no meter moved");
      expect(layouts.length > 0 && whole.length === 0, `${whole.length} of ${layouts.length} layouts during meter and timer updates started from the document`);
      await ctx.close();
    }));

  // Every animation frame the page asks for is a whole frame of style, layout, paint and commit:
  // the stream asks for one per batch of events, and nothing else may ask for one per render.
  test("telemetry: one animation frame asked for per telemetry event, not more (16 perspectives, levels changing)", ({ browser }) =>
    withService(args.service, { count: 16, mixer: true, director: { mode: "auto" } }, async (service) => {
      const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
      await ctx.addInitScript(() => {
        window.__lm = { frames: 0, events: 0 };
        const raf = window.requestAnimationFrame.bind(window);
        window.requestAnimationFrame = (cb) => (window.__lm.frames++, raf(cb));
        const Source = window.EventSource;
        window.EventSource = class extends Source {
          constructor(...a) {
            super(...a);
            this.addEventListener("message", () => window.__lm.events++);
          }
        };
      });
      const page = await ctx.newPage();
      await page.goto(service.origin + "/");
      await until("16 tiles", async () => (await page.$$(".tile .tile-name")).length === 16);
      await until("the shot timer", () => page.$(".shot .shot-time"));
      await page.evaluate(() => document.fonts.ready.then(() => undefined));
      await settled(page, () => [...document.querySelectorAll(".tile")].map((e) => JSON.stringify(e.getBoundingClientRect())));
      const before = await page.evaluate(() => ({ ...window.__lm }));
      // Levels move until the page has had a good number of events, however long that takes.
      for (let step = 0; (await page.evaluate(() => window.__lm.events)) - before.events < 30; step++) {
        if (step > 2000) throw new Error("the telemetry does not reach the page");
        await service.api("POST", "/api/dhd/mock", { faderId: (step % 16) + 1, open: true, levelDb: -50 + ((step * 7) % 45) });
        await sleep(100);
      }
      const after = await page.evaluate(() => ({ ...window.__lm }));
      const events = after.events - before.events;
      const frames = after.frames - before.frames;
      console.log(`  ${events} telemetry events, ${frames} animation frames asked for`);
      expect((await page.$$eval(".meter", (m) => m.filter((e) => e.getAttribute("aria-valuenow") !== "-60").length)) > 0, "no meter moved");
      // A few frames besides the events' for the renders that genuinely start an effect.
      expect(events >= 20 && frames <= events + 5, `${frames} animation frames asked for by ${events} telemetry events`);
      await ctx.close();
    }));

  // The cue is set from outside, so that no message line shows in the pictures.
  test("screenshots: sixteen perspectives at 1024x768 and the director with its mixer gone", async ({ browser }) => {
    for (const [count, width, height] of [[16, 1024, 768], [8, 1280, 800]]) {
      await withService(args.service, { count, mixer: true, director: { mode: "manual" } }, async (service, obs) => {
        const { ctx, page } = await openDirector(browser, service, count, { viewport: { width, height } });
        await until("the wide shot on air", () => page.$('.tile.tally-program[data-id="wide"]'));
        expect((await service.api("POST", "/api/director/preview", { channelId: "p2" })).json?.ok, "Guest 1 cued");
        await until("Guest 1 cued", () => page.$('.tile.tally-preview[data-id="p2"]'));
        await page.mouse.move(0, 0);
        await settled(page, () => JSON.stringify(document.querySelector(".tile:last-child").getBoundingClientRect()));
        if (count === 16) await shot(page, `director-16-${width}x${height}`);
        else {
          await obs.stop();
          await until("the mixer shown as not connected", () => page.$(".chip-down:has-text('Mixer')"));
          await until("the last shot and the cue held", async () => (await page.$$(".tile.held")).length === 2);
          await shot(page, "director-mixer-offline");
        }
        await ctx.close();
      });
    }
  });
}
