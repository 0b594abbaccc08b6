import { useEffect, useState } from "preact/hooks";
import { getJson, postJson, type Me } from "../api";
import { Card, NoticeLine, TextField, type Notice } from "./common";

const LANGS: [string, string][] = [
  ["en", "English"],
  ["de", "Deutsch"],
  ["es", "Español"],
  ["fr", "Français"],
  ["it", "Italiano"],
  ["nl", "Nederlands"],
  ["pt", "Português"],
];

function field(e: Event) {
  return (e.target as HTMLInputElement).value;
}

function Password({ me, onChanged }: { me: Me; onChanged: () => void }) {
  const [password, setPassword] = useState("");
  const [notice, setNotice] = useState<Notice | null>(null);
  const send = async (password: string) => {
    const reply = await postJson<{ loginRequired?: boolean }>("/api/password", { password });
    if (reply.ok) {
      setPassword("");
      setNotice({ kind: "ok", text: reply.body.loginRequired ? "Password set: other computers log in with it." : "Password cleared." });
      onChanged();
    } else {
      setNotice({ kind: "error", text: reply.error });
    }
  };
  const submit = (e: Event) => {
    e.preventDefault();
    if (password) send(password);
  };
  const clear = () => {
    if (window.confirm("Clear the UI password? Other computers are logged out and can no longer log in.")) send("");
  };
  return (
    <Card title="UI password">
      <p class="muted">
        {me.loginRequired ? "A password is set." : "No password is set: only this computer can use Lumastra."} At least 8
        characters, including a capital letter. Changing it logs every browser out.
      </p>
      <form class="fields" onSubmit={submit}>
        <TextField label="New password" type="password" autocomplete="new-password" value={password} onInput={setPassword} />
        <div class="row">
          <button type="submit" disabled={!password}>
            {me.loginRequired ? "Change password" : "Set password"}
          </button>
          {me.loginRequired ? (
            <button type="button" onClick={clear}>
              Clear password
            </button>
          ) : null}
        </div>
      </form>
      <NoticeLine notice={notice} />
    </Card>
  );
}

function Feedback() {
  const [f, setF] = useState({ displayName: "", fromEmail: "", subject: "", message: "" });
  const [notice, setNotice] = useState<Notice | null>(null);
  const [sending, setSending] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    setSending(true);
    const body: Record<string, string> = { displayName: f.displayName, fromEmail: f.fromEmail, message: f.message };
    if (f.subject.trim()) body.subject = f.subject;
    const reply = await postJson("/api/feedback", body);
    setSending(false);
    if (reply.ok) setF({ ...f, subject: "", message: "" });
    setNotice(reply.ok ? { kind: "ok", text: "Thank you, your feedback was sent." } : { kind: "error", text: reply.error });
  };
  return (
    <Card title="Feedback">
      <form class="fields" onSubmit={submit}>
        <TextField label="Your name" value={f.displayName} onInput={(v) => setF({ ...f, displayName: v })} />
        <TextField label="Your e-mail (for an answer)" type="email" value={f.fromEmail} onInput={(v) => setF({ ...f, fromEmail: v })} />
        <TextField label="Subject" value={f.subject} onInput={(v) => setF({ ...f, subject: v })} />
        <label class="field field-lines">
          <span>Message</span>
          <textarea rows={4} value={f.message} onInput={(e) => setF({ ...f, message: field(e) })} />
        </label>
        <button type="submit" disabled={sending || !f.message}>
          Send
        </button>
      </form>
      <NoticeLine notice={notice} />
    </Card>
  );
}

interface Check { current?: string; latest?: string; available?: boolean; url?: string; sha256?: string; error?: string }
interface Status { phase?: string; version?: string; error?: string }

function Update() {
  const [check, setCheck] = useState<Check | null>(null);
  const [status, setStatus] = useState<Status>({});
  const [notice, setNotice] = useState<Notice | null>(null);
  const poll = async () => setStatus((await getJson<Status>("/api/update/status")).body);
  useEffect(() => void poll(), []);
  useEffect(() => {
    if (status.phase !== "downloading") return;
    const t = setInterval(poll, 1000);
    return () => clearInterval(t);
  }, [status.phase]);
  const runCheck = async () => {
    setNotice({ kind: "info", text: "Asking for updates…" });
    const reply = await getJson<Check>("/api/update/check");
    setCheck(reply.body);
    setNotice(reply.body.error ? { kind: "error", text: reply.body.error } : null);
  };
  const run = async () => {
    const reply = await postJson("/api/update/run", { url: check?.url ?? "", sha256: check?.sha256 ?? "" });
    setNotice(reply.ok ? { kind: "info", text: "Downloading the update…" } : { kind: "error", text: reply.error });
    poll();
  };
  return (
    <Card title="Update">
      <p class="muted">
        {check ? `This version ${check.current ?? ""}` : ""}
        {check?.latest ? ` · newest ${check.latest}` : ""}
        {status.phase && status.phase !== "idle" ? ` · update ${status.version ?? ""}: ${status.phase}` : ""}
        {status.error ? ` (${status.error})` : ""}
      </p>
      <div class="row">
        <button onClick={runCheck}>Check for updates</button>
        {check?.available ? (
          <button class="primary" onClick={run} disabled={status.phase === "downloading" || status.phase === "started"}>
            Install {check.latest}
          </button>
        ) : null}
      </div>
      <NoticeLine notice={notice} />
    </Card>
  );
}

export function Account({ me, onChanged }: { me: Me; onChanged: () => void }) {
  const lang = (navigator.language || "en").slice(0, 2).toLowerCase();
  const logout = async () => {
    await postJson("/api/logout");
    onChanged();
  };
  return (
    <main class="page account">
      <h1 class="page-title">Account</h1>
      <Password me={me} onChanged={onChanged} />
      <Card title="Session">
        {me.local ? (
          <p class="muted">This is the studio computer: it needs no login, so there is nothing to log out of.</p>
        ) : (
          <>
            <p class="muted">Logged in from another computer.</p>
            <button onClick={logout}>Log out</button>
          </>
        )}
      </Card>
      <Card title="Manual and history">
        <ul class="plain-list links">
          {LANGS.map(([code, name]) => (
            <li>
              <a href={`/manual/user_manual_${code}.html`} target="_blank" rel="noopener">
                {name}
              </a>
              {code === lang ? <span class="muted"> (your language)</span> : null}
            </li>
          ))}
          <li>
            <a href="/history.html" target="_blank" rel="noopener">
              Release history
            </a>
          </li>
        </ul>
      </Card>
      <Update />
      <Feedback />
    </main>
  );
}
