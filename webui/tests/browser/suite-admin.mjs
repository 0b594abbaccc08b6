// The settings and administration screens: saving, checking the form before it is posted, the
// perspectives on a tablet, the login, account, clients and devices screens, and their
// accessibility in both colour schemes.

import { PASSWORD_DEADLINE_MS, Service, accessibilityViolations, pageCaughtUp, submitLogin, until } from "./harness.mjs";

// True when the element's centre is inside the viewport and nothing covers it there.
async function inView(page, selector) {
  return page.$eval(selector, (el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) return false;
    const top = document.elementFromPoint(x, y);
    return top === el || el.contains(top);
  });
}

// Requests for one API path that the page sends from now on.
function watchRequests(page, path, method) {
  const seen = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === path && (!method || r.method() === method)) seen.push(r);
  });
  return seen;
}

// The text an invalid input points at through aria-describedby.
async function fieldError(page, selector) {
  return page.$eval(selector, (el) => {
    if (el.getAttribute("aria-invalid") !== "true") return null;
    const id = el.getAttribute("aria-describedby");
    return (id && document.getElementById(id)?.textContent) || "";
  });
}

// Logs a browser context in as a remote client.
async function remoteLogin(browser, remote, password, options = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "dark", ...options });
  const page = await ctx.newPage();
  await page.goto(remote + "/");
  await page.waitForSelector("#password");
  const status = await submitLogin(page, password);
  if (status !== 200) throw new Error(`login answered ${status}`);
  await page.waitForSelector(".appbar, .tiles");
  return { ctx, page };
}

export function register({ test, expect, shot, args, REMOTE_HOST, PASSWORD }) {
  test("admin: Save stays in view at every scroll position; unsaved edits ask before the screen is left", async ({ service, browser }) => {
    for (const viewport of [{ width: 1280, height: 800 }, { width: 1024, height: 768 }]) {
      const page = await browser.newPage({ viewport, colorScheme: "dark" });
      await page.goto(service.origin + "/settings");
      await page.waitForSelector("#channels-0-name");
      const save = '.save-bar button[type="submit"]';
      expect(await inView(page, save), `Save out of view at the top (${viewport.width} px)`);
      for (const field of ["#ptzCameras-0-name", "#director-pacing", "#streams-pvwStreamUrl"]) {
        await page.$eval(field, (el) => el.scrollIntoView({ block: "center" }));
        expect(await inView(page, save), `Save out of view beside ${field} (${viewport.width} px)`);
        expect(await inView(page, field), `${field} hidden behind the save bar (${viewport.width} px)`);
      }
      await page.close();
    }

    // In-app navigation and the browser's Back ask first; saying no keeps the screen and the edit.
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    const dialogs = [];
    let answer = false;
    page.on("dialog", (d) => {
      dialogs.push(d.type());
      answer ? d.accept() : d.dismiss();
    });
    await page.goto(service.origin + "/");
    await page.click('.bottombar a:has-text("Settings")');
    await page.waitForSelector("#channels-0-name");
    await page.click('.bottombar a:has-text("Director")');
    expect(dialogs.length === 0 && (await page.$(".tiles")), "no question without edits");
    await page.click('.bottombar a:has-text("Settings")');
    await page.waitForSelector("#channels-0-name");
    await page.click("#channels-0-name");
    await page.keyboard.type(" edited");
    await page.waitForSelector('.save-bar:has-text("Unsaved changes")');
    await page.click('.bottombar a:has-text("Devices")');
    expect(dialogs.join() === "confirm", `dialogs ${dialogs.join()}`);
    expect((await page.inputValue("#channels-0-name")) === "Host edited", "edit kept after staying");
    expect(new URL(page.url()).pathname === "/settings", `address ${page.url()}`);
    await page.goBack();
    await until("the second question", () => dialogs.length === 2);
    expect((await page.inputValue("#channels-0-name")) === "Host edited", "edit kept after Back was refused");
    expect(new URL(page.url()).pathname === "/settings", `address after Back ${page.url()}`);
    // Reloading or leaving the page asks too (the browser's own question).
    answer = true;
    await page.goto(service.origin + "/");
    expect(dialogs.join() === "confirm,confirm,beforeunload", `dialogs ${dialogs.join()}`);
    await page.close();
    const stored = (await service.api("GET", "/api/settings")).json;
    expect(stored.channels[0].name === "Host", `nothing saved: ${stored.channels[0].name}`);
  });

  test("admin: a save the service would refuse is held back and the field is marked; a refused save keeps the form", async ({ service, browser }) => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    const posts = watchRequests(page, "/api/settings", "POST");
    await page.goto(service.origin + "/settings");
    await page.waitForSelector("#channels-1-id");
    const before = (await service.api("GET", "/api/settings")).json;

    // A perspective id used twice.
    await page.fill("#channels-1-id", "p1");
    await page.click('button[type="submit"]');
    await page.waitForSelector('.save-bar .notice-error:has-text("Perspectives, row 2")');
    expect(/already used by row 1/.test(await fieldError(page, "#channels-1-id")), "duplicate id marked with its reason");
    expect(await page.evaluate(() => document.activeElement?.id === "channels-1-id"), "focus moved to the field");
    // Further faults of the service's rules, each marked at its field.
    await page.fill("#osc-port", "70000");
    await page.fill("#switcher-obsHost", "studio pc");
    await page.fill("#osc-targets", "127.0.0.1:9000\nmixer");
    await page.fill("#director-releaseMs", "-1");
    await page.click('button[type="submit"]');
    for (const [field, reason] of [
      ["#osc-port", "from 1 to 65535"],
      ["#switcher-obsHost", "not a host name or IP address"],
      ["#osc-targets", '"mixer" is not host:port'],
      ["#director-releaseMs", "at least 0"],
    ]) {
      const text = await fieldError(page, field);
      expect(text && text.includes(reason), `${field}: ${text}`);
    }
    await shot(page, "settings-invalid");
    // A corrected field loses its mark at once.
    await page.fill("#osc-port", "9100");
    await until("port mark gone", async () => (await fieldError(page, "#osc-port")) === null);
    await page.fill("#channels-1-id", "p2");
    await page.fill("#switcher-obsHost", "127.0.0.1");
    await page.fill("#osc-targets", "127.0.0.1:9000");
    await page.fill("#director-releaseMs", "300");
    expect(posts.length === 0, `${posts.length} settings posted while faulty`);
    expect(JSON.stringify((await service.api("GET", "/api/settings")).json) === JSON.stringify(before), "settings unchanged");

    // What the form cannot know: the service refuses the update (here a port changed on the way).
    await page.fill("#channels-1-name", "Guest One");
    await page.route("**/api/settings", async (route) => {
      if (route.request().method() !== "POST") return route.continue();
      const doc = route.request().postDataJSON();
      doc.osc.port = 70000;
      await route.continue({ postData: JSON.stringify(doc) });
    });
    await page.click('button[type="submit"]');
    await page.waitForSelector('.save-bar .notice-error:has-text("refused")');
    expect((await page.inputValue("#channels-1-name")) === "Guest One", "typed name kept");
    expect((await page.inputValue("#osc-port")) === "9100", "typed port kept");
    expect(await page.$('.save-bar:has-text("Unsaved changes")'), "still marked unsaved");
    await page.unroute("**/api/settings");
    await page.click('button[type="submit"]');
    await page.waitForSelector('.save-bar .notice-ok:has-text("Saved")');
    const after = (await service.api("GET", "/api/settings")).json;
    expect(after.channels[1].name === "Guest One" && after.osc.port === 9100, "saved after all");
    after.channels[1].name = "Guest 1";
    after.osc.port = before.osc.port;
    expect((await service.api("POST", "/api/settings", after)).json?.ok === true, "restored");
    await page.close();
  });

  test("admin: a console moved without its token typed again loses the token, and the screen says so", async ({ service, browser }) => {
    const original = (await service.api("GET", "/api/settings")).json;
    const withToken = structuredClone(original);
    withToken.dhd.token = "console-secret-4711";
    expect((await service.api("POST", "/api/settings", withToken)).json?.ok === true, "token set");
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    await page.goto(service.origin + "/settings");
    await page.waitForSelector("#dhd-host");
    expect((await page.inputValue("#dhd-token")) !== "", "the protected token is in the form");
    await page.fill("#dhd-host", "127.0.0.2");
    await page.click('button[type="submit"]');
    await page.waitForSelector('.save-bar .notice-error:has-text("enter its password or token again")');
    await until("the form shows the token cleared", async () => (await page.inputValue("#dhd-token")) === "");
    const stored = (await service.api("GET", "/api/settings")).json;
    expect(stored.dhd.host === "127.0.0.2" && !stored.dhd.token, `stored ${JSON.stringify(stored.dhd)}`);
    // The next Save hands back nothing that could bring the old token back.
    await page.fill("#dhd-host", "127.0.0.3");
    await page.click('button[type="submit"]');
    await page.waitForSelector('.save-bar .notice-ok:has-text("Saved")');
    expect(!(await service.api("GET", "/api/settings")).json.dhd.token, "token stays cleared");
    expect((await service.api("POST", "/api/settings", original)).json?.ok === true, "restored");
    await page.close();
  });

  test("admin: on a 1024 px tablet every perspective fits; a new one gets free defaults and a console channel by name", async ({ service, browser }) => {
    expect((await service.api("POST", "/api/dhd/mock", { faderId: 9, sourceId: 109, label: "Caller line" })).json?.ok === true, "mock channel");
    const page = await browser.newPage({ viewport: { width: 1024, height: 768 }, colorScheme: "dark" });
    await page.goto(service.origin + "/settings");
    await page.waitForSelector("#channels-7-name");
    const cut = () =>
      page.$$eval(".card", (cards) =>
        cards.flatMap((card) => {
          const box = card.getBoundingClientRect();
          return [...card.querySelectorAll("input, select, button, textarea")]
            .filter((el) => {
              const r = el.getBoundingClientRect();
              return r.left < box.left || r.right > box.right || r.width === 0;
            })
            .map((el) => el.id || el.getAttribute("aria-label") || el.textContent);
        }),
      );
    const overflow = await page.$$eval(".table-wrap", (ws) => ws.filter((w) => w.scrollWidth > w.clientWidth).length);
    expect(overflow === 0, `${overflow} tables scroll sideways`);
    const clipped = await cut();
    expect(clipped.length === 0, `cut at 1024 px: ${clipped.slice(0, 8).join(", ")}`);
    await shot(page, "settings-1024");

    await page.click('.card:has(h2:text-is("Perspectives")) button:has-text("Add")');
    await page.waitForSelector("#channels-8-id");
    const values = Object.fromEntries(
      await Promise.all(["id", "name", "targetInput", "priority", "dhdFaderId"].map(async (k) => [k, await page.inputValue(`#channels-8-${k}`)])),
    );
    // Ids p1-p7 and "wide", inputs 1-8 and faders 1-8 are taken; every perspective has the usual priority.
    expect(values.id === "p8" && values.targetInput === "9" && values.dhdFaderId === "9" && values.priority === "5", `new row ${JSON.stringify(values)}`);
    const channelOptions = await page.$$eval("#channels-8-dhdSourceId option", (os) => os.map((o) => o.textContent));
    expect(channelOptions.includes("Caller line (109)"), `console channels offered: ${channelOptions.join(", ")}`);
    await page.selectOption("#channels-8-dhdSourceId", { label: "Caller line (109)" });
    expect((await cut()).length === 0, "the new row fits too");
    await page.click('button[type="submit"]');
    // No mixer here: the scene is typed, and it must not be left empty.
    expect(/must not be empty/.test(await fieldError(page, "#channels-8-targetScene")), "empty scene marked");
    await page.fill("#channels-8-targetScene", "Scene 9");
    await page.click('button[type="submit"]');
    await page.waitForSelector('.save-bar .notice-ok:has-text("Saved")');
    const doc = (await service.api("GET", "/api/settings")).json;
    const added = doc.channels[8];
    expect(added?.id === "p8" && added.dhdSourceId === 109 && added.targetInput === 9 && added.priority === 5, `stored ${JSON.stringify(added)}`);
    doc.channels.pop();
    expect((await service.api("POST", "/api/settings", doc)).json?.ok === true, "restored");
    await page.close();
  });

  test("admin: devices test forms say what happened; the settings are read once per page load", async ({ service, browser }) => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    const settingsReads = watchRequests(page, "/api/settings", "GET");
    // Telemetry events as the page receives them: a second read would follow the stream or its first events.
    await page.addInitScript(() => {
      window.__lmEvents = 0;
      const Source = window.EventSource;
      window.EventSource = class extends Source {
        constructor(...a) {
          super(...a);
          this.addEventListener("message", () => window.__lmEvents++);
        }
      };
    });
    await page.goto(service.origin + "/settings");
    await page.waitForSelector("#channels-0-name");
    await until("the event stream", () => page.$(".conn-live"));
    await until("telemetry handled", () => page.evaluate(() => window.__lmEvents >= 3));
    await pageCaughtUp(page);
    expect(settingsReads.length === 1, `settings read ${settingsReads.length} times`);

    const commands = watchRequests(page, "/api/ptz/command");
    await page.goto(service.origin + "/devices");
    const card = '.card:has(h2:text-is("PTZ camera test"))';
    await page.selectOption(`${card} select >> nth=0`, "visca");
    await page.selectOption(`${card} select >> nth=1`, "check");
    await page.click(`${card} button[type="submit"]`);
    await page.waitForSelector(`${card} .notice-error:has-text("Enter the camera's address")`);
    expect(/address/.test(await fieldError(page, 'input[name="ptzIp"]')), "address marked");
    expect(commands.length === 0, "nothing sent without an address");
    // A camera that stays silent: a UDP port on loopback where nothing answers.
    const silent = (await service.api("GET", "/api/settings")).json.ptzCameras[0].port;
    await page.fill('input[name="ptzIp"]', "127.0.0.1");
    await page.fill('input[name="ptzPort"]', String(silent));
    await page.click(`${card} button[type="submit"]`);
    await page.waitForSelector(`${card} .notice-error:has-text("No answer from 127.0.0.1:${silent}")`);
    expect(commands.length === 1 && (await fieldError(page, 'input[name="ptzIp"]')) === null, "sent once, address no longer marked");
    await page.close();
  });

  test("admin: account and clients: no clear or log out that does nothing; disconnect says what it does", async ({ service, browser }) => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
    await page.goto(service.origin + "/account");
    const card = '.card:has(h2:text-is("UI password"))';
    await page.waitForSelector(card);
    expect((await page.$(`${card} button:has-text("Clear password")`)) === null, "Clear password offered with no password set");
    expect((await page.$('.card:has(h2:text-is("Session")) button:has-text("Log out")')) === null, "Log out offered on the studio computer");
    await page.fill(`${card} input[type="password"]`, PASSWORD);
    await page.click(`${card} button:has-text("Set password")`);
    await page.waitForSelector(`${card} button:has-text("Clear password")`, { timeout: PASSWORD_DEADLINE_MS });
    let remote;
    try {
      remote = await remoteLogin(browser, `http://${REMOTE_HOST}:${service.port}`, PASSWORD);
      await remote.page.goto(`http://${REMOTE_HOST}:${service.port}/account`);
      await remote.page.click('.card:has(h2:text-is("Session")) button:has-text("Log out")');
      await remote.page.waitForSelector("#password");

      // Every browser here is on loopback, which the service never disconnects: the list, the
      // "clients" events of the page's stream and the disconnect's answer stand in for a browser on
      // another computer (the real events, as clients come and go, would replace the list at any time).
      const standIn = { type: "clients", count: 2, clients: [{ id: "1", ip: "127.0.0.1", local: true }, { id: "7", ip: "10.211.0.2", local: false }] };
      await page.route("**/api/clients", (route) => route.fulfill({ json: standIn }));
      await page.route("**/api/events/stream", (route) =>
        route.fulfill({ status: 200, headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" }, body: `retry: 1000\n\ndata: ${JSON.stringify(standIn)}\n\n` }),
      );
      await page.route("**/api/clients/7/disconnect", (route) => route.fulfill({ json: { ok: true } }));
      await page.goto(service.origin + "/clients");
      expect(await page.waitForSelector('.clients-note:has-text("current connection only")'), "the screen says what Disconnect does");
      await page.click('.list-table button:has-text("Disconnect")');
      await page.waitForSelector('.clients .notice-ok:has-text("connects again in about 2 s as a new client")');
      await page.unroute("**/api/clients");
      await page.unroute("**/api/events/stream");
      // Clearing asks first; the screen then offers no Clear (the account is read again after the answer).
      page.once("dialog", (d) => d.accept());
      await page.goto(service.origin + "/account");
      await page.click(`${card} button:has-text("Clear password")`);
      await page.waitForSelector(`${card} .notice-ok:has-text("Password cleared")`);
      await until("no Clear once cleared", async () => (await page.$(`${card} button:has-text("Clear password")`)) === null);
    } finally {
      await remote?.ctx.close();
      await service.api("POST", "/api/password", { password: "" });
      await page.close();
    }
  });

  test("admin: login: a remote page notices a new password; the lock-out line ends with the lock-out", async ({ browser }) => {
    // A service of its own: the lock-out below must not reach the other tests.
    const own = new Service(args.service, { perspectiveCount: 2 });
    await own.start();
    const remote = `http://${REMOTE_HOST}:${own.port}`;
    try {
      const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
      const page = await ctx.newPage();
      await page.clock.install();
      await page.goto(remote + "/");
      await page.waitForSelector('.login-note:has-text("No UI password is set")');
      expect((await own.api("POST", "/api/password", { password: PASSWORD })).status === 200, "password set");
      // The page looks again by itself (its clock moved on by hand).
      await page.clock.runFor(3500);
      await page.waitForSelector("#password");
      // The page's clock stands still from here on and is moved by hand.
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));

      // Each wrong password costs the service a full key derivation: slow in a sanitizer build on a
      // busy machine. The service's locks double until one outlasts the time between two tries.
      let locked = null;
      for (let i = 0; i < 20 && !locked; ++i) {
        const status = await submitLogin(page, `Wrong-Pass-${i}`);
        expect(status === 401 || status === 429, `a wrong password answered ${status}`);
        locked = status === 429 ? await page.waitForSelector('button[type="submit"]:has-text("Wait")') : null;
      }
      expect(locked, "no lock-out after 20 wrong passwords");
      const seconds = Number(/Wait (\d+) s/.exec(await locked.textContent())[1]);
      expect(/try again in \d+ s/.test(await page.textContent(".notice-error")), "the countdown is shown");
      await page.clock.runFor((seconds + 1) * 1000);
      await until("the button back", async () => /Log in/.test(await page.textContent('button[type="submit"]')));
      const text = await page.textContent(".login");
      expect(!/\d+\s*s\b/.test(text), `the wait is over but the page says: ${text}`);
      await ctx.close();
    } finally {
      await own.stop();
    }
  });

  test("admin: accessibility of settings, devices, clients, account and login in both colour schemes", async ({ service, browser }) => {
    const own = new Service(args.service, { perspectiveCount: 8 });
    await own.start();
    try {
      const found = [];
      for (const colorScheme of ["dark", "light"]) {
        const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme, bypassCSP: true });
        const page = await ctx.newPage();
        for (const [path, ready] of [
          ["/settings", "#channels-0-name"],
          ["/devices", ".devices .card"],
          ["/clients", ".list-table tbody tr"],
          ["/account", ".account .card"],
        ]) {
          await page.goto(service.origin + path);
          await page.waitForSelector(ready);
          for (const v of await accessibilityViolations(page)) found.push(`${colorScheme} ${path}: ${v}`);
          const h1 = await page.$$eval("h1", (hs) => hs.length);
          if (h1 !== 1) found.push(`${colorScheme} ${path}: ${h1} h1 elements`);
          if (path === "/settings") {
            const unnamed = await page.$$eval("input, select, textarea", (els) =>
              els.filter((el) => !(el.labels?.length || el.getAttribute("aria-label"))).map((el) => el.id),
            );
            if (unnamed.length) found.push(`${colorScheme} /settings: inputs without a label: ${unnamed.join(", ")}`);
            // The marks of a refused save must stay readable too.
            await page.fill("#osc-port", "0");
            await page.click('button[type="submit"]');
            await page.waitForSelector(".field-error");
            for (const v of await accessibilityViolations(page)) found.push(`${colorScheme} /settings marked: ${v}`);
          }
        }
        await ctx.close();
        // The login as a remote browser: before any password, then its form.
        const remoteCtx = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme, bypassCSP: true });
        const remotePage = await remoteCtx.newPage();
        await remotePage.goto(`http://${REMOTE_HOST}:${own.port}/`);
        await remotePage.waitForSelector(".login-note");
        for (const v of await accessibilityViolations(remotePage)) found.push(`${colorScheme} login (no password): ${v}`);
        await own.api("POST", "/api/password", { password: PASSWORD });
        await remotePage.reload();
        await remotePage.waitForSelector("#password");
        expect((await submitLogin(remotePage, "Not-It-1")) === 401, "a wrong password refused");
        await remotePage.waitForSelector(".notice-error");
        for (const v of await accessibilityViolations(remotePage)) found.push(`${colorScheme} login: ${v}`);
        await own.api("POST", "/api/password", { password: "" });
        await remoteCtx.close();
      }
      expect(found.length === 0, found.join("\n"));
    } finally {
      await own.stop();
    }
  });
}
