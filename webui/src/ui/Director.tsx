import { Component } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { getSettings, onSettingsSaved, postJson } from "../api";
import { focusedControl, keyAction, keyLabel, typesText } from "../model/keyboard";
import { nextRecordingStart, noticeFaded, type RecordingStart } from "../model/countdown";
import {
  chipsFrom,
  directorSettings,
  errorCause,
  errorIsOver,
  formatDuration,
  holdPeak,
  isStale,
  METER_FLOOR_DB,
  meterLevel,
  mixerOffline,
  orderIsOutdated,
  sameTile,
  tallyAnnouncement,
  tileGrid,
  tilesFrom,
  type DirectorSettingsView,
  type ErrorCause,
  type Peak,
  type Telemetry,
  type Tile,
} from "../model/telemetry";
import { Video } from "./Video";

interface Props {
  telemetry: Telemetry | null;
  receivedAt: number | null;
  streams: { pgm: string; pvw: string };
  passwordHint: boolean;
}

interface Notice {
  kind: "ok" | "error" | "info";
  text: string;
  at: number;
  cause: ErrorCause;
}

const PACINGS = ["fast", "normal", "relaxed"] as const;
const SPEECH_TEXT = { speaking: "speaking", "cross-talk": "cross-talk", quiet: "quiet", "no audio": "no audio" } as const;
const SPEECHES = Object.keys(SPEECH_TEXT) as (keyof typeof SPEECH_TEXT)[];
const speechClass = (s: string) => s.replace(" ", "-");

// When the running recording began, kept across visits to other screens.
let recordingStart: RecordingStart | null | undefined;

function TallyMark({ tile }: { tile: Tile }) {
  if (tile.tally === "idle") return <span class="tally-mark" aria-hidden="true" />;
  // Shape as well as colour: a filled square on air, a hollow triangle when cued.
  return (
    <span class={`tally-mark tally-${tile.tally}`}>
      <svg viewBox="0 0 12 12" aria-hidden="true">
        {tile.tally === "program" ? <rect x="1" y="1" width="10" height="10" /> : <path d="M6 1.5 L11 10.5 H1 Z" />}
      </svg>
      <TallyWords text={tile.tallyText} held={tile.held} />
    </span>
  );
}

// The words of the tally. A held tally's lead ("MIXER ") gives way on a small tile, where the
// last word alone fits beside the key; a screen reader still hears the whole text.
function TallyWords({ text, held }: { text: string; held: boolean }) {
  const cut = held ? text.lastIndexOf(" ") : -1;
  if (cut <= 0) return <>{text}</>;
  return (
    <span>
      <span class="tally-lead">{text.slice(0, cut + 1)}</span>
      {text.slice(cut + 1)}
    </span>
  );
}

// Position of a level on the meter's scale, 0..1.
const meterPlace = (db: number | null) => (db === null ? 0 : meterLevel(db));

interface TileProps {
  tile: Tile;
  index: number;
  disabled: boolean;
  peakDb: number;
  thresholdDb: number | null;
  onCue: (id: string) => void;
  onTake: (id: string) => void;
}

// Draws again only when one of its properties changed: a tile's voice and its meter change far more
// often than the rest of it, and each redraws alone.
abstract class Pure<P> extends Component<P> {
  shouldComponentUpdate(next: P) {
    for (const k in next) if (next[k] !== this.props[k]) return true;
    return false;
  }
}

class Speech extends Pure<{ domId: string; speech: Tile["speech"]; speaking: boolean }> {
  render() {
    const { domId, speech, speaking } = this.props;
    return (
      <>
        {/* Every word is there, one shown: a change of voice repaints the tile and lays out nothing. */}
        <span aria-hidden="true" class={`speaking speech-${speechClass(speech)}${speaking ? " on" : ""}`}>
          {SPEECHES.map((s) => (
            <span class={`speech-word speech-word-${speechClass(s)}`}>{SPEECH_TEXT[s]}</span>
          ))}
        </span>
        <span id={`${domId}-speech`} hidden>
          {SPEECH_TEXT[speech]}
        </span>
      </>
    );
  }
}

interface MeterProps {
  id: string;
  name: string;
  level: number;
  db: number;
  silent: boolean;
  peak: number;
  thresholdDb: number | null;
  disabled: boolean;
  onCue: (id: string) => void;
}

class Meter extends Pure<MeterProps> {
  render() {
    const { id, name, level, db, silent, peak, thresholdDb, disabled, onCue } = this.props;
    return (
      <div
        class="meter"
        role="meter"
        aria-label={`${name} level`}
        aria-valuemin={METER_FLOOR_DB}
        aria-valuemax={0}
        aria-valuenow={db}
        aria-valuetext={silent ? "silent" : `${db} dB`}
        onClick={disabled ? undefined : () => onCue(id)}
      >
        <div class="meter-zones" />
        <div class="meter-cover" style={{ transform: `scaleX(${1 - level})` }} />
        {/* Always there, hidden at the floor: a mark that comes and goes would lay out the page. */}
        <div class={`meter-peak${peak > 0 ? "" : " off"}`} style={{ transform: `translateX(${(peak * 100).toFixed(1)}%)` }} />
        {thresholdDb !== null ? <div class="meter-threshold" style={{ left: `${(meterPlace(thresholdDb) * 100).toFixed(1)}%` }} /> : null}
      </div>
    );
  }
}

function TileView({ tile, index, disabled, peakDb, thresholdDb, onCue, onTake }: TileProps) {
  const key = keyLabel(index);
  const db = Math.round(Math.max(METER_FLOOR_DB, Math.min(0, tile.levelDb)));
  const peak = tile.stale ? 0 : meterPlace(peakDb);
  const domId = `tile-${index}`;
  return (
    <article class={`tile tally-${tile.tally}${tile.stale ? " stale" : ""}${tile.held ? " held" : ""}`} data-id={tile.id}>
      <button
        class="tile-preview"
        onClick={() => onCue(tile.id)}
        disabled={disabled}
        aria-describedby={`${domId}-tally ${domId}-speech`}
        title={key ? `Preview (${key})` : "Preview"}
      >
        <span class="tile-top" aria-hidden="true">
          {key ? <kbd>{key}</kbd> : <span />}
          <span id={`${domId}-tally`}>
            <TallyMark tile={tile} />
          </span>
        </span>
        <span class="sr-only">Preview </span>
        <span class="tile-name">{tile.name}</span>
        <Speech domId={domId} speech={tile.speech} speaking={tile.speaking} />
      </button>
      <Meter
        id={tile.id}
        name={tile.name}
        level={tile.level}
        db={tile.stale ? METER_FLOOR_DB : db}
        silent={tile.stale || tile.level === 0}
        peak={peak}
        thresholdDb={thresholdDb}
        disabled={disabled}
        onCue={onCue}
      />
      <button
        class="tile-take"
        onClick={() => onTake(tile.id)}
        disabled={disabled}
        aria-label={`Take ${tile.name}`}
        title={key ? `Take on air now (Shift+${key})` : "Take on air now"}
      >
        Take
      </button>
    </article>
  );
}

// A tile draws again only when what it shows changed: at 20 events a second most tiles do not.
class MemoTile extends Component<TileProps> {
  shouldComponentUpdate(b: TileProps) {
    const a = this.props;
    return !(sameTile(a.tile, b.tile) && a.index === b.index && a.disabled === b.disabled && a.peakDb === b.peakDb &&
      a.thresholdDb === b.thresholdDb && a.onCue === b.onCue && a.onTake === b.onTake);
  }
  render() {
    return <TileView {...this.props} />;
  }
}

// The remote-access note stays dismissed in this browser.
const REMOTE_NOTE_KEY = "lumastra.remoteNoteDismissed";
function storedFlag(key: string) {
  try {
    return localStorage.getItem(key) === "1";
  } catch {
    return false;
  }
}

// A running time in a box of its own fixed width (one digit's width per character), its text
// placed out of the flow: its ticks lay out that text alone, not the row around it.
function Ticking({ text, class: cls, title }: { text: string; class: string; title: string }) {
  return (
    <span class={`ticking ${cls}`} title={title} style={{ width: `${text.length}ch` }}>
      <span>{text}</span>
    </span>
  );
}

// How long after its last read the director screen looks at the settings again.
const SETTINGS_LOOK_MS = 5000;

const seconds = (ms: number) => `${Number((ms / 1000).toFixed(1))} s`;

export function Director({ telemetry, receivedAt, streams, passwordHint }: Props) {
  const [now, setNow] = useState(Date.now());
  const [notice, setNotice] = useState<Notice | null>(null);
  const [busy, setBusy] = useState(false);
  const [settings, setSettings] = useState<DirectorSettingsView>({ order: [], minShotMs: null, gateOpenDb: null });
  // The pacing the settings were read for.
  const [settingsFor, setSettingsFor] = useState<string | null>(null);
  const [confirmStop, setConfirmStop] = useState(false);
  const [area, setArea] = useState({ width: 0, height: 0, narrow: false });
  const [remoteNoteDismissed, setRemoteNoteDismissed] = useState(() => storedFlag(REMOTE_NOTE_KEY));
  const asking = useRef(false);
  // The shot's time on air when the video mixer was last connected: it stops while the mixer is away.
  const lastShotMs = useRef<number | null>(null);
  const peaks = useRef(new Map<string, Peak>());
  const tilesRef = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDialogElement>(null);

  // Staleness is a matter of time passing, not only of events arriving.
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(t);
  }, []);

  const clock = Math.max(now, receivedAt ?? 0);
  const stale = isStale(receivedAt, clock);
  const d = telemetry && !stale ? telemetry.director : null;
  const live = d !== null;

  // The settings' list order, the hold and the speaking threshold: read as the screen opens (the
  // page's own read of the settings is shared), and again whenever the telemetry names a
  // perspective the order lacks, the pacing (which sets the hold) changed, a save was announced in
  // this browser, or a while after the last read (a save on another computer is announced
  // nowhere); one request at a time. A read that finds nothing new changes no state: the screen
  // does not draw again for it.
  const outdated = orderIsOutdated(telemetry, settings.order);
  const pacing = telemetry?.director.pacing ?? null;
  const readAgain = useRef(false);
  const nextLook = useRef(0);
  const shownNow = useRef(true);
  // `queue`: a read under way is followed by another (its answer may predate what asked now).
  const read = useRef<(maxAgeMs: number, queue?: boolean) => void>(() => {});
  read.current = (maxAgeMs: number, queue = true) => {
    if (asking.current) {
      if (queue) readAgain.current = true;
      return;
    }
    asking.current = true;
    const forPacing = pacing;
    void getSettings<{ director?: { pacing?: unknown } }>(maxAgeMs).then((reply) => {
      asking.current = false;
      if (!shownNow.current) return;
      const readPacing = reply.body?.director?.pacing;
      setSettingsFor(forPacing ?? (typeof readPacing === "string" ? readPacing : ""));
      if (reply.ok) {
        const next = directorSettings(reply.body);
        setSettings((was) => (JSON.stringify(was) === JSON.stringify(next) ? was : next));
      }
      clearTimeout(nextLook.current);
      if (readAgain.current) {
        readAgain.current = false;
        read.current(0);
        return;
      }
      nextLook.current = window.setTimeout(() => document.visibilityState !== "hidden" && read.current(0), SETTINGS_LOOK_MS);
    });
  };
  useEffect(() => {
    if (settingsFor !== null && (!telemetry || (!outdated && settingsFor === pacing))) return;
    // The first read may be the page's own, finished a moment ago (the renders until it is
    // answered wait for it); later ones follow a change.
    read.current(settingsFor === null ? 10000 : 0, settingsFor !== null);
  }, [outdated, pacing, telemetry !== null, settingsFor]);
  useEffect(() => {
    shownNow.current = true;
    const fresh = () => read.current(0);
    const unsubscribe = onSettingsSaved(fresh);
    const shown = () => document.visibilityState !== "hidden" && fresh();
    document.addEventListener("visibilitychange", shown);
    return () => {
      shownNow.current = false;
      unsubscribe();
      document.removeEventListener("visibilitychange", shown);
      clearTimeout(nextLook.current);
    };
  }, []);

  const tiles = tilesFrom(telemetry, receivedAt, clock, settings.order, settings.gateOpenDb);

  // Peak marks follow the readings, timed by when each reading arrived.
  if (telemetry && receivedAt !== null) {
    for (const c of telemetry.channels) peaks.current.set(c.id, holdPeak(peaks.current.get(c.id), c.levelDb, receivedAt));
  }

  recordingStart = d ? nextRecordingStart(recordingStart, d.recording, clock) : recordingStart;
  const recording = d?.recording ?? false;

  // A success line fades; an error goes when the state it named is over.
  const shown =
    notice && !noticeFaded(notice.kind, notice.at, clock) && !errorIsOver(notice.cause, notice.at, telemetry, receivedAt, stale)
      ? notice
      : null;
  useEffect(() => {
    if (notice && !shown) setNotice(null);
  }, [notice, shown]);

  const dismissRemoteNote = () => {
    try {
      localStorage.setItem(REMOTE_NOTE_KEY, "1");
    } catch {
      // Storage refused (private mode): dismissed for this visit only.
    }
    setRemoteNoteDismissed(true);
  };

  const say = (kind: Notice["kind"], text: string, cause: ErrorCause = null) => setNotice({ kind, text, at: Date.now(), cause });

  const autoNote = () =>
    d?.mode === "auto"
      ? ` Auto mode: the director may cut away after ${settings.minShotMs !== null ? seconds(settings.minShotMs) : "the minimum hold"}.`
      : "";

  const act = async (path: string, body: unknown, done?: string) => {
    if (!live) {
      say("error", "no live data from the director: nothing was sent", "service");
      return false;
    }
    const started = Date.now();
    // What the screen knows as the action leaves: an error's end is judged from it.
    const known = { d, stale, cued: tiles.some((t) => t.tally === "preview") };
    setBusy(true);
    const reply = await postJson(path, body);
    setBusy(false);
    const action = path.slice(path.lastIndexOf("/") + 1);
    if (!reply.ok) say("error", reply.error, errorCause({ action, unreachable: reply.status === 0 }, known.d, known.stale, known.cued));
    else if (done) say("ok", done);
    // A late answer clears only what was there before it was asked, not a newer action's line.
    else setNotice((n) => (n && n.at >= started ? n : null));
    return reply.ok;
  };
  const byId = (id: string) => tiles.find((t) => t.id === id);
  const take = (t: Tile) => act("/api/director/take", t.take, `Took ${t.name}.${autoNote()}`);
  const preview = (t: Tile) => act("/api/director/preview", { channelId: t.id }, `${t.name} cued.`);
  const go = () => {
    const cued = tiles.find((t) => t.tally === "preview");
    return act("/api/director/go", {}, `Took ${cued ? cued.name : "the preview"}.${autoNote()}`);
  };
  const setMode = (mode: string) => act("/api/director/mode", { mode });
  const setPacing = (p: string) => act("/api/director/pacing", { pacing: p });
  const record = () => {
    if (recording) setConfirmStop(true);
    else void act("/api/director/record", { record: true }, "Recording started.");
  };
  const stopRecording = () => {
    setConfirmStop(false);
    void act("/api/director/record", { record: false }, "Recording stopped.");
  };

  // The tiles' handlers stay the same functions across renders (the memoised tiles rely on it)
  // and act on the tiles of the latest render.
  const latest = useRef({ take, preview, byId });
  latest.current = { take, preview, byId };
  const handlers = useRef({
    cue: (id: string) => {
      const t = latest.current.byId(id);
      if (t) void latest.current.preview(t);
    },
    take: (id: string) => {
      const t = latest.current.byId(id);
      if (t) void latest.current.take(t);
    },
  }).current;

  // One keyboard handler for the whole document. A control clicked with a pointer gave up the focus
  // (see App), so whatever still has it was reached with the keyboard: Space and Enter are that
  // control's, every other key stays the screen's. Text fields and open dialogs keep their keys.
  const onKey = useRef<(e: KeyboardEvent) => void>(() => {});
  onKey.current = (e: KeyboardEvent) => {
    const a = keyAction(e);
    if (!a) return;
    e.preventDefault();
    if (e.repeat) return;
    if (a.kind === "go") void go();
    else if (a.kind === "mode") void setMode(a.mode);
    else if (tiles[a.index]) void (a.kind === "take" ? take : preview)(tiles[a.index]);
  };
  useEffect(() => {
    const ownKey = (e: KeyboardEvent) =>
      !e.defaultPrevented && !typesText(e.target as HTMLElement | null) && !document.querySelector("dialog[open], [role='dialog'], [role='alertdialog']");
    const controlKey = (e: KeyboardEvent) => (e.key === " " || e.key === "Enter") && focusedControl(e.target as HTMLElement | null);
    const down = (e: KeyboardEvent) => {
      if (ownKey(e) && !controlKey(e)) onKey.current(e);
    };
    // A button acts on the release of Space: the release is the screen's too.
    const up = (e: KeyboardEvent) => {
      if (ownKey(e) && !controlKey(e) && (e.key === " " || e.key === "Enter")) e.preventDefault();
    };
    document.addEventListener("keydown", down, true);
    document.addEventListener("keyup", up, true);
    return () => {
      document.removeEventListener("keydown", down, true);
      document.removeEventListener("keyup", up, true);
    };
  }, []);

  // The stop confirmation is a modal dialog; it closes by itself when the recording ended anyway.
  useEffect(() => {
    const dlg = dialog.current;
    if (!dlg) return;
    const open = confirmStop && recording;
    if (open && !dlg.open) dlg.showModal();
    if (!open && dlg.open) dlg.close();
    if (!open && confirmStop) setConfirmStop(false);
  }, [confirmStop, recording]);

  // The tile grid fits the space left to it.
  useLayoutEffect(() => {
    const el = tilesRef.current;
    if (!el) return;
    // Narrow or low screens scroll (the stylesheet says the same): the height does not count.
    const narrow = window.matchMedia("(max-width: 700px), (max-height: 520px)");
    const measure = () => setArea({ width: el.clientWidth, height: el.clientHeight, narrow: narrow.matches });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const grid = tileGrid(tiles.length, area.width, area.narrow ? 0 : area.height);

  const chips = chipsFrom(d, stale);
  const offline = mixerOffline(d);
  if (d && !offline) lastShotMs.current = d.shotElapsedMs;
  const holdLeft = d ? d.minHoldRemainingMs : 0;
  const manual = d?.mode === "manual";
  const onAirTile = tiles.find((t) => t.tally === "program");
  const status: Notice | null =
    shown ??
    (d && d.mode === "auto" && d.activeShotType === "manual" && onAirTile
      ? {
          kind: "info",
          text: `Auto mode: the director may cut away from ${onAirTile.name} ${holdLeft > 0 ? `after ${seconds(holdLeft)}` : "at any moment"}.`,
          at: 0,
          cause: null,
        }
      : null);
  const recordedMs = recording && recordingStart ? clock - recordingStart.at : 0;

  return (
    <main class={`director${manual ? " mode-manual" : ""}`}>
      <h1 class="sr-only">Director</h1>
      {passwordHint && !remoteNoteDismissed ? (
        <p class="remote-note">
          <span class="remote-note-text">Remote access: set a password under Account</span>
          <button class="quiet" onClick={dismissRemoteNote} aria-label="Dismiss the remote access note" title="Dismiss">
            ×
          </button>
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
          {d ? (
            <>
              <span class="shot-type">{offline ? "mixer offline" : d.activeShotType ? `${d.activeShotType} shot` : "no shot"}</span>
              {offline ? (
                lastShotMs.current !== null ? (
                  <span class="shot-time stopped" title="time on air when the mixer was last connected">{formatDuration(lastShotMs.current)}</span>
                ) : null
              ) : (
                <Ticking class="shot-time" title="time on air" text={formatDuration(d.shotElapsedMs)} />
              )}
              {/* The hold means something only while the director cuts by itself. */}
              {d.mode === "auto" ? (
                <span class={`shot-hold${holdLeft > 0 ? " holding" : ""}`}>
                  {holdLeft > 0 ? `hold ${(holdLeft / 1000).toFixed(1)} s` : "free to cut"}
                </span>
              ) : null}
            </>
          ) : (
            <span class="shot-type">{stale && telemetry ? "no live data" : "waiting for the director"}</span>
          )}
        </div>
      </div>

      <div class={`controls${manual ? " manual" : ""}${live ? "" : " offline"}`}>
        <button class="go primary" onClick={() => void go()} disabled={busy || !live} title="Take the cued shot (Space or Enter)">
          Go
        </button>
        <div class="segmented" role="group" aria-label="Mode">
          {(["auto", "manual"] as const).map((m) => (
            <button aria-pressed={d?.mode === m} disabled={!live} onClick={() => void setMode(m)} title={m === "auto" ? "Auto (A)" : "Manual (M)"}>
              {m === "auto" ? "Auto" : "Manual"}
            </button>
          ))}
        </div>
        <div class="segmented" role="group" aria-label="Pacing">
          {PACINGS.map((p) => (
            <button aria-pressed={d?.pacing === p} disabled={!live} onClick={() => void setPacing(p)}>
              {p[0].toUpperCase() + p.slice(1)}
            </button>
          ))}
        </div>
        <button class={`record${recording ? " on" : ""}`} onClick={record} disabled={!live} aria-pressed={recording}>
          <span class="rec-dot" aria-hidden="true" />
          {recording ? "Recording" : "Record"}
          {recording && recordingStart ? (
            <Ticking
              class="rec-time"
              title={recordingStart.sure ? "time recorded" : "recording began before this page opened"}
              text={`${recordingStart.sure ? "" : "≥ "}${formatDuration(recordedMs)}`}
            />
          ) : null}
        </button>
        {/* One line of the same size in every state, so that the row never changes height. */}
        {!live ? (
          <p class="mode-line offline-banner">{telemetry ? "No live data: controls are off" : "Waiting for the director"}</p>
        ) : manual ? (
          <p class="mode-line mode-banner">Manual mode: the director does not cut by itself</p>
        ) : (
          <p class="mode-line mode-note">Auto mode: the director cuts by itself</p>
        )}
      </div>

      <p class="status-line" role="status" title={status?.text}>
        {status ? <span class={`notice notice-${status.kind}`}>{status.text}</span> : null}
      </p>
      <p class="sr-only" aria-live="polite">
        {tallyAnnouncement(tiles, stale)}
      </p>

      {streams.pgm || streams.pvw ? (
        <div class="videos">
          {streams.pvw ? <Video label="Preview" path="/api/stream/pvw" sourceUrl={streams.pvw} /> : null}
          {streams.pgm ? <Video label="Program" path="/api/stream/pgm" sourceUrl={streams.pgm} /> : null}
        </div>
      ) : null}

      <div
        class={`tiles${grid.fits ? " fits" : ""}`}
        ref={tilesRef}
        style={{
          gridTemplateColumns: `repeat(${grid.cols}, minmax(0, 1fr))`,
          gridTemplateRows: grid.fits ? `repeat(${grid.rows}, minmax(0, 1fr))` : undefined,
        }}
      >
        {tiles.map((t, i) => (
          <MemoTile
            key={t.id}
            tile={t}
            index={i}
            disabled={!live}
            peakDb={Math.round(peaks.current.get(t.id)?.db ?? METER_FLOOR_DB)}
            thresholdDb={settings.gateOpenDb}
            onCue={handlers.cue}
            onTake={handlers.take}
          />
        ))}
        {tiles.length === 0 ? <p class="empty">No perspectives yet: add them under Settings.</p> : null}
      </div>

      <dialog ref={dialog} class="confirm" aria-labelledby="stop-title" onClose={() => setConfirmStop(false)}>
        <h2 id="stop-title">Stop the recording?</h2>
        <p>It has run {recordingStart?.sure ? "" : "at least "}{formatDuration(recordedMs)}.</p>
        <div class="row">
          <button class="quiet" autofocus onClick={() => setConfirmStop(false)}>
            Keep recording
          </button>
          <button class="danger" onClick={stopRecording}>
            Stop recording
          </button>
        </div>
      </dialog>
    </main>
  );
}
