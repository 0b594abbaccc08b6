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

// The settings document. A caller that asks while a read is under way shares that read: as a page
// loads, the app frame and the settings screen both want it.
let settingsRead: Promise<ApiReply<unknown>> | null = null;
export function getSettings<T>(): Promise<ApiReply<T>> {
  if (!settingsRead) settingsRead = getJson<unknown>("/api/settings").finally(() => (settingsRead = null));
  return settingsRead as Promise<ApiReply<T>>;
}

export interface Me {
  authed: boolean;
  local: boolean;
  loginRequired: boolean;
  needsPassword: boolean;
  defaultPassword: boolean;
}
