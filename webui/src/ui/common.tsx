import type { ComponentChildren } from "preact";
import { useId } from "preact/hooks";

// A line of feedback after an action: the service's own words, always as text.
export interface Notice {
  kind: "ok" | "error" | "info";
  text: string;
}

export function NoticeLine({ notice }: { notice: Notice | null }) {
  if (!notice) return null;
  return (
    <p class={`notice notice-${notice.kind}`} role={notice.kind === "error" ? "alert" : "status"}>
      {notice.text}
    </p>
  );
}

export function Card({ title, children, actions }: { title: string; children: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <section class="card">
      <header class="card-head">
        <h2>{title}</h2>
        {actions ? <div class="card-actions">{actions}</div> : null}
      </header>
      {children}
    </section>
  );
}

// One labelled text input of a form.
export function TextField(props: {
  label: string;
  value: string;
  onInput: (value: string) => void;
  name?: string;
  type?: string;
  placeholder?: string;
  autocomplete?: string;
  // What is wrong with the value, shown under the field and tied to it.
  error?: string;
}) {
  const errorId = useId();
  return (
    <label class="field">
      <span>{props.label}</span>
      <input
        aria-invalid={props.error ? "true" : undefined}
        aria-describedby={props.error ? errorId : undefined}
        name={props.name}
        type={props.type ?? "text"}
        value={props.value}
        placeholder={props.placeholder}
        autocomplete={props.autocomplete}
        onInput={(e) => props.onInput((e.target as HTMLInputElement).value)}
      />
      {props.error ? (
        <small id={errorId} class="field-error">
          {props.error}
        </small>
      ) : null}
    </label>
  );
}
