import { Component, type ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { getJson, getSettings, type Me } from "../api";
import { EventStream, type StreamState } from "../events";
import { typesText } from "../model/keyboard";
import { mayLeave } from "../model/leaveGuard";
import type { Telemetry } from "../model/telemetry";
import { Account } from "./Account";
import { Clients, type ClientList } from "./Clients";
import { Devices } from "./Devices";
import { Director } from "./Director";
import { Login } from "./Login";
import { Settings } from "./Settings";

type Screen = "director" | "settings" | "devices" | "clients" | "account";
const SCREENS: { id: Screen; path: string; label: string }[] = [
  { id: "director", path: "/", label: "Director" },
  { id: "settings", path: "/settings", label: "Settings" },
  { id: "devices", path: "/devices", label: "Devices" },
  { id: "clients", path: "/clients", label: "Clients" },
  { id: "account", path: "/account", label: "Account" },
];

function screenOf(path: string): Screen {
  return SCREENS.find((s) => s.path !== "/" && path.startsWith(s.path))?.id ?? "director";
}

// Renders its children again only when `k` changes: the screens that do not show telemetry are
// left alone at the telemetry rate.
class Keep extends Component<{ k: unknown; children: ComponentChildren }> {
  shouldComponentUpdate(next: { k: unknown }) {
    return next.k !== this.props.k;
  }
  render() {
    return this.props.children;
  }
}

// A configured stream source; "obs" stands for none.
function streamSource(url: string | undefined): string {
  return url && url !== "obs" ? url : "";
}

export function App({ embed }: { embed: boolean }) {
  const [me, setMe] = useState<Me | null>(null);
  const [meError, setMeError] = useState("");
  const [screen, setScreen] = useState<Screen>(screenOf(location.pathname));
  const [telemetry, setTelemetry] = useState<Telemetry | null>(null);
  const [receivedAt, setReceivedAt] = useState<number | null>(null);
  const [clients, setClients] = useState<ClientList | null>(null);
  const [streamState, setStreamState] = useState<StreamState>("connecting");
  const [streams, setStreams] = useState({ pgm: "", pvw: "" });
  const stream = useRef<EventStream | null>(null);
  const shownPath = useRef(location.pathname);

  const loadMe = async () => {
    const reply = await getJson<Me>("/api/me");
    if (reply.status === 200) {
      setMe(reply.body);
      setMeError("");
    } else {
      setMeError(reply.error);
      setTimeout(loadMe, 2000);
    }
  };

  useEffect(() => {
    loadMe();
    const onPop = () => {
      // Back or forward away from unsaved work that the operator wants to keep: stay.
      if (!mayLeave()) {
        history.pushState(null, "", shownPath.current);
        return;
      }
      shownPath.current = location.pathname;
      setScreen(screenOf(location.pathname));
    };
    window.addEventListener("popstate", onPop);
    // A control clicked or touched (links included) lets go of the focus, so that Space and Enter
    // stay the director's Go; one reached with the keyboard keeps it (its click has no pointer).
    const click = (e: MouseEvent) => {
      const el = document.activeElement;
      if (e.detail > 0 && el instanceof HTMLElement && el !== document.body && !typesText(el) && !el.closest("dialog")) el.blur();
    };
    document.addEventListener("click", click);
    return () => {
      window.removeEventListener("popstate", onPop);
      document.removeEventListener("click", click);
    };
  }, []);

  const authed = me?.authed ?? false;
  useEffect(() => {
    if (!authed) return;
    getSettings<{ director?: { pgmStreamUrl?: string; pvwStreamUrl?: string } }>().then((r) =>
      setStreams({ pgm: streamSource(r.body.director?.pgmStreamUrl), pvw: streamSource(r.body.director?.pvwStreamUrl) }),
    );
    const s = new EventStream("/api/events/stream", {
      onState: setStreamState,
      onEvents: (latest, at) => {
        const t = latest.get("telemetry");
        if (t) {
          setTelemetry(t as unknown as Telemetry);
          setReceivedAt(at);
        }
        const c = latest.get("clients");
        if (c) setClients(c as unknown as ClientList);
      },
    });
    s.open();
    stream.current = s;
    return () => s.close();
  }, [authed]);

  const go = (target: Screen) => {
    const path = SCREENS.find((s) => s.id === target)!.path;
    if (location.pathname !== path && !mayLeave()) return;
    if (location.pathname !== path) history.pushState(null, "", path);
    shownPath.current = path;
    setScreen(target);
  };

  if (!me) {
    return (
      <main class="login">
        <img src="/lumastra.svg" alt="" width={56} height={56} />
        <p class="muted">{meError ? `Waiting for the service (${meError})…` : "Connecting…"}</p>
      </main>
    );
  }
  if (!me.authed) return <Login me={me} onLoggedIn={loadMe} />;

  const showSettings = telemetry?.ui?.show_configuration ?? true;
  const visible = SCREENS.filter((s) => s.id !== "settings" || showSettings);
  const current = screen === "settings" && !showSettings ? "director" : screen;

  return (
    <div class={`app${embed ? " embed" : ""}`}>
      {embed ? null : (
        <header class="appbar">
          <img src="/lumastra.svg" alt="" width={28} height={28} />
          <span class="appbar-title">Lumastra</span>
          <span class={`conn conn-${streamState}`}>{streamState === "live" ? "live" : streamState}</span>
        </header>
      )}
      {streamState !== "live" && embed ? <p class="conn-banner">{streamState}</p> : null}
      <div class="content">
        {current === "director" ? (
          <Director telemetry={telemetry} receivedAt={receivedAt} streams={streams} passwordHint={me.local && !me.loginRequired} />
        ) : current === "settings" ? (
          <Keep k="settings">
            <Settings />
          </Keep>
        ) : current === "devices" ? (
          <Keep k="devices">
            <Devices />
          </Keep>
        ) : current === "clients" ? (
          <Keep k={clients}>
            <Clients live={clients} />
          </Keep>
        ) : (
          <Keep k={me}>
            <Account me={me} onChanged={loadMe} />
          </Keep>
        )}
      </div>
      {embed ? null : (
        <nav class="bottombar" aria-label="Screens">
          {visible.map((s) => (
            <a
              href={s.path}
              aria-current={s.id === current ? "page" : undefined}
              onClick={(e) => {
                e.preventDefault();
                go(s.id);
              }}
            >
              {s.label}
            </a>
          ))}
        </nav>
      )}
    </div>
  );
}
