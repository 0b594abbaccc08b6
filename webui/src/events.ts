// The live event stream. The browser's event source reconnects by itself (the service hints
// 2 s); this keeps the connection state for the page and hands each event on once per animation
// frame at most, so that a burst of telemetry costs one render.

import { parseEvent } from "./model/telemetry";

export type StreamState = "connecting" | "live" | "reconnecting";

export interface StreamHandlers {
  onState: (s: StreamState) => void;
  // The latest event of each type since the last frame.
  onEvents: (latest: Map<string, Record<string, unknown>>, receivedAt: number) => void;
}

export class EventStream {
  private source: EventSource | null = null;
  private pending = new Map<string, Record<string, unknown>>();
  private frame = 0;
  private retry = 0;
  private closed = false;

  constructor(private readonly url: string, private readonly handlers: StreamHandlers) {}

  open(): void {
    this.closed = false;
    this.handlers.onState("connecting");
    const source = new EventSource(this.url);
    this.source = source;
    source.onopen = () => this.handlers.onState("live");
    source.onmessage = (e: MessageEvent<string>) => {
      const event = parseEvent(e.data);
      if (!event) return;
      this.pending.set(event.type, event);
      if (!this.frame) this.frame = requestAnimationFrame(() => this.flush());
    };
    source.onerror = () => {
      this.handlers.onState("reconnecting");
      // A refused stream (401, 503) is closed for good by the browser: open a new one later.
      if (source.readyState === EventSource.CLOSED && !this.closed) {
        clearTimeout(this.retry);
        this.retry = window.setTimeout(() => this.open(), 2000);
      }
    };
  }

  close(): void {
    this.closed = true;
    clearTimeout(this.retry);
    if (this.frame) cancelAnimationFrame(this.frame);
    this.frame = 0;
    this.source?.close();
    this.source = null;
  }

  private flush(): void {
    this.frame = 0;
    const batch = this.pending;
    this.pending = new Map();
    this.handlers.onEvents(batch, Date.now());
  }
}
