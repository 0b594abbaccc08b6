// The stream proxy against a hostile upstream: whatever a source sends, the browser never runs it as
// a page of the service's own origin, where a script would act as "this computer" on the API.

import { createServer } from "node:http";

// Sets the title first, then asks the director for the other mode, synchronously, so that a script
// that ran has done both by the time the page has loaded.
function hostilePage(mode) {
  return `<!doctype html><html><head><title>inert</title></head><body><script>
document.title = "script ran";
const x = new XMLHttpRequest();
x.open("POST", "/api/director/mode", false);
x.setRequestHeader("Content-Type", "application/json");
x.send(JSON.stringify({ mode: ${JSON.stringify(mode)} }));
document.title = "script ran: " + x.status;
</script></body></html>`;
}

export function register({ test, expect }) {
  test("stream proxy: an upstream's page with a list of types never runs on the service's origin, direct or as a playlist entry", async ({ service, browser }) => {
    const status = await service.api("GET", "/api/status");
    const mode = status.json?.directorMode;
    expect(mode === "auto" || mode === "manual", `director mode ${mode}`);
    const other = mode === "auto" ? "manual" : "auto";
    const body = hostilePage(other);

    const hits = {};
    const source = createServer((req, res) => {
      hits[req.url] = (hits[req.url] ?? 0) + 1;
      res.on("error", () => {});
      if (req.url === "/index.m3u8") {
        res.writeHead(200, { "Content-Type": "application/vnd.apple.mpegurl" });
        res.end("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\npage\n");
      } else if (req.url === "/page") {
        res.writeHead(200, { "Content-Type": "video/mp4, text/html" });
        res.end(body);
      } else if (req.url === "/control") {
        res.writeHead(200, { "Content-Type": "text/html" });
        res.end(body);
      } else {
        res.writeHead(404);
        res.end();
      }
    });
    source.on("clientError", (_e, socket) => socket.destroy());
    await new Promise((r) => source.listen(0, "127.0.0.1", r));
    const upstream = `http://127.0.0.1:${source.address().port}`;
    const doc = (await service.api("GET", "/api/settings")).json;

    // Opens the URL as a top-level page; the proxy's reply, the page's title and the director's
    // mode afterwards.
    const open = async (url, path) => {
      const ctx = await browser.newContext({ acceptDownloads: true });
      const page = await ctx.newPage();
      const replied = page.waitForResponse((r) => r.url().includes(path));
      await page.goto(url).catch(() => {}); // a download is no page: the navigation reports an error
      const response = await replied;
      const title = await page.title();
      const after = (await service.api("GET", "/api/status")).json?.directorMode;
      await ctx.close();
      return { headers: response.headers(), title, mode: after };
    };
    const expectInert = (seen, what) => {
      expect(!/script ran/.test(seen.title) && seen.mode === mode,
        `${what}: the script ran (title "${seen.title}", director mode ${mode} -> ${seen.mode}, type ${seen.headers["content-type"]})`);
      expect(seen.headers["content-type"] === "application/octet-stream", `${what}: type ${seen.headers["content-type"]}`);
      expect(/(^|;)\s*sandbox\s*(;|$)/.test(seen.headers["content-security-policy"] ?? ""), `${what}: policy ${seen.headers["content-security-policy"]}`);
      expect(seen.headers["x-content-type-options"] === "nosniff", `${what}: nosniff`);
    };

    try {
      // The same body as a page of its own server runs: the checks can see a script that ran.
      const control = await open(`${upstream}/control`, "/control");
      expect(/^script ran/.test(control.title), `control page title "${control.title}"`);

      doc.director.pgmStreamUrl = `${upstream}/page`;
      expect((await service.api("POST", "/api/settings", doc)).json?.ok === true, "direct source stored");
      const direct = await open(`${service.origin}/api/stream/pgm`, "/api/stream/pgm");
      expect(hits["/page"] === 1, `the proxy fetched the page ${hits["/page"]} times`);
      expectInert(direct, "direct stream");

      doc.director.pgmStreamUrl = `${upstream}/index.m3u8`;
      expect((await service.api("POST", "/api/settings", doc)).json?.ok === true, "playlist source stored");
      const playlist = await service.api("GET", "/api/stream/pgm");
      const entry = playlist.text.split("\n").find((l) => l.startsWith("/api/stream/pgm/hls/proxy?url="));
      expect(entry, `no signed entry in ${JSON.stringify(playlist.text)}`);
      const signed = await open(service.origin + entry, "/api/stream/pgm/hls/proxy");
      expect(hits["/page"] === 2, `the proxy fetched the entry ${hits["/page"] - 1} times`);
      expectInert(signed, "signed entry");
    } finally {
      doc.director.pgmStreamUrl = "";
      await service.api("POST", "/api/settings", doc);
      await service.api("POST", "/api/director/mode", { mode });
      source.close();
    }
  });
}
