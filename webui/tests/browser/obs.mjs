// The director screen driving a real video mixer. The service at --origin has OBS Studio as its
// mixer and the director in manual mode, with perspectives "host" and "guest" on OBS's scenes of
// those names; the caller watches OBS itself and checks that both cuts and the recording reached it.
// The devices and settings screens show what OBS itself holds.
// usage: node obs.mjs --origin URL --out FOLDER_FOR_SCREENSHOTS
// Prints "ok" or "FAIL <reason>" and exits 1 on failure.

import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { commandLine, launchBrowser, until } from "./harness.mjs";

const args = commandLine();
if (!args.origin || !args.out) {
  console.error("usage: node obs.mjs --origin URL --out FOLDER");
  process.exit(2);
}
mkdirSync(args.out, { recursive: true });

const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 }, colorScheme: "dark" });
  const tally = (id) => page.$eval(`.tile[data-id="${id}"] .tally-mark`, (e) => e.textContent);
  const notices = () => page.$$eval(".notice-error", (els) => els.map((e) => e.textContent).join("; "));
  await page.goto(args.origin + "/");
  // The tiles in the settings' order (the telemetry lists them by id: guest, host, wide).
  const names = () => page.$$eval(".tile .tile-name", (els) => els.map((e) => e.textContent).join(","));
  await until("three tiles in the settings' order", async () => (await names()) === "Wide,Host,Guest");

  // Take on a tile cuts straight to it.
  await page.click('.tile[data-id="host"] .tile-take');
  await until("Host on air", async () => (await tally("host")) === "ON AIR" || (await notices()));
  if (await notices()) throw new Error(`take refused: ${await notices()}`);

  // Go takes what is cued.
  await page.click('.tile[data-id="guest"] .tile-preview');
  await until("Guest cued", async () => (await tally("guest")) === "CUED");
  await page.click("button.go");
  await until("Guest on air", async () => (await tally("guest")) === "ON AIR" || (await notices()));
  if (await notices()) throw new Error(`go refused: ${await notices()}`);

  // Record starts the mixer's recording; the button follows what the mixer reports.
  await page.click("button.record");
  await until("recording shown", () => page.$('button.record.on[aria-pressed="true"]'));
  await page.screenshot({ path: join(args.out, "director-obs.png") });

  // The devices screen shows the mixer's own scene list, with Guest on program.
  await page.click('.bottombar a:has-text("Devices")');
  const mixer = '.card:has-text("Video mixer")';
  const scenes = () => page.$$eval(`${mixer} h3:has-text("Scenes") + ul li`, (els) => els.map((e) => e.textContent).join(","));
  await until("the mixer's scenes", async () => (await page.textContent(mixer)).includes("127.0.0.1:4455 · connected") && (await scenes()).includes("Guestprogram"));
  const listed = await scenes();
  for (const name of ["Wide", "Host", "Guest"]) if (!listed.includes(name)) throw new Error(`scene ${name} missing: ${listed}`);
  // Top to bottom as OBS shows them, not in its scene list's reversed order.
  const at = (name) => listed.indexOf(name);
  if (!(at("Wide") < at("Host") && at("Host") < at("Guest"))) throw new Error(`scenes out of OBS's order: ${listed}`);
  await page.click(`${mixer} button:has-text("Refresh")`);
  await until("the refreshed list", async () => (await scenes()).includes("Guestprogram"));

  // The settings offer the mixer's scenes for a perspective's scene.
  await page.click('.bottombar a:has-text("Settings")');
  const offered = () => page.$$eval("#channels-0-targetScene option", (els) => els.map((e) => e.value).filter((v) => v).join(","));
  await until("scenes offered in the settings, in OBS's order", async () => (await offered()) === "Wide,Host,Guest");
  console.log("ok");
} catch (e) {
  console.log(`FAIL ${e.stack || e}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
