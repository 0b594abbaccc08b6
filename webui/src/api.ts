// Requests to the service's JSON API. Every answer comes back as a value, never as an exception:
// the screens show the service's own error text (as text, never as markup).

export interface ApiReply<T = Record<string, unknown>> {
  status: number;
  ok: boolean;
  body: T;
  error: string;
  retryAfter: string | null;
}

async function exchange<T>(method: string, path: string, body?: unknown): Promise<ApiReply<T>> {
  try {
    const res = await fetch(path, {
      method,
      credentials: "same-origin",
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    let parsed: unknown = {};
    try {
      parsed = text ? JSON.parse(text) : {};
    } catch {
      parsed = {};
    }
    const obj = (parsed && typeof parsed === "object" ? parsed : {}) as Record<string, unknown>;
    const error = typeof obj.error === "string" ? obj.error : res.ok ? "" : `${res.status} ${res.statusText}`;
    const ok = res.ok && obj.ok !== false;
    return { status: res.status, ok, body: obj as T, error: ok ? "" : error || "refused", retryAfter: res.headers.get("Retry-After") };
  } catch (e) {
    return { status: 0, ok: false, body: {} as T, error: "service not reachable", retryAfter: null };
  }
}

export const getJson = <T = Record<string, unknown>>(path: string) => exchange<T>("GET", path);
export const postJson = <T = Record<string, unknown>>(path: string, body: unknown = {}) => exchange<T>("POST", path, body);

// A save of the settings, told to the screens of this page and of this browser's other pages (a
// director open in another tab follows at once). The event stream does not carry saves: a screen
// that shows settings reads them again now and then for saves made elsewhere.
const savedListeners = new Set<() => void>();
const savedChannel: BroadcastChannel | null = typeof BroadcastChannel === "function" ? new BroadcastChannel("lumastra-settings") : null;
if (savedChannel) savedChannel.onmessage = () => tellSaved();
function tellSaved() {
  lastSettings = null;
  for (const listener of savedListeners) listener();
}
function announceSettingsSaved() {
  tellSaved();
  savedChannel?.postMessage("saved");
}
export function onSettingsSaved(listener: () => void): () => void {
  savedListeners.add(listener);
  return () => savedListeners.delete(listener);
}

// The settings document. A caller that asks while a read is under way shares that read: as a page
// loads, the app frame and the settings screen both want it. A caller that accepts a read up to
// `maxAgeMs` old takes the last one (the director screen opening after the page's own read, which a
// slow machine finishes first); a saved document is never taken from there.
let settingsRead: Promise<ApiReply<unknown>> | null = null;
let lastSettings: { at: number; reply: ApiReply<unknown> } | null = null;
export function getSettings<T>(maxAgeMs = 0): Promise<ApiReply<T>> {
  if (maxAgeMs > 0 && lastSettings && Date.now() - lastSettings.at <= maxAgeMs)
    return Promise.resolve(lastSettings.reply as ApiReply<T>);
  if (!settingsRead)
    settingsRead = getJson<unknown>("/api/settings")
      .then((reply) => {
        lastSettings = reply.ok ? { at: Date.now(), reply } : null;
        return reply;
      })
      .finally(() => (settingsRead = null));
  return settingsRead as Promise<ApiReply<T>>;
}

// Posts the whole settings document. A read from before the save is never handed out after it,
// and a save that took is announced.
export function saveSettings<T>(doc: unknown): Promise<ApiReply<T>> {
  lastSettings = null;
  return exchange<T>("POST", "/api/settings", doc).then((reply) => {
    if (reply.ok) announceSettingsSaved();
    return reply;
  });
}

export interface Me {
  authed: boolean;
  local: boolean;
  loginRequired: boolean;
  needsPassword: boolean;
  defaultPassword: boolean;
}
