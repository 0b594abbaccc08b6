import { describe, expect, it } from "vitest";
import {
  LISTS,
  documentFromForm,
  formChanged,
  formFromDocument,
  isValidAllowRule,
  problemText,
  rowFrom,
  scenesInMixerOrder,
  type Doc,
  type SettingsForm,
} from "../../src/model/settingsForm";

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
    form.lists.channels.push(rowFrom(channels, channels.newRow(form.lists.channels)));
    form.lists.channels[1].values.id = "guest";
    form.lists.channels[1].values.targetScene = "Cam Guest";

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
    expect(errors.map(problemText)).toEqual([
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

  it("names the field that breaks a rule of the service, by the input's id", () => {
    const cases: [string, (f: SettingsForm) => void, string, string][] = [
      ["switcher-obsPort", (f) => (f.groups.switcher.obsPort = "0"), "Video mixer (OBS Studio)", "Port: from 1 to 65535"],
      ["osc-port", (f) => (f.groups.osc.port = "70000"), "OSC control", "UDP port: from 1 to 65535"],
      ["dhd-port", (f) => (f.groups.dhd.port = "65536"), "Console (DHD)", "Port: from 1 to 65535"],
      ["brightsign-port", (f) => (f.groups.brightsign.port = "-1"), "Player (BrightSign)", "Port: from 0 to 65535"],
      ["switcher-obsHost", (f) => (f.groups.switcher.obsHost = "studio pc"), "Video mixer (OBS Studio)", 'Host: "studio pc" is not a host name or IP address'],
      ["switcher-obsHost", (f) => (f.groups.switcher.obsHost = "300.1.1.1"), "Video mixer (OBS Studio)", 'Host: "300.1.1.1" is not a host name or IP address'],
      ["dhd-host", (f) => (f.groups.dhd.host = " "), "Console (DHD)", "Host: an address is needed"],
      ["osc-targets", (f) => (f.groups.osc.targets = "127.0.0.1:9000\nmixer:0"), "OSC control", 'Feedback targets (host:port, one a line): "mixer:0" is not host:port (port 1 to 65535)'],
      ["remote-allow", (f) => (f.groups.remote.allow = "10.0.0.*\nstudio"), "Remote access", 'Allowed senders (one rule a line, * and ? as wildcards): "studio" can never match an address'],
      ["director-attackMs", (f) => (f.groups.director.attackMs = "-5"), "Director times and pacing", "Speech attack (ms): at least 0"],
      ["director-minShotDurationMs", (f) => (f.groups.director.minShotDurationMs = "3000000000"), "Director times and pacing", "Shortest shot (ms): at most 2147483647"],
      ["channels-0-dhdFaderId", (f) => (f.lists.channels[0].values.dhdFaderId = "-2"), "Perspectives, row 1", "Fader: at least 0"],
      ["channels-0-targetScene", (f) => (f.lists.channels[0].values.targetScene = ""), "Perspectives, row 1", "Mixer scene: must not be empty"],
      ["channels-0-id", (f) => (f.lists.channels[0].values.id = ""), "Perspectives, row 1", "Id: must not be empty"],
    ];
    for (const [id, change, where, message] of cases) {
      const form = formFromDocument(doc);
      change(form);
      expect(documentFromForm(doc, form).errors, id).toEqual([{ id, where, message }]);
    }
  });

  it("checks an address only where its device is on", () => {
    const form = formFromDocument(doc);
    form.groups.dhd.enabled = false;
    form.groups.dhd.host = "";
    form.groups.brightsign.ip = "";
    form.lists.channels[0].values.enabled = false;
    form.lists.channels[0].values.targetScene = "";
    expect(documentFromForm(doc, form).errors).toEqual([]);
    form.groups.brightsign.enabled = true;
    expect(documentFromForm(doc, form).errors.map((e) => e.id)).toEqual(["brightsign-ip"]);
  });

  it("refuses a perspective id used twice and a camera name used twice in either camera list", () => {
    const form = formFromDocument({
      ...doc,
      channels: [
        { id: "host", name: "Host", targetScene: "A" },
        { id: "guest", name: "Guest", targetScene: "B" },
        { id: "host", name: "Host again", targetScene: "C" },
      ],
      ptzCameras: [{ name: "Cam", ip: "127.0.0.1", port: 52381 }],
      obsbotCameras: [{ name: "cam", ip: "127.0.0.1", port: 57110, enabled: true }],
    });
    expect(documentFromForm(doc, form).errors).toEqual([
      { id: "channels-2-id", where: "Perspectives, row 3", message: 'Id "host" is already used by row 1' },
      { id: "obsbotCameras-0-name", where: "OSC cameras, row 1", message: 'Name "cam" is already used (PTZ cameras (VISCA), row 1)' },
    ]);
  });

  it("refuses a longest shot shorter than the shortest", () => {
    const form = formFromDocument(doc);
    form.groups.director.maxShotDurationMs = "2000";
    expect(documentFromForm(doc, form).errors.map(problemText)).toEqual([
      "Director times and pacing: Longest shot (ms): must not be shorter than the shortest shot",
    ]);
  });

  it("accepts the addresses and rules the service accepts", () => {
    const form = formFromDocument(doc);
    form.groups.switcher.obsHost = "obs-pc.studio.local";
    form.groups.dhd.host = "fe80::1";
    form.groups.osc.targets = "localhost:1\n10.0.0.9:65535";
    form.groups.remote.allow = "192.168.1.*\n::1\n10.0.?.5\n*";
    expect(documentFromForm(doc, form).errors).toEqual([]);
    // The service's own table of rules that can never match.
    for (const [rule, valid] of [["1.2.3.4", true], ["fe80::*", true], ["*", true], ["abc", false], ["1.2:3", false], ["a.b", false], ["host.name", false], ["", false]] as const)
      expect(isValidAllowRule(rule), rule).toBe(valid);
  });

  it("gives a new perspective the next free id, input and fader and the usual priority", () => {
    const channels = LISTS.find((l) => l.id === "channels")!;
    const form = formFromDocument({
      channels: [
        { id: "p1", targetInput: 1, dhdFaderId: 1, priority: 3 },
        { id: "p2", targetInput: 3, dhdFaderId: 2, priority: 3 },
        { id: "wide", targetInput: 2, dhdFaderId: 0, priority: 9 },
      ],
    });
    expect(channels.newRow(form.lists.channels)).toMatchObject({ id: "p3", name: "Perspective 3", targetInput: 4, dhdFaderId: 3, priority: 3, enabled: true });
    expect(channels.newRow([])).toMatchObject({ id: "p1", targetInput: 1, dhdFaderId: 0, priority: 5 });
  });

  it("lists the mixer's scenes top to bottom, as the mixer shows them", () => {
    // The mixer's scene list reports the bottom scene first.
    expect(scenesInMixerOrder(["Guest", "Host", "Wide"])).toEqual(["Wide", "Host", "Guest"]);
  });

  it("knows when the form holds unsaved changes", () => {
    const form = formFromDocument(doc);
    expect(formChanged(doc, form)).toBe(false);
    form.groups.director.pacing = "fast";
    expect(formChanged(doc, form)).toBe(true);
    form.groups.director.pacing = "normal";
    expect(formChanged(doc, form)).toBe(false);
  });
});
