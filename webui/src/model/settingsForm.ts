// The settings screen edits the whole settings document and posts it back whole. The form holds
// text while the operator types; members the form does not show are carried through unchanged.

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type Doc = { [k: string]: Json };

export type FieldKind = "text" | "password" | "int" | "number" | "bool" | "lines" | "choice";

// What the service accepts besides the value's kind: a whole range, an address, a rule a line.
export type FieldRule = "host" | "hostPort" | "allowRule" | "required";

export interface Field {
  key: string;
  label: string;
  kind: FieldKind;
  choices?: string[];
  hint?: string;
  min?: number;
  max?: number;
  rule?: FieldRule;
  // The rule holds only while this boolean member of the same group or row is true.
  ruleWhen?: string;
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
  // A new row that fits beside the ones the form holds.
  newRow: (rows: FormRow[]) => Doc;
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
      { key: "obsHost", label: "Host", kind: "text", rule: "host" },
      { key: "obsPort", label: "Port", kind: "int", min: 1, max: 65535 },
      { key: "obsPassword", label: "Password", kind: "password" },
    ],
  },
  {
    id: "dhd",
    title: "Console (DHD)",
    path: "dhd",
    fields: [
      { key: "enabled", label: "Enabled", kind: "bool" },
      { key: "host", label: "Host", kind: "text", rule: "host", ruleWhen: "enabled" },
      { key: "port", label: "Port", kind: "int", min: 1, max: 65535 },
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
      { key: "ip", label: "Address", kind: "text", rule: "host", ruleWhen: "enabled" },
      { key: "port", label: "Port", kind: "int", min: 0, max: 65535, hint: "0: the player's own port (9090)" },
      { key: "executeAtPreview", label: "Send commands at preview", kind: "bool" },
    ],
  },
  {
    id: "osc",
    title: "OSC control",
    path: "osc",
    fields: [
      { key: "enabled", label: "Enabled", kind: "bool" },
      { key: "port", label: "UDP port", kind: "int", min: 1, max: 65535 },
      { key: "targets", label: "Feedback targets (host:port, one a line)", kind: "lines", rule: "hostPort" },
    ],
  },
  {
    id: "remote",
    title: "Remote access",
    path: "remote",
    fields: [{ key: "allow", label: "Allowed senders (one rule a line, * and ? as wildcards)", kind: "lines", rule: "allowRule" }],
  },
  {
    id: "director",
    title: "Director times and pacing",
    path: "director",
    fields: [
      { key: "pacing", label: "Pacing", kind: "choice", choices: ["fast", "normal", "relaxed"] },
      { key: "minShotDurationMs", label: "Shortest shot (ms)", kind: "int", min: 0 },
      { key: "maxShotDurationMs", label: "Longest shot (ms)", kind: "int", min: 0 },
      { key: "discussionHoldMs", label: "Discussion hold (ms)", kind: "int", min: 0 },
      { key: "silenceHoldMs", label: "Silence hold (ms)", kind: "int", min: 0 },
      { key: "attackMs", label: "Speech attack (ms)", kind: "int", min: 0 },
      { key: "releaseMs", label: "Speech release (ms)", kind: "int", min: 0 },
      { key: "gateOpenThresholdDb", label: "Gate opens at (dB)", kind: "number", min: -200, max: 0 },
      { key: "gateCloseThresholdDb", label: "Gate closes at (dB)", kind: "number", min: -200, max: 0 },
      { key: "crossGateRejectionDb", label: "Cross-talk rejection (dB)", kind: "number", min: 0, max: 200 },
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
      { key: "id", label: "Id", kind: "text", rule: "required" },
      { key: "name", label: "Name", kind: "text", rule: "required" },
      { key: "targetScene", label: "Mixer scene", kind: "text", rule: "required", ruleWhen: "enabled" },
      { key: "targetInput", label: "Input", kind: "int", min: 0 },
      { key: "dhdSourceId", label: "Console channel", kind: "int", min: 0 },
      { key: "dhdFaderId", label: "Fader", kind: "int", min: 0 },
      { key: "obsAudioSource", label: "Mixer audio", kind: "text" },
      { key: "ptzCameraId", label: "PTZ camera", kind: "text" },
      { key: "ptzPreset", label: "Preset", kind: "int", min: 0 },
      { key: "priority", label: "Priority", kind: "int", min: 0 },
    ],
    newRow: (rows) => {
      const n = nextFree(rows.map((r) => r.values.id).filter((v) => typeof v === "string").map((v) => /^p(\d+)$/.exec(v as string)?.[1]).map(Number));
      const faders = numbersOf(rows, "dhdFaderId").filter((v) => v > 0);
      return {
        enabled: true,
        id: `p${n}`,
        name: `Perspective ${n}`,
        targetScene: "",
        targetInput: nextFree(numbersOf(rows, "targetInput")),
        dhdSourceId: 0,
        dhdFaderId: faders.length ? nextFree(faders) : 0,
        obsAudioSource: "",
        ptzCameraId: "",
        ptzPreset: 0,
        priority: usualValue(numbersOf(rows, "priority"), USUAL_PRIORITY),
        brightsignCommand: "",
      };
    },
  },
  {
    id: "ptzCameras",
    title: "PTZ cameras (VISCA)",
    path: "ptzCameras",
    columns: [
      { key: "name", label: "Name", kind: "text", rule: "required" },
      { key: "ip", label: "Address", kind: "text", rule: "host" },
      { key: "port", label: "Port", kind: "int", min: 1, max: 65535 },
    ],
    newRow: (rows) => ({ name: `PTZ ${rows.length + 1}`, ip: "", port: 52381 }),
  },
  {
    id: "obsbotCameras",
    title: "OSC cameras",
    path: "obsbotCameras",
    columns: [
      { key: "enabled", label: "On", kind: "bool" },
      { key: "name", label: "Name", kind: "text", rule: "required" },
      { key: "ip", label: "Address", kind: "text", rule: "host", ruleWhen: "enabled" },
      { key: "port", label: "Port", kind: "int", min: 1, max: 65535 },
      { key: "transport", label: "Transport", kind: "choice", choices: ["udp", "tcp"] },
      { key: "model", label: "Model", kind: "text" },
      { key: "deviceIndex", label: "Device", kind: "int", min: 0 },
    ],
    newRow: (rows) => ({ enabled: true, name: `OSC camera ${rows.length + 1}`, ip: "", port: 57110, transport: "udp", model: "tail_air", deviceIndex: 0 }),
  },
];

// The priority the service gives a perspective that names none.
export const USUAL_PRIORITY = 5;

function numbersOf(rows: FormRow[], key: string): number[] {
  return rows.map((r) => Number(String(r.values[key]).trim())).filter((v) => Number.isInteger(v));
}

// The smallest whole number from 1 up that is not taken.
export function nextFree(taken: number[]): number {
  const used = new Set(taken);
  let n = 1;
  while (used.has(n)) n++;
  return n;
}

// The value most rows hold (the smaller one on a tie); `fallback` without rows.
export function usualValue(values: number[], fallback: number): number {
  const counts = new Map<number, number>();
  for (const v of values) counts.set(v, (counts.get(v) ?? 0) + 1);
  let best = fallback;
  let bestCount = 0;
  for (const [v, c] of counts) if (c > bestCount || (c === bestCount && v < best)) [best, bestCount] = [v, c];
  return best;
}

// The mixer reports its scenes bottom to top (its scene list's own order); operators know them
// top to bottom, as the mixer shows them.
export function scenesInMixerOrder(reported: string[]): string[] {
  return [...reported].reverse();
}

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

// A field the service would refuse or that cannot work: the input's id, where it is (section, and
// row for a table) and what is wrong.
export interface FieldProblem {
  id: string;
  where: string;
  message: string;
}

export const problemText = (p: FieldProblem) => `${p.where}: ${p.message}`;

export const groupFieldId = (group: string, key: string) => `${group}-${key}`;
export const cellId = (list: string, row: number, key: string) => `${list}-${row}-${key}`;

const INT32_MIN = -2147483648;
const INT32_MAX = 2147483647;

function isIpv4Like(text: string): boolean {
  return /^[0-9.]+$/.test(text);
}

// A host name, an IPv4 address or an IPv6 address, as a device setting takes it.
export function isHostOrAddress(text: string): boolean {
  if (isIpv4Like(text)) {
    const parts = text.split(".");
    return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
  }
  if (text.includes(":")) return /^[0-9a-fA-F:.]+$/.test(text) && text.split(":").length >= 3;
  return (
    text.length <= 253 &&
    text.split(".").every((label) => /^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/.test(label))
  );
}

// The service's test of an OSC feedback target: host characters, a colon, a port 1-65535.
export function isHostPort(text: string): boolean {
  const colon = text.indexOf(":");
  if (colon <= 0 || colon + 1 >= text.length) return false;
  if (!/^[A-Za-z0-9.-]+$/.test(text.slice(0, colon))) return false;
  const port = text.slice(colon + 1);
  return /^\d{1,5}$/.test(port) && Number(port) >= 1 && Number(port) <= 65535;
}

// The service's test of a remote allow rule: an address with * and ? as wildcards; a rule that can
// never match an address is refused.
export function isValidAllowRule(rule: string): boolean {
  const t = rule.trim();
  if (t === "") return false;
  let dotted = false, wildcard = false, hexLetter = false, colons = 0;
  for (const c of t) {
    if (c >= "0" && c <= "9") continue;
    if (c === ".") dotted = true;
    else if (c === ":") colons++;
    else if (c === "*" || c === "?") wildcard = true;
    else if (/[a-fA-F]/.test(c)) hexLetter = true;
    else return false;
  }
  if (dotted) return (colons > 0 || !hexLetter) && colons !== 1;
  return colons > 0 || wildcard;
}

// What is wrong with a value of its kind, by the field's rules; null when nothing.
function ruleProblem(field: Field, value: Json, ruleOn: boolean): string | null {
  if (typeof value === "number") {
    const min = field.min ?? (field.kind === "int" ? INT32_MIN : -Infinity);
    const max = field.max ?? (field.kind === "int" ? INT32_MAX : Infinity);
    if (value < min || value > max) {
      if (Number.isFinite(min) && Number.isFinite(max) && min > INT32_MIN && max < INT32_MAX) return `from ${min} to ${max}`;
      return value < min ? `at least ${min}` : `at most ${max}`;
    }
  }
  if (!ruleOn || !field.rule) return null;
  if (field.rule === "required" || field.rule === "host") {
    const text = String(value).trim();
    if (text === "") return field.rule === "host" ? "an address is needed" : "must not be empty";
    if (field.rule === "host" && !isHostOrAddress(text)) return `"${text}" is not a host name or IP address`;
  }
  if (Array.isArray(value)) {
    for (const line of value) {
      const text = String(line);
      if (field.rule === "hostPort" && !isHostPort(text)) return `"${text}" is not host:port (port 1 to 65535)`;
      if (field.rule === "allowRule" && !isValidAllowRule(text)) return `"${text}" can never match an address`;
    }
  }
  return null;
}

// Rules across rows: perspective ids are unique (the director keys its tiles and shots by them),
// camera names are unique across both camera lists (the service would rename a repeated one and
// the perspectives naming it would lose their camera), the longest shot is not the shortest.
function crossProblems(form: SettingsForm): FieldProblem[] {
  const problems: FieldProblem[] = [];
  const perspectives = LISTS.find((l) => l.id === "channels")!;
  const firstRow = new Map<string, number>();
  (form.lists.channels ?? []).forEach((row, i) => {
    const id = String(row.values.id).trim();
    if (id === "") return;
    const first = firstRow.get(id);
    if (first === undefined) firstRow.set(id, i);
    else
      problems.push({ id: cellId("channels", i, "id"), where: `${perspectives.title}, row ${i + 1}`, message: `Id "${id}" is already used by row ${first + 1}` });
  });
  const names = new Map<string, string>();
  for (const l of LISTS.filter((x) => x.id !== "channels")) {
    (form.lists[l.id] ?? []).forEach((row, i) => {
      const name = String(row.values.name).trim();
      if (name === "") return;
      const where = `${l.title}, row ${i + 1}`;
      const seen = names.get(name.toLowerCase());
      if (seen) problems.push({ id: cellId(l.id, i, "name"), where, message: `Name "${name}" is already used (${seen})` });
      else names.set(name.toLowerCase(), where);
    });
  }
  const d = form.groups.director;
  const min = Number(String(d?.minShotDurationMs ?? "").trim());
  const max = Number(String(d?.maxShotDurationMs ?? "").trim());
  if (d && String(d.minShotDurationMs).trim() !== "" && String(d.maxShotDurationMs).trim() !== "" && max < min) {
    const g = GROUPS.find((x) => x.id === "director")!;
    problems.push({ id: groupFieldId("director", "maxShotDurationMs"), where: g.title, message: "Longest shot (ms): must not be shorter than the shortest shot" });
  }
  return problems;
}

// The document to post: the one that was loaded with the form's values put in. `errors` names
// every field whose text is not a value of its kind or that the service's rules refuse; with any
// error the document is not to be posted.
export function documentFromForm(original: Doc, form: SettingsForm): { doc: Doc; errors: FieldProblem[] } {
  const doc: Doc = JSON.parse(JSON.stringify(original));
  const errors: FieldProblem[] = [];
  const put = (target: { [k: string]: Json }, f: Field, v: FormValue, values: Record<string, FormValue>, id: string, where: string) => {
    if (untouchedAbsent(target, f, v)) return;
    const parsed = fromFormValue(f, v);
    if (!parsed.ok) {
      errors.push({ id, where, message: parsed.error });
      return;
    }
    target[f.key] = parsed.value;
    const problem = ruleProblem(f, parsed.value, f.ruleWhen ? values[f.ruleWhen] === true : true);
    if (problem) errors.push({ id, where, message: `${f.label}: ${problem}` });
  };
  for (const g of GROUPS) {
    const target: { [k: string]: Json } = g.path === "" ? doc : { ...groupOf(doc, g.path) };
    const values = form.groups[g.id] ?? {};
    for (const f of g.fields) put(target, f, values[f.key] ?? toFormValue(f.kind, undefined), values, groupFieldId(g.id, f.key), g.title);
    if (g.path !== "") doc[g.path] = target;
  }
  for (const l of LISTS) {
    const rows: Json[] = [];
    (form.lists[l.id] ?? []).forEach((row, i) => {
      const out: { [k: string]: Json } = JSON.parse(JSON.stringify(row.base));
      for (const c of l.columns) put(out, c, row.values[c.key], row.values, cellId(l.id, i, c.key), `${l.title}, row ${i + 1}`);
      rows.push(out);
    });
    doc[l.path] = rows;
  }
  errors.push(...crossProblems(form));
  return { doc, errors };
}

// True when the form holds something the loaded document does not.
export function formChanged(original: Doc, form: SettingsForm): boolean {
  return JSON.stringify(formFromDocument(original)) !== JSON.stringify(form);
}
