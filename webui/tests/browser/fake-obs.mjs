// A video mixer for the browser tests: an obs-websocket 5 server on 127.0.0.1 without a password
// that keeps a small model of scenes, studio mode, recording and audio inputs, answers the requests
// the service's mixer link sends as OBS Studio does, and sends OBS's events when the model changes.

import { createHash } from "node:crypto";
import { createServer } from "node:http";

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// One WebSocket frame from the server (never masked).
function frame(opcode, payload) {
  const body = Buffer.from(payload);
  const head =
    body.length < 126
      ? Buffer.from([0x80 | opcode, body.length])
      : body.length < 65536
        ? Buffer.from([0x80 | opcode, 126, body.length >> 8, body.length & 255])
        : Buffer.concat([Buffer.from([0x80 | opcode, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(body.length)); return b; })()]);
  return Buffer.concat([head, body]);
}

// Complete frames at the start of `buf` (client frames are masked): [{fin, opcode, payload}], rest.
function readFrames(buf) {
  const frames = [];
  for (;;) {
    if (buf.length < 2) break;
    const fin = (buf[0] & 0x80) !== 0;
    const opcode = buf[0] & 0x0f;
    const masked = (buf[1] & 0x80) !== 0;
    let len = buf[1] & 0x7f;
    let at = 2;
    if (len === 126) {
      if (buf.length < 4) break;
      len = buf.readUInt16BE(2);
      at = 4;
    } else if (len === 127) {
      if (buf.length < 10) break;
      len = Number(buf.readBigUInt64BE(2));
      at = 10;
    }
    const mask = masked ? buf.subarray(at, at + 4) : null;
    if (masked) at += 4;
    if (buf.length < at + len) break;
    const payload = Buffer.from(buf.subarray(at, at + len));
    if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i & 3];
    frames.push({ fin, opcode, payload });
    buf = buf.subarray(at + len);
  }
  return { frames, rest: buf };
}

export class FakeObs {
  constructor({ scenes = [], program = "", studioMode = false, preview = "", inputs = [] } = {}) {
    this.scenes = scenes;
    this.program = program;
    this.studioMode = studioMode;
    this.preview = studioMode ? preview || program : "";
    this.recording = false;
    this.inputs = inputs; // names of audio inputs
    this.sockets = new Set();
    this.requests = [];
  }

  // `port`: the port of an earlier run, to play the mixer coming back.
  async start(port = 0) {
    this.server = createServer((_req, res) => res.writeHead(426).end());
    this.server.on("upgrade", (req, socket) => this.accept(req, socket));
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, "127.0.0.1", resolve);
    });
    this.port = this.server.address().port;
    return this;
  }

  // Closes every connection and stops listening: the mixer is gone.
  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((r) => this.server.close(r));
  }

  get identified() {
    return [...this.sockets].some((s) => s.identified);
  }

  accept(req, socket) {
    const key = req.headers["sec-websocket-key"];
    const accept = createHash("sha1").update(key + GUID).digest("base64");
    socket.write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
        `Sec-WebSocket-Accept: ${accept}\r\nSec-WebSocket-Protocol: obswebsocket.json\r\n\r\n`,
    );
    this.sockets.add(socket);
    socket.on("close", () => this.sockets.delete(socket));
    socket.on("error", () => {});
    let buf = Buffer.alloc(0);
    let parts = [];
    socket.on("data", (chunk) => {
      const read = readFrames(Buffer.concat([buf, chunk]));
      buf = read.rest;
      for (const f of read.frames) {
        if (f.opcode === 8) {
          socket.end(frame(8, f.payload.subarray(0, 2)));
          return;
        }
        if (f.opcode === 9) socket.write(frame(10, f.payload));
        if (f.opcode !== 1 && f.opcode !== 0) continue;
        parts.push(f.payload);
        if (!f.fin) continue;
        const text = Buffer.concat(parts).toString("utf8");
        parts = [];
        this.message(socket, JSON.parse(text));
      }
    });
    this.send(socket, 0, { obsWebSocketVersion: "5.1.0", rpcVersion: 1 });
  }

  send(socket, op, d) {
    if (!socket.destroyed) socket.write(frame(1, JSON.stringify({ op, d })));
  }

  event(eventType, eventData) {
    for (const s of this.sockets) if (s.identified) this.send(s, 5, { eventType, eventIntent: 1, eventData });
  }

  message(socket, { op, d }) {
    if (op === 1) {
      socket.identified = true;
      this.send(socket, 2, { negotiatedRpcVersion: 1 });
    } else if (op === 6 && socket.identified) {
      this.requests.push(d.requestType);
      const { ok, code, comment, data, events } = this.answer(d.requestType, d.requestData ?? {});
      const requestStatus = { result: ok, code, ...(comment ? { comment } : {}) };
      this.send(socket, 7, { requestType: d.requestType, requestId: d.requestId, requestStatus, ...(data ? { responseData: data } : {}) });
      for (const [type, eventData] of events) this.event(type, eventData);
    }
  }

  // The answer of OBS Studio to one request, and the events it sends after it.
  answer(type, data) {
    const done = (responseData = null, events = []) => ({ ok: true, code: 100, data: responseData, events });
    const fail = (code, comment) => ({ ok: false, code, comment, data: null, events: [] });
    const noStudio = () => fail(506, "Studio mode is not active.");
    const missing = (name) => fail(600, `No source was found by the name of \`${name}\`.`);
    switch (type) {
      case "GetSceneList":
        return done({
          currentProgramSceneName: this.program,
          currentPreviewSceneName: this.studioMode ? this.preview : null,
          // OBS lists the scenes bottom-up.
          scenes: this.scenes.map((sceneName, sceneIndex) => ({ sceneName, sceneIndex })).reverse(),
        });
      case "GetCurrentProgramScene":
        return done({ currentProgramSceneName: this.program });
      case "GetCurrentPreviewScene":
        return this.studioMode ? done({ currentPreviewSceneName: this.preview }) : noStudio();
      case "SetCurrentProgramScene": {
        if (!this.scenes.includes(data.sceneName)) return missing(data.sceneName);
        if (this.program === data.sceneName) return done();
        this.program = data.sceneName;
        return done(null, [["CurrentProgramSceneChanged", { sceneName: data.sceneName }]]);
      }
      case "SetCurrentPreviewScene":
        if (!this.studioMode) return noStudio();
        if (!this.scenes.includes(data.sceneName)) return missing(data.sceneName);
        this.preview = data.sceneName;
        return done(null, [["CurrentPreviewSceneChanged", { sceneName: data.sceneName }]]);
      case "SetStudioModeEnabled": {
        const on = Boolean(data.studioModeEnabled);
        if (on === this.studioMode) return done();
        this.studioMode = on;
        this.preview = on ? this.program : "";
        return done(null, [["StudioModeStateChanged", { studioModeEnabled: on }]]);
      }
      case "TriggerStudioModeTransition":
        if (!this.studioMode) return noStudio();
        [this.program, this.preview] = [this.preview, this.program];
        return done(null, [["CurrentProgramSceneChanged", { sceneName: this.program }]]);
      case "GetRecordStatus":
        return done({ outputActive: this.recording, outputPaused: false });
      case "StartRecord":
      case "StopRecord": {
        const on = type === "StartRecord";
        if (on === this.recording) return fail(on ? 500 : 501, "");
        this.recording = on;
        return done(null, [["RecordStateChanged", { outputActive: on, outputState: on ? "OBS_WEBSOCKET_OUTPUT_STARTED" : "OBS_WEBSOCKET_OUTPUT_STOPPED" }]]);
      }
      case "GetInputList":
        return done({ inputs: this.inputs.map((inputName) => ({ inputName, inputKind: "pulse_input_capture", unversionedInputKind: "pulse_input_capture" })) });
      case "GetSpecialInputs":
        return done({ desktop1: null, desktop2: null, mic1: this.inputs[0] ?? null, mic2: null, mic3: null, mic4: null });
      case "GetInputVolume":
        return this.inputs.includes(data.inputName) ? done({ inputVolumeDb: 0, inputVolumeMul: 1 }) : missing(data.inputName);
      case "GetInputMute":
        return this.inputs.includes(data.inputName) ? done({ inputMuted: false }) : missing(data.inputName);
      default:
        return fail(204, "Your request type is not valid.");
    }
  }
}
