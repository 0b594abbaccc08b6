import { useEffect, useRef, useState } from "preact/hooks";
import { getJson, postJson } from "../api";
import { keyAction } from "../model/keyboard";
import { chipsFrom, formatDuration, isStale, orderIsOutdated, perspectiveOrder, tilesFrom, type Telemetry, type Tile } from "../model/telemetry";
import { NoticeLine, type Notice } from "./common";
import { Video } from "./Video";

interface Props {
  telemetry: Telemetry | null;
  receivedAt: number | null;
  streams: { pgm: string; pvw: string };
  passwordHint: boolean;
}

const PACINGS = ["fast", "normal", "relaxed"] as const;

function TallyMark({ tile }: { tile: Tile }) {
  if (tile.tally === "idle") return <span class="tally-mark" aria-hidden="true" />;
  // Shape as well as colour: a filled square on air, a hollow triangle when cued.
  return (
    <span class={`tally-mark tally-${tile.tally}`}>
      <svg viewBox="0 0 12 12" aria-hidden="true">
        {tile.tally === "program" ? <rect x="1" y="1" width="10" height="10" /> : <path d="M6 1.5 L11 10.5 H1 Z" />}
      </svg>
      {tile.tallyText}
    </span>
  );
}

function TileView({ tile, index, onTake, onPreview }: { tile: Tile; index: number; onTake: () => void; onPreview: () => void }) {
  return (
    <article class={`tile tally-${tile.tally}${tile.stale ? " stale" : ""}`} data-id={tile.id}>
      <button class="tile-take" onClick={onTake} title={index < 9 ? `Take (Shift+${index + 1})` : "Take"}>
        <span class="tile-top">
          {index < 9 ? <kbd>{index + 1}</kbd> : null}
          <TallyMark tile={tile} />
        </span>
        <span class="tile-name">{tile.name}</span>
        <span class={`speaking${tile.speaking ? " on" : ""}`}>{tile.speaking ? "speaking" : "quiet"}</span>
      </button>
      <div class="meter" role="meter" aria-label={`${tile.name} level`} aria-valuemin={0} aria-valuemax={1} aria-valuenow={tile.level}>
        <div class="meter-fill" style={{ transform: `scaleX(${tile.level})` }} />
      </div>
      <button class="tile-preview" onClick={onPreview} title={index < 9 ? `Preview (${index + 1})` : "Preview"}>
        Preview
      </button>
    </article>
  );
}

export function Director({ telemetry, receivedAt, streams, passwordHint }: Props) {
  const [now, setNow] = useState(Date.now());
  const [notice, setNotice] = useState<Notice | null>(null);
  const [busy, setBusy] = useState(false);
  const [order, setOrder] = useState<string[]>([]);
  const asking = useRef(false);

  // Staleness is a matter of time passing, not only of events arriving.
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(t);
  }, []);

  // The settings' list order, read again whenever the telemetry names a perspective it lacks; one
  // request at a time.
  const outdated = orderIsOutdated(telemetry, order);
  useEffect(() => {
    if (!outdated || asking.current) return;
    asking.current = true;
    void getJson("/api/settings").then((reply) => {
      const next = reply.ok ? perspectiveOrder(reply.body) : [];
      if (next.length) setOrder(next);
      asking.current = false;
    });
  }, [outdated]);

  const stale = isStale(receivedAt, Math.max(now, receivedAt ?? 0));
  const tiles = tilesFrom(telemetry, receivedAt, Math.max(now, receivedAt ?? 0), order);
  const d = telemetry?.director ?? null;
  const chips = chipsFrom(d, stale);

  const act = async (path: string, body: unknown, done?: string) => {
    setBusy(true);
    const reply = await postJson(path, body);
    setBusy(false);
    setNotice(reply.ok ? (done ? { kind: "ok", text: done } : null) : { kind: "error", text: reply.error });
  };
  const take = (t: Tile) => act("/api/director/take", t.take, `Took ${t.name}`);
  const preview = (t: Tile) => act("/api/director/preview", { channelId: t.id }, `${t.name} in preview`);
  const go = () => act("/api/director/go", {}, "Took the preview");
  const setMode = (mode: string) => act("/api/director/mode", { mode });
  const setPacing = (pacing: string) => act("/api/director/pacing", { pacing });
  const record = () => act("/api/director/record", { record: !(d?.recording ?? false) });

  // One listener for the screen's life; it acts on the tiles of the latest render.
  const onKey = useRef<(e: KeyboardEvent) => void>(() => {});
  onKey.current = (e: KeyboardEvent) => {
    const target = e.target as HTMLElement | null;
    const tag = target?.tagName ?? "";
    if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return;
    const a = keyAction(e, tag === "BUTTON" || tag === "A");
    if (!a) return;
    e.preventDefault();
    if (a.kind === "go") go();
    else if (a.kind === "mode") setMode(a.mode);
    else if (tiles[a.index]) (a.kind === "take" ? take : preview)(tiles[a.index]);
  };
  useEffect(() => {
    const listener = (e: KeyboardEvent) => onKey.current(e);
    window.addEventListener("keydown", listener);
    return () => window.removeEventListener("keydown", listener);
  }, []);

  const holdLeft = d && !stale ? d.minHoldRemainingMs : 0;
  return (
    <main class="director">
      {passwordHint ? (
        <p class="notice notice-info">
          Remote access: no UI password is set. Set one under Account so that other computers can log in.
        </p>
      ) : null}
      <div class="director-bar">
        <ul class="chips" aria-label="Devices">
          {chips.map((c) => (
            <li class={`chip chip-${c.state}`} title={c.detail}>
              <span class="chip-dot" aria-hidden="true" />
              {c.label}
              <span class="chip-detail">{c.state === "ok" ? "" : c.detail}</span>
            </li>
          ))}
        </ul>
        <div class="shot" aria-live="off">
          {d && !stale ? (
            <>
              <span class="shot-type">{d.activeShotType ? `${d.activeShotType} shot` : "no shot"}</span>
              <span class="shot-time" title="time on air">{formatDuration(d.shotElapsedMs)}</span>
              <span class={`shot-hold${holdLeft > 0 ? " holding" : ""}`}>
                {holdLeft > 0 ? `hold ${(holdLeft / 1000).toFixed(1)} s` : "free to cut"}
              </span>
            </>
          ) : (
            <span class="shot-type">{stale && telemetry ? "no live data" : "waiting for the director"}</span>
          )}
        </div>
      </div>

      <div class="controls">
        <button class="go primary" onClick={go} disabled={busy} title="Take the preview (Space or Enter)">
          Go
        </button>
        <div class="segmented" role="group" aria-label="Mode">
          {(["auto", "manual"] as const).map((m) => (
            <button aria-pressed={d?.mode === m} onClick={() => setMode(m)} title={m === "auto" ? "Auto (A)" : "Manual (M)"}>
              {m === "auto" ? "Auto" : "Manual"}
            </button>
          ))}
        </div>
        <div class="segmented" role="group" aria-label="Pacing">
          {PACINGS.map((p) => (
            <button aria-pressed={d?.pacing === p} onClick={() => setPacing(p)}>
              {p[0].toUpperCase() + p.slice(1)}
            </button>
          ))}
        </div>
        <button class={`record${d?.recording ? " on" : ""}`} onClick={record} aria-pressed={d?.recording ?? false}>
          <span class="rec-dot" aria-hidden="true" />
          {d?.recording ? "Recording" : "Record"}
        </button>
      </div>
      <NoticeLine notice={notice} />

      {streams.pgm || streams.pvw ? (
        <div class="videos">
          {streams.pvw ? <Video label="Preview" path="/api/stream/pvw" sourceUrl={streams.pvw} /> : null}
          {streams.pgm ? <Video label="Program" path="/api/stream/pgm" sourceUrl={streams.pgm} /> : null}
        </div>
      ) : null}

      <div class="tiles">
        {tiles.map((t, i) => (
          <TileView key={t.id} tile={t} index={i} onTake={() => take(t)} onPreview={() => preview(t)} />
        ))}
        {tiles.length === 0 ? <p class="empty">No perspectives yet: add them under Settings.</p> : null}
      </div>
    </main>
  );
}
