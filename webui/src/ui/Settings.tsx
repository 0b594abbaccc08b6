import { useEffect, useState } from "preact/hooks";
import { getJson, postJson } from "../api";
import {
  GROUPS,
  LISTS,
  documentFromForm,
  formFromDocument,
  rowFrom,
  type Doc,
  type Field,
  type FormValue,
  type SettingsForm,
} from "../model/settingsForm";
import { Card, NoticeLine, type Notice } from "./common";

// Live lists offered while typing a scene, a console channel or an audio input.
interface Choices {
  scenes: string[];
  channels: { id: number; label: string }[];
  audio: string[];
}

function FieldInput({ field, value, onChange, id }: { field: Field; value: FormValue; onChange: (v: FormValue) => void; id: string }) {
  const list =
    field.key === "targetScene" ? "lm-scenes" : field.key === "dhdSourceId" ? "lm-channels" : field.key === "obsAudioSource" ? "lm-audio" : undefined;
  switch (field.kind) {
    case "bool":
      return <input id={id} type="checkbox" checked={value === true} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />;
    case "lines":
      return <textarea id={id} rows={3} value={String(value)} onInput={(e) => onChange((e.target as HTMLTextAreaElement).value)} />;
    case "choice":
      return (
        <select id={id} value={String(value)} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
          {(field.choices ?? []).map((c) => (
            <option value={c}>{c}</option>
          ))}
        </select>
      );
    default:
      return (
        <input
          id={id}
          type={field.kind === "password" ? "password" : "text"}
          inputMode={field.kind === "int" || field.kind === "number" ? "decimal" : undefined}
          list={list}
          value={String(value)}
          autocomplete="off"
          onInput={(e) => onChange((e.target as HTMLInputElement).value)}
        />
      );
  }
}

export function Settings() {
  const [original, setOriginal] = useState<Doc | null>(null);
  const [form, setForm] = useState<SettingsForm | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [choices, setChoices] = useState<Choices>({ scenes: [], channels: [], audio: [] });
  const [saving, setSaving] = useState(false);

  const load = async () => {
    const reply = await getJson<Doc>("/api/settings");
    if (reply.status !== 200) {
      setNotice({ kind: "error", text: `Settings could not be read: ${reply.error}` });
      return;
    }
    setOriginal(reply.body);
    setForm(formFromDocument(reply.body));
  };

  useEffect(() => {
    load();
    Promise.all([
      getJson<{ scenes?: string[] }>("/api/obs/scenes"),
      getJson<{ channels?: { id: number; label: string }[] }>("/api/dhd/channels"),
      getJson<{ inputs?: { name: string }[] }>("/api/obs/audio"),
    ]).then(([s, c, a]) =>
      setChoices({
        scenes: Array.isArray(s.body.scenes) ? s.body.scenes : [],
        channels: Array.isArray(c.body.channels) ? c.body.channels : [],
        audio: Array.isArray(a.body.inputs) ? a.body.inputs.map((i) => i.name) : [],
      }),
    );
  }, []);

  if (!form || !original) {
    return (
      <main class="page">
        <NoticeLine notice={notice ?? { kind: "info", text: "Loading the settings…" }} />
      </main>
    );
  }

  const setGroup = (group: string, key: string, v: FormValue) =>
    setForm({ ...form, groups: { ...form.groups, [group]: { ...form.groups[group], [key]: v } } });
  const setCell = (list: string, row: number, key: string, v: FormValue) =>
    setForm({
      ...form,
      lists: { ...form.lists, [list]: form.lists[list].map((r, i) => (i === row ? { ...r, values: { ...r.values, [key]: v } } : r)) },
    });
  const addRow = (list: string) => {
    const section = LISTS.find((l) => l.id === list)!;
    setForm({ ...form, lists: { ...form.lists, [list]: [...form.lists[list], rowFrom(section, section.newRow())] } });
  };
  const removeRow = (list: string, row: number) =>
    setForm({ ...form, lists: { ...form.lists, [list]: form.lists[list].filter((_, i) => i !== row) } });

  const save = async (e: Event) => {
    e.preventDefault();
    const { doc, errors } = documentFromForm(original, form);
    if (errors.length) {
      setNotice({ kind: "error", text: errors.join("; ") });
      return;
    }
    setSaving(true);
    const reply = await postJson<{ ok?: boolean; saved?: boolean }>("/api/settings", doc);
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
    setNotice(
      reply.body.saved === false
        ? { kind: "error", text: "In force now, but the settings file could not be written: they last until the service stops." }
        : { kind: "ok", text: "Saved and in force." },
    );
  };

  return (
    <main class="page settings">
      <form onSubmit={save}>
        <datalist id="lm-scenes">{choices.scenes.map((s) => <option value={s} />)}</datalist>
        <datalist id="lm-channels">{choices.channels.map((c) => <option value={String(c.id)} label={c.label} />)}</datalist>
        <datalist id="lm-audio">{choices.audio.map((a) => <option value={a} />)}</datalist>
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
                      <th>{c.label}</th>
                    ))}
                    <th />
                  </tr>
                </thead>
                <tbody>
                  {form.lists[l.id].map((row, i) => (
                    <tr>
                      {l.columns.map((c) => (
                        <td>
                          <FieldInput
                            id={`${l.id}-${i}-${c.key}`}
                            field={c}
                            value={row.values[c.key]}
                            onChange={(v) => setCell(l.id, i, c.key, v)}
                          />
                        </td>
                      ))}
                      <td>
                        <button type="button" class="quiet" onClick={() => removeRow(l.id, i)} aria-label={`Remove row ${i + 1}`}>
                          Remove
                        </button>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          </Card>
        ))}
        {GROUPS.map((g) => (
          <Card title={g.title}>
            <div class="fields">
              {g.fields.map((f) => (
                <label class={`field field-${f.kind}`} for={`${g.id}-${f.key}`}>
                  <span>{f.label}</span>
                  <FieldInput id={`${g.id}-${f.key}`} field={f} value={form.groups[g.id][f.key]} onChange={(v) => setGroup(g.id, f.key, v)} />
                  {f.hint ? <small>{f.hint}</small> : null}
                </label>
              ))}
            </div>
          </Card>
        ))}
        <div class="save-bar">
          <NoticeLine notice={notice} />
          <button type="button" onClick={load}>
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
