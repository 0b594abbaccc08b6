// A video mixer for browser tests: an obs-websocket 5 server on 127.0.0.1 that speaks the protocol
// as OBS Studio does (Hello, Identify, Identified, requests and their answers, program scene events),
// without a password and with studio mode off. It holds one scene per perspective of the test
// service ("Scene 1" ...) and can be stopped to play a mixer that went away.

import { createHash } from "node:crypto";
import { createServer } from "node:http";

const WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// One unmasked server frame.
function frame(opcode, payload) {
  const body = Buffer.from(payload);
  const head =
    body.length < 126
      ? Buffer.from([0x80 | opcode, body.length])
      : body.length < 65536
        ? Buffer.from([0x80 | opcode, 126, body.length >> 8, body.length & 0xff])
        : (() => {
            const h = Buffer.alloc(10);
            h[0] = 0x80 | opcode;
            h[1] = 127;
            h.writeBigUInt64BE(BigInt(body.length), 2);
            return h;
          })();
  return Buffer.concat([head, body]);
}

// Whole client frames from the front of `buf`: [{ opcode, payload }], and the bytes left over.
function readFrames(buf) {
  const frames = [];
  for (;;) {
    if (buf.length < 2) break;
    let length = buf[1] & 0x7f;
    let at = 2;
    if (length === 126) {
      if (buf.length < 4) break;
      length = buf.readUInt16BE(2);
      at = 4;
    } else if (length === 127) {
      if (buf.length < 10) break;
      length = Number(buf.readBigUInt64BE(2));
      at = 10;
    }
    const masked = (buf[1] & 0x80) !== 0;
    const end = at + (masked ? 4 : 0) + length;
    if (buf.length < end) break;
    const payload = Buffer.from(buf.subarray(end - length, end));
    if (masked) for (let i = 0; i < length; i++) payload[i] ^= buf[at + (i % 4)];
    frames.push({ opcode: buf[0] & 0x0f, payload });
    buf = buf.subarray(end);
  }
  return { frames, rest: buf };
}

export class FakeObs {
  constructor(sceneCount = 8) {
    this.scenes = Array.from({ length: sceneCount }, (_, i) => `Scene ${i + 1}`);
    this.program = this.scenes[0];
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

  // The mixer goes away: every connection ends and nothing listens on its port any more.
  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }

  accept(req, socket) {
    const key = req.headers["sec-websocket-key"];
    const accept = createHash("sha1").update(key + WS_GUID).digest("base64");
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    this.sockets.add(socket);
    socket.on("close", () => this.sockets.delete(socket));
    socket.on("error", () => {});
    const send = (message) => socket.write(frame(1, JSON.stringify(message)));
    send({ op: 0, d: { obsWebSocketVersion: "5.1.0", rpcVersion: 1 } });
    let pending = Buffer.alloc(0);
    socket.on("data", (chunk) => {
      const { frames, rest } = readFrames(Buffer.concat([pending, chunk]));
      pending = rest;
      for (const f of frames) {
        if (f.opcode === 8) socket.end(frame(8, f.payload.subarray(0, 2)));
        else if (f.opcode === 9) socket.write(frame(10, f.payload));
        else if (f.opcode === 1) this.message(JSON.parse(f.payload.toString("utf8")), send);
      }
    });
  }

  message(m, send) {
    if (m.op === 1) return send({ op: 2, d: { negotiatedRpcVersion: 1 } });
    if (m.op !== 6) return;
    const { requestType, requestId, requestData = {} } = m.d;
    this.requests.push(requestType);
    const answer = (responseData, status = { result: true, code: 100 }) =>
      send({ op: 7, d: { requestType, requestId, requestStatus: status, ...(responseData ? { responseData } : {}) } });
    switch (requestType) {
      case "GetSceneList":
        return answer({
          currentProgramSceneName: this.program,
          currentPreviewSceneName: null,
          // OBS lists the scenes bottom-up.
          scenes: this.scenes.map((sceneName, sceneIndex) => ({ sceneName, sceneIndex })).reverse(),
        });
      case "GetCurrentProgramScene":
        return answer({ currentProgramSceneName: this.program, sceneName: this.program });
      case "GetCurrentPreviewScene":
      case "SetCurrentPreviewScene":
        return answer(null, { result: false, code: 506, comment: "Studio mode is not active." });
      case "GetRecordStatus":
        return answer({ outputActive: false, outputPaused: false, outputTimecode: "00:00:00.000", outputDuration: 0, outputBytes: 0 });
      case "GetInputList":
        return answer({ inputs: [] });
      case "GetSpecialInputs":
        return answer({});
      case "SetCurrentProgramScene": {
        if (!this.scenes.includes(requestData.sceneName))
          return answer(null, { result: false, code: 600, comment: `No source was found by the name of \`${requestData.sceneName}\`.` });
        answer(null);
        if (this.program !== requestData.sceneName) {
          this.program = requestData.sceneName;
          send({ op: 5, d: { eventType: "CurrentProgramSceneChanged", eventIntent: 4, eventData: { sceneName: this.program } } });
        }
        return;
      }
      default:
        return answer(null);
    }
  }
}
