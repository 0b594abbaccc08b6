import { useEffect, useState } from "preact/hooks";
import { getJson, postJson } from "../api";
import { isHostOrAddress, scenesInMixerOrder } from "../model/settingsForm";
import { Card, NoticeLine, TextField, type Notice } from "./common";

interface Scenes { connected?: boolean; endpoint?: string; error?: string; currentProgram?: string; currentPreview?: string; scenes?: string[] }
interface Audio { connected?: boolean; known?: boolean; error?: string; inputs?: { name: string; special: boolean; active: boolean; muted: boolean; volumeDb?: number }[] }
interface Channels {
  enabled?: boolean;
  endpoint?: string;
  connected?: boolean;
  channelsReported?: boolean;
  channels?: { id: number; label: string; faders: number[] }[];
  strips?: { number: number; label: string }[];
}

function value(e: Event) {
  return (e.target as HTMLInputElement).value;
}

function Mixer() {
  const [scenes, setScenes] = useState<Scenes>({});
  const [audio, setAudio] = useState<Audio>({});
  const refresh = async (ask: boolean) => {
    const q = ask ? "?refresh=1" : "";
    const [s, a] = await Promise.all([getJson<Scenes>(`/api/obs/scenes${q}`), getJson<Audio>(`/api/obs/audio${q}`)]);
    setScenes(s.body);
    setAudio(a.body);
  };
  useEffect(() => void refresh(false), []);
  return (
    <Card title="Video mixer" actions={<button onClick={() => refresh(true)}>Refresh</button>}>
      <p class="muted">
        {scenes.endpoint ?? ""} · {scenes.connected ? "connected" : "not connected"}
        {scenes.error ? ` · ${scenes.error}` : ""}
      </p>
      <h3>Scenes</h3>
      <ul class="plain-list">
        {scenesInMixerOrder(scenes.scenes ?? []).map((s) => (
          <li>
            {s}
            {s === scenes.currentProgram ? <span class="badge badge-program">program</span> : null}
            {s === scenes.currentPreview ? <span class="badge badge-preview">preview</span> : null}
          </li>
        ))}
      </ul>
      <h3>Audio inputs</h3>
      <ul class="plain-list">
        {(audio.inputs ?? []).map((i) => (
          <li>
            {i.name}
            <span class="muted">
              {" "}
              {i.active ? "active" : "silent"}
              {i.muted ? " · muted" : ""}
              {i.volumeDb !== undefined ? ` · ${i.volumeDb.toFixed(1)} dB` : ""}
            </span>
          </li>
        ))}
      </ul>
    </Card>
  );
}

function Console() {
  const [data, setData] = useState<Channels>({});
  const [testing, setTesting] = useState(false);
  const [mock, setMock] = useState({ faderId: "1", sourceId: "", label: "", open: true, levelDb: "-20" });
  const [notice, setNotice] = useState<Notice | null>(null);
  const load = async () => setData((await getJson<Channels>("/api/dhd/channels")).body);
  useEffect(() => void load(), []);
  const inject = async (e: Event) => {
    e.preventDefault();
    const body: Record<string, unknown> = { faderId: Number(mock.faderId), open: mock.open };
    if (mock.sourceId.trim() !== "") body.sourceId = Number(mock.sourceId);
    if (mock.label !== "") body.label = mock.label;
    if (mock.levelDb.trim() !== "") body.levelDb = Number(mock.levelDb);
    const reply = await postJson("/api/dhd/mock", body);
    setNotice(reply.ok ? { kind: "ok", text: "Sent to the console mirror" } : { kind: "error", text: reply.error });
    load();
  };
  return (
    <Card
      title="Console"
      actions={
        <>
          <label class="inline">
            <input type="checkbox" checked={testing} onChange={(e) => setTesting((e.target as HTMLInputElement).checked)} /> test
          </label>
          <button onClick={load}>Refresh</button>
        </>
      }
    >
      <p class="muted">
        {data.endpoint ?? ""} · {data.enabled === false ? "not enabled" : data.connected ? "connected" : "not connected"}
      </p>
      <ul class="plain-list">
        {(data.channels ?? []).map((c) => (
          <li>
            <strong>{c.id}</strong> {c.label}
            <span class="muted"> · faders {c.faders.join(", ") || "none"}</span>
          </li>
        ))}
        {(data.strips ?? []).map((s) => (
          <li>
            fader <strong>{s.number}</strong> {s.label}
          </li>
        ))}
      </ul>
      {testing ? (
        <form class="fields" onSubmit={inject} aria-label="Console test values">
          <TextField label="Fader" name="faderId" value={mock.faderId} onInput={(v) => setMock({ ...mock, faderId: v })} />
          <TextField label="Source id" name="sourceId" value={mock.sourceId} onInput={(v) => setMock({ ...mock, sourceId: v })} />
          <TextField label="Label" name="label" value={mock.label} onInput={(v) => setMock({ ...mock, label: v })} />
          <label class="field field-bool">
            <span>Open</span>
            <input type="checkbox" checked={mock.open} onChange={(e) => setMock({ ...mock, open: (e.target as HTMLInputElement).checked })} />
          </label>
          <TextField label="Level (dB)" name="levelDb" value={mock.levelDb} onInput={(v) => setMock({ ...mock, levelDb: v })} />
          <button type="submit">Send</button>
          <NoticeLine notice={notice} />
        </form>
      ) : null}
    </Card>
  );
}

function PtzTest() {
  const [f, setF] = useState({ protocol: "visca", ip: "", port: "", action: "preset", preset: "1" });
  const [notice, setNotice] = useState<Notice | null>(null);
  const [faults, setFaults] = useState<{ ip?: string; port?: string; preset?: string }>({});
  const send = async (e: Event) => {
    e.preventDefault();
    // Checked here, so that a missing address is not reported as a camera that does not answer.
    const ip = f.ip.trim();
    const port = f.port.trim();
    const found = {
      ip: ip === "" ? "Enter the camera's address" : isHostOrAddress(ip) ? undefined : "Not a host name or IP address",
      port: port === "" || (/^\d{1,5}$/.test(port) && Number(port) >= 1 && Number(port) <= 65535) ? undefined : "A port from 1 to 65535, or empty for the default",
      preset: f.action !== "preset" || /^\d{1,3}$/.test(f.preset.trim()) ? undefined : "A preset number",
    };
    setFaults(found);
    if (found.ip || found.port || found.preset) {
      setNotice({ kind: "error", text: `Nothing sent: ${[found.ip, found.port, found.preset].filter(Boolean).join("; ")}.` });
      return;
    }
    const body: Record<string, unknown> = { protocol: f.protocol, ip, action: f.action, preset: Number(f.preset) || 1 };
    if (port) body.port = Number(port);
    const where = `${ip}:${port || (f.protocol === "visca" ? 52381 : 57110)}`;
    setNotice({ kind: "info", text: `Sending "${f.action}" to ${where}…` });
    const reply = await postJson<{ ok?: boolean; answered?: boolean; refused?: string; error?: string }>("/api/ptz/command", body);
    // A VISCA camera's answer is awaited for 1 s; an error answer is a refusal. An OSC camera answers nothing.
    if (reply.ok && reply.body.refused)
      setNotice({ kind: "error", text: `The camera at ${where} refused "${f.action}": ${reply.body.refused}.` });
    else if (reply.ok && reply.body.answered) setNotice({ kind: "ok", text: `The camera at ${where} answered "${f.action}".` });
    else if (reply.ok && f.protocol === "visca")
      setNotice({ kind: "info", text: `Sent "${f.action}" to ${where}. No answer came within 1 s: check that the camera moved.` });
    else if (reply.ok)
      setNotice({ kind: "info", text: `Sent "${f.action}" to ${where}. No reply is awaited for it: check that the camera moved.` });
    else if (reply.status !== 200) setNotice({ kind: "error", text: `The service did not run the test: ${reply.error}` });
    else if (reply.body.error) setNotice({ kind: "error", text: `The command could not be sent to ${where}: ${reply.body.error}` });
    else
      setNotice({
        kind: "error",
        text: `No answer from ${where}: the camera is off, unreachable, or does not speak ${f.protocol === "visca" ? "VISCA over IP" : "OSC"} on that port.`,
      });
  };
  const actions = f.protocol === "visca" ? ["check", "preset", "home"] : ["check", "preset", "reset", "wake", "sleep", "ai_lock"];
  return (
    <Card title="PTZ camera test">
      <form class="fields" onSubmit={send}>
        <label class="field">
          <span>Protocol</span>
          <select value={f.protocol} onChange={(e) => setF({ ...f, protocol: value(e), action: "preset" })}>
            <option value="visca">VISCA over IP</option>
            <option value="obsbot">OSC camera</option>
          </select>
        </label>
        <TextField label="Address" name="ptzIp" value={f.ip} error={faults.ip} onInput={(v) => setF({ ...f, ip: v })} />
        <TextField label="Port" name="ptzPort" value={f.port} placeholder="default" error={faults.port} onInput={(v) => setF({ ...f, port: v })} />
        <label class="field">
          <span>Action</span>
          <select value={f.action} onChange={(e) => setF({ ...f, action: value(e) })}>
            {actions.map((a) => (
              <option value={a}>{a}</option>
            ))}
          </select>
        </label>
        <TextField label="Preset" name="ptzPreset" value={f.preset} error={faults.preset} onInput={(v) => setF({ ...f, preset: v })} />
        <button type="submit">Send</button>
        <NoticeLine notice={notice} />
      </form>
    </Card>
  );
}

function PlayerTest() {
  const [f, setF] = useState({ ip: "", port: "", command: "" });
  const [answer, setAnswer] = useState("");
  const [notice, setNotice] = useState<Notice | null>(null);
  const send = async (e: Event) => {
    e.preventDefault();
    const body: Record<string, unknown> = { command: f.command };
    if (f.ip.trim()) body.ip = f.ip.trim();
    if (f.port.trim()) body.port = Number(f.port);
    const reply = await postJson("/api/brightsign/command", body);
    setNotice(reply.ok ? { kind: "ok", text: "The player answered" } : { kind: "error", text: reply.error || "no answer" });
    setAnswer(JSON.stringify(reply.body, null, 2));
  };
  return (
    <Card title="Player test">
      <form class="fields" onSubmit={send}>
        <TextField label="Address" value={f.ip} placeholder="from the settings" onInput={(v) => setF({ ...f, ip: v })} />
        <TextField label="Port" value={f.port} placeholder="from the settings" onInput={(v) => setF({ ...f, port: v })} />
        <TextField label="Command" value={f.command} onInput={(v) => setF({ ...f, command: v })} />
        <button type="submit">Send</button>
      </form>
      <NoticeLine notice={notice} />
      {answer ? <pre class="answer">{answer}</pre> : null}
    </Card>
  );
}

export function Devices() {
  return (
    <main class="page devices">
      <h1 class="page-title">Devices</h1>
      <Mixer />
      <Console />
      <PtzTest />
      <PlayerTest />
    </main>
  );
}
