import { describe, expect, it } from "vitest";
import { LISTS, documentFromForm, formFromDocument, rowFrom, type Doc } from "../../src/model/settingsForm";

const doc: Doc = {
  brightsign: { enabled: false, executeAtPreview: true, ip: "", port: 0 },
  channels: [
    { brightsignCommand: "x=1", dhdFaderId: 2, dhdSourceId: 101, enabled: true, id: "host", name: "Host", obsAudioSource: "",
      priority: 1, ptzCameraId: "", ptzPreset: 0, targetCameraId: "host", targetInput: 1, targetScene: "Cam Host" },
  ],
  dhd: { enabled: true, host: "127.0.0.1", port: 2008, token: "", useFaderStates: true },
  director: { minShotDurationMs: 3000, pacing: "normal", pgmStreamUrl: "", pvwStreamUrl: "", wideScene: "Wide" },
  httpPort: 9161,
  obsbotCameras: [],
  osc: { enabled: false, port: 9161, targets: ["127.0.0.1:9000", "127.0.0.1:9001"] },
  ptzCameras: [],
  remote: { allow: [] },
  switcher: { activeType: "obs", obsHost: "127.0.0.1", obsPassword: "", obsPort: 4455 },
  ui: { showKebabRemote: false, show_configuration: true },
  uiLocale: "en",
};

describe("settings form and document", () => {
  it("gives back the same document when nothing was changed", () => {
    const { doc: out, errors } = documentFromForm(doc, formFromDocument(doc));
    expect(errors).toEqual([]);
    expect(out).toEqual(doc);
  });

  it("puts typed values in with their types and keeps what the form does not show", () => {
    const form = formFromDocument(doc);
    form.groups.director.minShotDurationMs = " 4500 ";
    form.groups.osc.targets = "127.0.0.1:9000\n\n  10.0.0.9:8000  \n";
    form.groups.dhd.enabled = false;
    form.lists.channels[0].values.name = "<b>Guest</b>";
    form.lists.channels[0].values.targetInput = "3";
    const channels = LISTS.find((l) => l.id === "channels")!;
    form.lists.channels.push(rowFrom(channels, channels.newRow()));
    form.lists.channels[1].values.id = "guest";

    const { doc: out, errors } = documentFromForm(doc, form);
    expect(errors).toEqual([]);
    expect((out.director as Doc).minShotDurationMs).toBe(4500);
    expect((out.director as Doc).wideScene).toBe("Wide");
    expect((out.osc as Doc).targets).toEqual(["127.0.0.1:9000", "10.0.0.9:8000"]);
    expect((out.dhd as Doc).enabled).toBe(false);
    const rows = out.channels as Doc[];
    expect(rows[0]).toMatchObject({ name: "<b>Guest</b>", targetInput: 3, brightsignCommand: "x=1", targetCameraId: "host" });
    expect(rows[1]).toMatchObject({ id: "guest", enabled: true, targetInput: 1 });
    expect(out.uiLocale).toBe("en");
    // The loaded document itself is left alone.
    expect((doc.director as Doc).minShotDurationMs).toBe(3000);
  });

  it("names every field whose text is not a number", () => {
    const form = formFromDocument(doc);
    form.groups.switcher.obsPort = "44a5";
    form.lists.channels[0].values.dhdFaderId = "";
    form.groups.director.minShotDurationMs = "1.5";
    const { errors } = documentFromForm(doc, form);
    expect(errors).toEqual([
      "Video mixer (OBS Studio): Port: a whole number is needed",
      "Director times and pacing: Shortest shot (ms): a whole number is needed",
      "Perspectives, row 1: Fader: a whole number is needed",
    ]);
  });

  it("reads a document with missing groups", () => {
    const form = formFromDocument({});
    expect(form.lists.channels).toEqual([]);
    expect(form.groups.osc.targets).toBe("");
    expect(form.groups.dhd.enabled).toBe(false);
  });
});
