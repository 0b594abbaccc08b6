import { useEffect, useState } from "preact/hooks";
import { getJson, getSettings, saveSettings } from "../api";
import { setLeaveGuard, leaveGuarded } from "../model/leaveGuard";
import {
  GROUPS,
  LISTS,
  cellId,
  documentFromForm,
  formChanged,
  formFromDocument,
  groupFieldId,
  problemText,
  rowFrom,
  scenesInMixerOrder,
  type Doc,
  type Field,
  type FieldProblem,
  type FormRow,
  type FormValue,
  type SettingsForm,
} from "../model/settingsForm";
import { Card, NoticeLine, type Notice } from "./common";

// Live lists to pick a scene, a console channel or fader and an audio input from.
interface Choices {
  scenes: string[];
  channels: { id: number; label: string; faders?: number[] }[];
  strips: { number: number; label: string }[];
  audio: string[];
}

interface Option {
  value: string;
  label: string;
}

const UNSAVED = "The settings have unsaved changes. Leave and lose them?";

// The options offered for a field, the value it holds always among them; null: typed as text.
function optionsFor(key: string, value: string, choices: Choices, form: SettingsForm): Option[] | null {
  let options: Option[] | null = null;
  switch (key) {
    case "targetScene":
      if (choices.scenes.length) options = [{ value: "", label: "Pick a scene" }, ...choices.scenes.map((s) => ({ value: s, label: s }))];
      break;
    case "dhdSourceId":
      if (choices.channels.length)
        options = [{ value: "0", label: "none" }, ...choices.channels.map((c) => ({ value: String(c.id), label: `${c.label || "Channel"} (${c.id})` }))];
      break;
    case "dhdFaderId": {
      // Only the strips list every fader; the channels name just the faders that carry a source.
      if (choices.strips.length)
        options = [{ value: "0", label: "none" }, ...choices.strips.map((s) => ({ value: String(s.number), label: `${s.label || "Fader"} (${s.number})` }))];
      break;
    }
    case "obsAudioSource":
      if (choices.audio.length) options = [{ value: "", label: "none" }, ...choices.audio.map((a) => ({ value: a, label: a }))];
      break;
    case "ptzCameraId": {
      const names = [...form.lists.ptzCameras, ...form.lists.obsbotCameras].map((r) => String(r.values.name).trim()).filter((n) => n);
      options = [{ value: "", label: "none" }, ...names.map((n) => ({ value: n, label: n }))];
      break;
    }
    case "widePerspectiveId":
      options = [
        { value: "", label: "none" },
        ...form.lists.channels.map((r) => ({ value: String(r.values.id), label: `${r.values.name} (${r.values.id})` })).filter((o) => o.value),
      ];
      break;
  }
  if (options && !options.some((o) => o.value === value)) options.push({ value, label: `${value} (not reported now)` });
  return options;
}

function FieldInput(props: {
  field: Field;
  value: FormValue;
  onChange: (v: FormValue) => void;
  id: string;
  label?: string;
  options: Option[] | null;
  error?: string;
}) {
  const { field, value, onChange, id, options, error } = props;
  const common = {
    id,
    "aria-label": props.label,
    "aria-invalid": error ? ("true" as const) : undefined,
    "aria-describedby": error ? `${id}-error` : undefined,
  };
  if (field.kind === "bool")
    return <input {...common} type="checkbox" checked={value === true} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />;
  if (field.kind === "lines")
    return <textarea {...common} rows={3} value={String(value)} onInput={(e) => onChange((e.target as HTMLTextAreaElement).value)} />;
  const choices = field.kind === "choice" ? (field.choices ?? []).map((c) => ({ value: c, label: c })) : options;
  if (choices)
    return (
      <select {...common} value={String(value)} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        {choices.map((c) => (
          <option value={c.value}>{c.label}</option>
        ))}
      </select>
    );
  return (
    <input
      {...common}
      type={field.kind === "password" ? "password" : "text"}
      inputMode={field.kind === "int" || field.kind === "number" ? "decimal" : undefined}
      value={String(value)}
      autocomplete="off"
      onInput={(e) => onChange((e.target as HTMLInputElement).value)}
    />
  );
}

function ErrorText({ id, error }: { id: string; error?: string }) {
  return error ? (
    <small id={`${id}-error`} class="field-error">
      {error}
    </small>
  ) : null;
}

function rowName(row: FormRow, i: number): string {
  const name = String(row.values.name ?? "").trim();
  return name || `row ${i + 1}`;
}

export function Settings() {
  const [original, setOriginal] = useState<Doc | null>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [choices, setChoices] = useState<Choices>({ scenes: [], channels: [], strips: [], audio: [] });
  const [saving, setSaving] = useState(false);
  // After a Save the form's faults stay marked, and follow the edits, until they are gone.
  const [checked, setChecked] = useState(false);

  const load = async () => {
    const reply = await getSettings<Doc>();
    if (reply.status !== 200) {
      setNotice({ kind: "error", text: `Settings could not be read: ${reply.error}` });
      return;
    }
    setOriginal(reply.body);
    setForm(formFromDocument(reply.body));
    setChecked(false);
  };

  useEffect(() => {
    load();
    Promise.all([
      getJson<{ scenes?: string[] }>("/api/obs/scenes"),
      getJson<{ channels?: Choices["channels"]; strips?: Choices["strips"] }>("/api/dhd/channels"),
      getJson<{ inputs?: { name: string }[] }>("/api/obs/audio"),
    ]).then(([s, c, a]) =>
      setChoices({
        scenes: Array.isArray(s.body.scenes) ? scenesInMixerOrder(s.body.scenes) : [],
        channels: Array.isArray(c.body.channels) ? c.body.channels : [],
        strips: Array.isArray(c.body.strips) ? c.body.strips : [],
        audio: Array.isArray(a.body.inputs) ? a.body.inputs.map((i) => i.name) : [],
      }),
    );
    const unload = (e: BeforeUnloadEvent) => {
      if (!leaveGuarded()) return;
      e.preventDefault();
      e.returnValue = "";
    };
    window.addEventListener("beforeunload", unload);
    return () => {
      window.removeEventListener("beforeunload", unload);
      setLeaveGuard(null);
    };
  }, []);

  const dirty = form !== null && original !== null && formChanged(original, form);
  useEffect(() => setLeaveGuard(dirty ? UNSAVED : null), [dirty]);

  if (!form || !original) {
    return (
      <main class="page">
        <h1 class="page-title">Settings</h1>
        <NoticeLine notice={notice ?? { kind: "info", text: "Loading the settings…" }} />
      </main>
    );
  }

  const problems: FieldProblem[] = checked ? documentFromForm(original, form).errors : [];
  const errorOf = (id: string) => {
    const texts = problems.filter((p) => p.id === id).map((p) => p.message);
    return texts.length ? texts.join("; ") : undefined;
  };

  const setGroup = (group: string, key: string, v: FormValue) =>
    setForm({ ...form, groups: { ...form.groups, [group]: { ...form.groups[group], [key]: v } } });
  const setCell = (list: string, row: number, key: string, v: FormValue) =>
    setForm({
      ...form,
      lists: { ...form.lists, [list]: form.lists[list].map((r, i) => (i === row ? { ...r, values: { ...r.values, [key]: v } } : r)) },
    });
  const addRow = (list: string) => {
    const section = LISTS.find((l) => l.id === list)!;
    const rows = form.lists[list];
    setForm({ ...form, lists: { ...form.lists, [list]: [...rows, rowFrom(section, section.newRow(rows))] } });
  };
  const removeRow = (list: string, row: number) =>
    setForm({ ...form, lists: { ...form.lists, [list]: form.lists[list].filter((_, i) => i !== row) } });

  const reload = () => {
    if (dirty && !window.confirm("Drop your unsaved changes and load the settings in force?")) return;
    load();
    setNotice(null);
  };

  const save = async (e: Event) => {
    e.preventDefault();
    const { doc, errors } = documentFromForm(original, form);
    setChecked(true);
    if (errors.length) {
      const count = errors.length === 1 ? "One field needs" : `${errors.length} fields need`;
      setNotice({ kind: "error", text: `Not saved. ${count} a change: ${problemText(errors[0])}` });
      const first = document.getElementById(errors[0].id);
      first?.scrollIntoView({ block: "center" });
      first?.focus({ preventScroll: true });
      return;
    }
    setSaving(true);
    const reply = await saveSettings<{ ok?: boolean; saved?: boolean; secretsCleared?: string[]; message?: string }>(doc);
    setSaving(false);
    if (!reply.ok) {
      // The form stays as it is, so nothing typed is lost.
      setNotice({
        kind: "error",
        text:
          reply.status === 200
            ? "The service refused these settings and kept the previous ones: a value is out of range or invalid (the service log names it)."
            : `Not saved: ${reply.error}`,
      });
      return;
    }
    setOriginal(doc);
    setForm(formFromDocument(doc));
    setChecked(false);
    // A device that moved without its password or token typed again has lost it: say so, and show
    // the settings in force, so that the next Save does not hand back the old protected text.
    const cleared = reply.body.secretsCleared ?? [];
    setNotice(
      reply.body.saved === false
        ? { kind: "error", text: "In force now, but the settings file could not be written: they last until the service stops." }
        : cleared.length
          ? { kind: "error", text: `Saved and in force. ${reply.body.message ?? "Enter the cleared secrets again"} (${cleared.join(", ")}).` }
          : { kind: "ok", text: "Saved and in force." },
    );
    if (cleared.length) load();
  };

  // Enter in a field is no Save: the whole document is saved and put in force only by the button.
  const keepEnter = (e: KeyboardEvent) => {
    const t = e.target as HTMLElement;
    if (e.key === "Enter" && t.tagName === "INPUT") e.preventDefault();
  };

  return (
    <main class="page settings">
      <h1 class="page-title">Settings</h1>
      <form onSubmit={save} onKeyDown={keepEnter} noValidate>
        {LISTS.map((l) => (
          <Card
            title={l.title}
            actions={
              <button type="button" onClick={() => addRow(l.id)}>
                Add
              </button>
            }
          >
            <div class="table-wrap">
              <table class="edit-table">
                <thead>
                  <tr>
                    {l.columns.map((c) => (
                      <th scope="col">{c.label}</th>
                    ))}
                    <th scope="col">
                      <span class="visually-hidden">Actions</span>
                    </th>
                  </tr>
                </thead>
                <tbody>
                  {form.lists[l.id].map((row, i) => {
                    const name = rowName(row, i);
                    return (
                      <tr>
                        {l.columns.map((c) => {
                          const id = cellId(l.id, i, c.key);
                          const error = errorOf(id);
                          return (
                            <td class={`cell-${c.key}`}>
                              <span class="cell-label" aria-hidden="true">
                                {c.label}
                              </span>
                              <FieldInput
                                id={id}
                                label={`${c.label}, ${name}`}
                                field={c}
                                value={row.values[c.key]}
                                options={optionsFor(c.key, String(row.values[c.key]), choices, form)}
                                error={error}
                                onChange={(v) => setCell(l.id, i, c.key, v)}
                              />
                              <ErrorText id={id} error={error} />
                            </td>
                          );
                        })}
                        <td class="cell-actions">
                          <button type="button" class="quiet" onClick={() => removeRow(l.id, i)} aria-label={`Remove ${name}`}>
                            Remove
                          </button>
                        </td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </div>
          </Card>
        ))}
        {GROUPS.map((g) => (
          <Card title={g.title}>
            <div class="fields">
              {g.fields.map((f) => {
                const id = groupFieldId(g.id, f.key);
                const error = errorOf(id);
                return (
                  <div class={`field field-${f.kind}`}>
                    <label for={id}>{f.label}</label>
                    <FieldInput
                      id={id}
                      field={f}
                      value={form.groups[g.id][f.key]}
                      options={optionsFor(f.key, String(form.groups[g.id][f.key]), choices, form)}
                      error={error}
                      onChange={(v) => setGroup(g.id, f.key, v)}
                    />
                    {f.hint ? <small>{f.hint}</small> : null}
                    <ErrorText id={id} error={error} />
                  </div>
                );
              })}
            </div>
          </Card>
        ))}
        <div class="save-bar">
          <NoticeLine notice={notice} />
          {dirty ? <span class="unsaved">Unsaved changes</span> : null}
          <button type="button" onClick={reload}>
            Reload
          </button>
          <button type="submit" class="primary" disabled={saving}>
            Save
          </button>
        </div>
      </form>
    </main>
  );
}
