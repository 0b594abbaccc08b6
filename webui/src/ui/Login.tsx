import { useEffect, useState } from "preact/hooks";
import { postJson, type Me } from "../api";
import { retryAfterSeconds, secondsLeft } from "../model/countdown";

const NO_PASSWORD_POLL_MS = 3000;

export function Login({ me, onLoggedIn }: { me: Me; onLoggedIn: () => void }) {
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [lockedUntil, setLockedUntil] = useState(0);
  const [now, setNow] = useState(Date.now());

  useEffect(() => {
    if (lockedUntil <= Date.now()) return;
    const t = setInterval(() => {
      const at = Date.now();
      setNow(at);
      // The wait is over: the refusal that started it no longer holds.
      if (at >= lockedUntil) {
        clearInterval(t);
        setError("");
      }
    }, 250);
    return () => clearInterval(t);
  }, [lockedUntil]);

  // Until a password is set on the studio computer, look again now and then: the form appears
  // by itself once there is one.
  useEffect(() => {
    if (!me.needsPassword) return;
    const t = setInterval(onLoggedIn, NO_PASSWORD_POLL_MS);
    return () => clearInterval(t);
  }, [me.needsPassword]);

  const wait = secondsLeft(lockedUntil, now);

  if (me.needsPassword) {
    return (
      <main class="login">
        <img src="/lumastra.svg" alt="" width={56} height={56} />
        <h1>Lumastra</h1>
        <p class="login-note">
          No UI password is set yet, so this service can only be used from the studio computer it runs on. Open
          the Lumastra page on that computer, go to <strong>Account</strong> and set a password; then log in here
          with it.
        </p>
      </main>
    );
  }

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy || wait > 0) return;
    setBusy(true);
    setError("");
    const reply = await postJson("/api/login", { password });
    setBusy(false);
    if (reply.ok) {
      setPassword("");
      onLoggedIn();
      return;
    }
    if (reply.status === 429) {
      const until = Date.now() + retryAfterSeconds(reply.retryAfter) * 1000;
      setLockedUntil(until);
      setNow(Date.now());
      setError(reply.error);
    } else {
      setError(reply.status === 401 ? "wrong password" : reply.error);
    }
  };

  return (
    <main class="login">
      <img src="/lumastra.svg" alt="" width={56} height={56} />
      <h1>Lumastra</h1>
      <form onSubmit={submit} class="login-form">
        <label for="password">UI password</label>
        <input
          id="password"
          type="password"
          autocomplete="current-password"
          value={password}
          onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
          autofocus
        />
        <button type="submit" class="primary" disabled={busy || wait > 0}>
          {wait > 0 ? `Wait ${wait} s` : "Log in"}
        </button>
        {error ? (
          <p class="notice notice-error" role="alert">
            {wait > 0 ? `Too many wrong passwords: try again in ${wait} s` : error}
          </p>
        ) : null}
      </form>
    </main>
  );
}
