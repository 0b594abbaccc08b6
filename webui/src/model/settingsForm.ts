// The settings screen edits the whole settings document and posts it back whole. The form holds
// text while the operator types; members the form does not show are carried through unchanged.

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type Doc = { [k: string]: Json };

export type FieldKind = "text" | "password" | "int" | "number" | "bool" | "lines" | "choice";

export interface Field {
  key: string;
  label: string;
  kind: FieldKind;
  choices?: string[];
  hint?: string;
}

// One object of the document ("" is the document itself).
export interface GroupSection {
  id: string;
  title: string;
  path: string;
  fields: Field[];
}

// One array of objects, edited as a table.
export interface ListSection {
  id: string;
  title: string;
  path: string;
  columns: Field[];
  newRow: () => Doc;
}

export type FormValue = string | boolean;
export type FormRow = { base: Doc; values: Record<string, FormValue> };
export interface SettingsForm {
  groups: Record<string, Record<string, FormValue>>;
  lists: Record<string, FormRow[]>;
}

export const GROUPS: GroupSection[] = [
  {
    id: "switcher",
    title: "Video mixer (OBS Studio)",
    path: "switcher",
    fields: [
      { key: "obsHost", label: "Host", kind: "text" },
      { key: "obsPort", label: "Port", kind: "int" },
      { key: "obsPassword", label: "Password", kind: "password" },
    ],
  },
  {
    id: "dhd",
    title: "Console (DHD)",
    path: "dhd",
    fields: [
      { key: "enabled", label: "Enabled", kind: "bool" },
      { key: "host", label: "Host", kind: "text" },
      { key: "port", label: "Port", kind: "int" },
      { key: "token", label: "Token", kind: "password" },
      { key: "useFaderStates", label: "Use fader states", kind: "bool" },
    ],
  },
  {
    id: "brightsign",
    title: "Player (BrightSign)",
    path: "brightsign",
    fields: [
      { key: "enabled", label: "Enabled", kind: "bool" },
      { key: "ip", label: "Address", kind: "text" },
      { key: "port", label: "Port", kind: "int" },
      { key: "executeAtPreview", label: "Send commands at preview", kind: "bool" },
    ],
  },
  {
    id: "osc",
    title: "OSC control",
    path: "osc",
    fields: [
      { key: "enabled", label: "Enabled", kind: "bool" },
      { key: "port", label: "UDP port", kind: "int" },
      { key: "targets", label: "Feedback targets (host:port, one a line)", kind: "lines" },
    ],
  },
  {
    id: "remote",
    title: "Remote access",
    path: "remote",
    fields: [{ key: "allow", label: "Allowed senders (one rule a line, * and ? as wildcards)", kind: "lines" }],
  },
  {
    id: "director",
    title: "Director times and pacing",
    path: "director",
    fields: [
      { key: "pacing", label: "Pacing", kind: "choice", choices: ["fast", "normal", "relaxed"] },
      { key: "minShotDurationMs", label: "Shortest shot (ms)", kind: "int" },
      { key: "maxShotDurationMs", label: "Longest shot (ms)", kind: "int" },
      { key: "discussionHoldMs", label: "Discussion hold (ms)", kind: "int" },
      { key: "silenceHoldMs", label: "Silence hold (ms)", kind: "int" },
      { key: "attackMs", label: "Speech attack (ms)", kind: "int" },
      { key: "releaseMs", label: "Speech release (ms)", kind: "int" },
      { key: "gateOpenThresholdDb", label: "Gate opens at (dB)", kind: "number" },
      { key: "gateCloseThresholdDb", label: "Gate closes at (dB)", kind: "number" },
      { key: "crossGateRejectionDb", label: "Cross-talk rejection (dB)", kind: "number" },
      { key: "widePerspectiveId", label: "Wide shot perspective", kind: "text" },
    ],
  },
  {
    id: "streams",
    title: "Video streams",
    path: "director",
    fields: [
      { key: "pgmStreamUrl", label: "Program stream URL", kind: "text", hint: "HTTP(S) stream or HLS playlist" },
      { key: "pvwStreamUrl", label: "Preview stream URL", kind: "text" },
    ],
  },
];

export const LISTS: ListSection[] = [
  {
    id: "channels",
    title: "Perspectives",
    path: "channels",
    columns: [
      { key: "enabled", label: "On", kind: "bool" },
      { key: "id", label: "Id", kind: "text" },
      { key: "name", label: "Name", kind: "text" },
      { key: "targetScene", label: "Mixer scene", kind: "text" },
      { key: "targetInput", label: "Input", kind: "int" },
      { key: "dhdSourceId", label: "Console channel", kind: "int" },
      { key: "dhdFaderId", label: "Fader", kind: "int" },
      { key: "obsAudioSource", label: "Mixer audio", kind: "text" },
      { key: "ptzCameraId", label: "PTZ camera", kind: "text" },
      { key: "ptzPreset", label: "Preset", kind: "int" },
      { key: "priority", label: "Priority", kind: "int" },
    ],
    newRow: () => ({ enabled: true, id: "", name: "", targetScene: "", targetInput: 1, dhdSourceId: 0, dhdFaderId: 0,
      obsAudioSource: "", ptzCameraId: "", ptzPreset: 0, priority: 0, brightsignCommand: "" }),
  },
  {
    id: "ptzCameras",
    title: "PTZ cameras (VISCA)",
    path: "ptzCameras",
    columns: [
      { key: "name", label: "Name", kind: "text" },
      { key: "ip", label: "Address", kind: "text" },
      { key: "port", label: "Port", kind: "int" },
    ],
    newRow: () => ({ name: "", ip: "", port: 52381 }),
  },
  {
    id: "obsbotCameras",
    title: "OSC cameras",
    path: "obsbotCameras",
    columns: [
      { key: "enabled", label: "On", kind: "bool" },
      { key: "name", label: "Name", kind: "text" },
      { key: "ip", label: "Address", kind: "text" },
      { key: "port", label: "Port", kind: "int" },
      { key: "transport", label: "Transport", kind: "choice", choices: ["udp", "tcp"] },
      { key: "model", label: "Model", kind: "text" },
      { key: "deviceIndex", label: "Device", kind: "int" },
    ],
    newRow: () => ({ enabled: true, name: "", ip: "", port: 57110, transport: "udp", model: "tail_air", deviceIndex: 0 }),
  },
];

function isObject(v: Json | undefined): v is { [k: string]: Json } {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function groupOf(doc: Doc, path: string): { [k: string]: Json } {
  if (path === "") return doc;
  const v = doc[path];
  return isObject(v) ? v : {};
}

export function toFormValue(kind: FieldKind, v: Json | undefined): FormValue {
  switch (kind) {
    case "bool":
      return v === true;
    case "lines":
      return Array.isArray(v) ? v.map((x) => String(x)).join("\n") : "";
    default:
      return v === undefined || v === null ? "" : String(v);
  }
}

export type Parsed = { ok: true; value: Json } | { ok: false; error: string };

export function fromFormValue(field: Field, v: FormValue): Parsed {
  switch (field.kind) {
    case "bool":
      return { ok: true, value: v === true };
    case "int": {
      const s = String(v).trim();
      if (!/^-?\d+$/.test(s)) return { ok: false, error: `${field.label}: a whole number is needed` };
      return { ok: true, value: Number(s) };
    }
    case "number": {
      const s = String(v).trim();
      const n = Number(s);
      if (s === "" || !Number.isFinite(n)) return { ok: false, error: `${field.label}: a number is needed` };
      return { ok: true, value: n };
    }
    case "lines":
      return {
        ok: true,
        value: String(v)
          .split("\n")
          .map((l) => l.trim())
          .filter((l) => l !== ""),
      };
    default:
      return { ok: true, value: String(v) };
  }
}

export function formFromDocument(doc: Doc): SettingsForm {
  const groups: SettingsForm["groups"] = {};
  for (const g of GROUPS) {
    const source = groupOf(doc, g.path);
    const values: Record<string, FormValue> = {};
    for (const f of g.fields) values[f.key] = toFormValue(f.kind, source[f.key]);
    groups[g.id] = values;
  }
  const lists: SettingsForm["lists"] = {};
  for (const l of LISTS) {
    const rows = doc[l.path];
    lists[l.id] = (Array.isArray(rows) ? rows : []).filter(isObject).map((row) => rowFrom(l, row));
  }
  return { groups, lists };
}

export function rowFrom(list: ListSection, base: Doc): FormRow {
  const values: Record<string, FormValue> = {};
  for (const c of list.columns) values[c.key] = toFormValue(c.kind, base[c.key]);
  return { base, values };
}

// A member that the document does not have and that was left empty stays out: the service
// keeps its own value for it.
function untouchedAbsent(source: { [k: string]: Json }, field: Field, v: FormValue): boolean {
  return !(field.key in source) && v === toFormValue(field.kind, undefined);
}

// The document to post: the one that was loaded with the form's values put in. Errors name the
// fields whose text is not a value of their kind; the document is then not usable.
export function documentFromForm(original: Doc, form: SettingsForm): { doc: Doc; errors: string[] } {
  const doc: Doc = JSON.parse(JSON.stringify(original));
  const errors: string[] = [];
  for (const g of GROUPS) {
    const target: { [k: string]: Json } = g.path === "" ? doc : { ...groupOf(doc, g.path) };
    for (const f of g.fields) {
      const v = form.groups[g.id]?.[f.key] ?? toFormValue(f.kind, undefined);
      if (untouchedAbsent(target, f, v)) continue;
      const parsed = fromFormValue(f, v);
      if (parsed.ok) target[f.key] = parsed.value;
      else errors.push(`${g.title}: ${parsed.error}`);
    }
    if (g.path !== "") doc[g.path] = target;
  }
  for (const l of LISTS) {
    const rows: Json[] = [];
    (form.lists[l.id] ?? []).forEach((row, i) => {
      const out: { [k: string]: Json } = JSON.parse(JSON.stringify(row.base));
      for (const c of l.columns) {
        if (untouchedAbsent(out, c, row.values[c.key])) continue;
        const parsed = fromFormValue(c, row.values[c.key]);
        if (parsed.ok) out[c.key] = parsed.value;
        else errors.push(`${l.title}, row ${i + 1}: ${parsed.error}`);
      }
      rows.push(out);
    });
    doc[l.path] = rows;
  }
  return { doc, errors };
}
