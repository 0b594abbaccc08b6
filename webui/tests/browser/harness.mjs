// Test harness: the real service program on loopback with loopback device addresses, and
// Debian's Chromium headless driven by playwright-core (never a downloaded browser).

import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";

function listenable(port) {
  return new Promise((resolve) => {
    const srv = createServer();
    srv.on("error", () => resolve(false));
    srv.listen({ port, host: "0.0.0.0", exclusive: true }, () => srv.close(() => resolve(true)));
  });
}

// A port nothing used a moment ago, handed over to the service. It lies below the kernel's
// ephemeral ports, so a parallel test's outgoing connection or port-0 server cannot take it meanwhile.
export async function freePort() {
  let firstEphemeral = 32768;
  try {
    firstEphemeral = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").split(/\s+/)[0]) || 32768;
  } catch {}
  const lowest = 10000;
  for (let attempt = 0; attempt < 1000 && firstEphemeral - lowest >= 1000; attempt++) {
    const port = lowest + Math.floor(Math.random() * (firstEphemeral - lowest));
    if (await listenable(port)) return port;
  }
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// "--name value" pairs of the command line as an object.
export function commandLine(argv = process.argv.slice(2)) {
  return Object.fromEntries(argv.reduce((acc, a, i, all) => (a.startsWith("--") ? [...acc, [a.slice(2), all[i + 1]]] : acc), []));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// How long a test waits for something that must happen. Generous: a test waits for the event and
// never judges how fast it came, so a busy machine only makes it take longer.
export const DEADLINE_MS = 60000;
// An answer that needs a password check: the service derives the key below its own priority, and
// on a busy machine one check takes many seconds.
export const PASSWORD_DEADLINE_MS = 180000;

export async function until(what, check, timeoutMs = DEADLINE_MS, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
}

// Perspectives named as an operator would, one per camera.
export function perspectives(count) {
  const names = ["Host", "Guest 1", "Guest 2", "Guest 3", "Producer", "Caller", "Band", "Studio Wide"];
  return Array.from({ length: count }, (_, i) => ({
    id: i === count - 1 ? "wide" : `p${i + 1}`,
    name: i < names.length - 1 || i === count - 1 ? names[i === count - 1 ? names.length - 1 : i] : `Seat ${i + 1}`,
    enabled: true,
    targetScene: `Scene ${i + 1}`,
    targetInput: i + 1,
    dhdFaderId: i + 1,
    dhdSourceId: 0,
  }));
}

// One service run: its own settings folder and $PROGRAMDATA, every device on 127.0.0.1 ports
// where nothing listens, the HTTP port given.
export class Service {
  // `extra`: settings groups that replace the test's own.
  constructor(binary, { perspectiveCount = 8, port, extra = {} } = {}) {
    this.extra = extra;
    this.binary = resolve(binary);
    this.dir = mkdtempSync(join(tmpdir(), "lumastra-ui-"));
    mkdirSync(join(this.dir, "programdata"));
    this.perspectiveCount = perspectiveCount;
    this.port = port;
  }

  async writeSettings() {
    this.port ??= await freePort();
    const unused = await freePort();
    const settings = {
      httpPort: this.port,
      brightsign: { enabled: false, ip: "127.0.0.1", port: unused },
      dhd: { enabled: true, host: "127.0.0.1", port: unused },
      obsbotCameras: [],
      osc: { enabled: false },
      ptzCameras: [{ name: "PTZ 1", ip: "127.0.0.1", port: unused }],
      switcher: { activeType: "obs", obsHost: "127.0.0.1", obsPort: unused },
      channels: perspectives(this.perspectiveCount),
      director: { widePerspectiveId: "wide" },
      ...this.extra,
    };
    writeFileSync(join(this.dir, "settings.json"), JSON.stringify(settings, null, 2));
  }

  async start() {
    if (this.port) return this.launch();
    // A port of our own choosing that a parallel program took in between (exit code 69): another one.
    for (let attempt = 1; ; attempt++) {
      await this.writeSettings();
      try {
        return await this.launch();
      } catch (e) {
        if (this.exitCode !== 69 || attempt === 5) throw e;
        this.port = undefined;
      }
    }
  }

  async launch() {
    this.exited = false;
    this.exitCode = null;
    this.proc = spawn(this.binary, ["-c", join(this.dir, "settings.json")], {
      cwd: this.dir,
      env: { ...process.env, PROGRAMDATA: join(this.dir, "programdata") },
      stdio: ["ignore", "ignore", "pipe"],
    });
    this.stderr = "";
    this.proc.stderr.on("data", (d) => (this.stderr += d));
    this.proc.on("exit", (code) => {
      this.exitCode = code;
      this.exited = true;
    });
    this.proc.on("error", (e) => {
      this.stderr += String(e);
      this.exited = true;
    });
    await until(`the service on port ${this.port}`, () => {
      if (this.exited) return "ended";
      return new Promise((resolve) => {
        const s = connect(this.port, "127.0.0.1", () => {
          s.destroy();
          resolve(true);
        });
        s.on("error", () => resolve(false));
      });
    }, DEADLINE_MS);
    if (this.exited) throw new Error(`service ended (exit code ${this.exitCode}): ${this.stderr}`);
  }

  async stop() {
    if (!this.proc || this.exited) return;
    this.proc.kill("SIGTERM");
    await until("the service to stop", () => this.exited);
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  log() {
    try {
      return readFileSync(join(this.dir, "lumastra.log"), "utf8");
    } catch {
      return "";
    }
  }

  // A JSON request from this computer (local: no login needed).
  async api(method, path, body) {
    const res = await fetch(this.origin + path, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let json = null;
    try {
      json = JSON.parse(text);
    } catch {}
    return { status: res.status, json, text, headers: res.headers };
  }
}

// playwright-core gives every launch a new, empty profile folder (--user-data-dir) of its own.
export async function launchBrowser(extraArgs = []) {
  const browser = await chromium.launch({
    executablePath: process.env.LUMASTRA_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...extraArgs,
    ],
  });
  // Every page's waits and actions get the same generous deadline (Playwright's own is 30 s).
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const ctx = await newContext(options);
    ctx.setDefaultTimeout(DEADLINE_MS);
    ctx.setDefaultNavigationTimeout(DEADLINE_MS);
    return ctx;
  };
  const newPage = browser.newPage.bind(browser);
  browser.newPage = async (options) => {
    const page = await newPage(options);
    page.context().setDefaultTimeout(DEADLINE_MS);
    page.context().setDefaultNavigationTimeout(DEADLINE_MS);
    return page;
  };
  return browser;
}

// Everything the page asked for before now has been seen by the test: a request the page makes
// now is reported after every earlier one (the check that something was NOT sent ends here).
export async function pageCaughtUp(page) {
  const marker = `/api/me?caught-up=${Date.now()}-${Math.random()}`;
  await Promise.all([page.waitForRequest((r) => r.url().endsWith(marker)), page.evaluate((m) => void fetch(m).catch(() => {}), marker)]);
}

// Types a password into the login form and sends it; the HTTP status of the service's answer.
export async function submitLogin(page, password) {
  await page.fill("#password", password);
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/login", { timeout: PASSWORD_DEADLINE_MS });
  await page.click('button[type="submit"]:not([disabled])');
  return (await answered).status();
}

// axe-core's serious and critical findings on the page as it stands. The page must come from a
// context made with bypassCSP: true, since the service's policy refuses the injected script.
const axeSource = readFileSync(new URL("../../node_modules/axe-core/axe.min.js", import.meta.url), "utf8");
// Every request the page makes to the director's API, in order.
export function directorRequests(page) {
  const seen = [];
  page.on("request", (r) => {
    const m = /\/api\/director\/(\w+)$/.exec(r.url());
    if (m) seen.push({ what: m[1], body: r.postDataJSON() });
  });
  return seen;
}

export async function accessibilityViolations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return result.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join(", ")}`);
}
