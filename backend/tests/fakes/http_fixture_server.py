#!/usr/bin/env python3
"""A small HTTP(S) server on 127.0.0.1 (or the --bind address, IPv6 too) for the fetch tests.

Prints "PORT <n>" once it listens, then serves until killed.

  /size/N                N bytes (byte i is i % 251), with Content-Length
  /nolength/N            N bytes without Content-Length (the end is the connection's end)
  /status/N              status N with the body "status body" (no body for 204)
  /redirect/K?to=URL     K redirects (302) through /redirect/K-1, then to URL
  /location?to=URL       one redirect (302) to URL exactly as given
  /trickle/N?piece=P&ms=D  N bytes with Content-Length, P bytes every D ms
  /endless?piece=P&ms=D  a live stream that never ends: P bytes every D ms, no Content-Length,
                         until the client goes
  /lie/N?claim=M         Content-Length M, then N bytes and the connection closes
  /stall/N?claim=M       Content-Length M, N bytes, then silence until the client gives up
  /agent                 the request's User-Agent as the body
  /chunked/N?piece=P     N bytes in chunks of P bytes (HTTP/1.1, chunked); optional: cut=K stops
                         after K body bytes and closes, length=L adds a Content-Length header L,
                         ext=1 adds a chunk extension to every size line
  /echo                  the request's target (path and query as received) as the body
  /typed?type=T          a short body with the Content-Type T
  /line/N                N bytes of "#" without a line end
  /files/PATH            the file PATH below --root, typed by its name (HLS types included)
  any other PATH         the same as /files/PATH
"""
import argparse
import http.server
import mimetypes
import os
import socket
import socketserver
import ssl
import sys
import time
import urllib.parse


def pattern(n):
    block = bytes(i % 251 for i in range(251 * 64))
    out = bytearray()
    while len(out) < n:
        out += block
    return bytes(out[:n])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def body(self, data, status=200, length=True, content_length=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if length:
            self.send_header("Content-Length", str(len(data) if content_length is None else content_length))
        self.end_headers()
        self.write_big(data)

    def write_big(self, data):
        view = memoryview(data)
        for start in range(0, len(view), 1 << 20):
            self.wfile.write(view[start:start + (1 << 20)])
        self.wfile.flush()

    def write_pattern(self, n):
        # Blocks of a multiple of 251 bytes keep the pattern going from one block to the next.
        block = pattern(251 * 4096)
        left = n
        while left > 0:
            self.wfile.write(block[:min(left, len(block))])
            left -= min(left, len(block))
        self.wfile.flush()

    def chunked(self, data, piece, query):
        self.close_connection = True
        head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
        if "length" in query:
            head += b"Content-Length: " + query["length"].encode() + b"\r\n"
        out = bytearray(head + b"\r\n")
        cut = int(query["cut"]) if "cut" in query else None
        ext = b";x=y" if query.get("ext") == "1" else b""
        sent = 0
        for start in range(0, len(data), piece):
            chunk = data[start:start + piece]
            out += b"%X" % len(chunk) + ext + b"\r\n"
            if cut is not None and sent + len(chunk) > cut:
                out += chunk[:cut - sent]
                break
            out += chunk + b"\r\n"
            sent += len(chunk)
            if cut is not None and sent == cut:
                break  # cut between two chunks
        else:
            out += b"0" + ext + b"\r\n\r\n"
        self.wfile.write(bytes(out))
        self.wfile.flush()

    def file(self, relative):
        root = os.path.realpath(self.server.root)
        path = os.path.realpath(os.path.join(root, urllib.parse.unquote(relative)))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            self.body(b"not found", status=404)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", mimetypes.guess_type(path)[0] or "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.write_big(data)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        parts = url.path.strip("/").split("/")
        kind = parts[0]
        arg = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        try:
            if kind == "size":
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(arg))
                self.end_headers()
                self.write_pattern(arg)
            elif kind == "nolength":
                self.send_response(200)
                self.end_headers()
                self.write_pattern(arg)
            elif kind == "status":
                if arg == 204:
                    self.send_response(204)
                    self.end_headers()
                else:
                    self.body(b"status body", status=arg)
            elif kind == "redirect":
                if arg > 0:
                    self.redirect("/redirect/%d?%s" % (arg - 1, urllib.parse.urlencode({"to": query["to"]})))
                else:
                    self.redirect(query["to"])
            elif kind == "location":
                self.redirect(query["to"])
            elif kind == "trickle":
                piece = int(query.get("piece", "1024"))
                delay = int(query.get("ms", "20")) / 1000.0
                data = pattern(arg)
                self.send_response(200)
                self.send_header("Content-Length", str(arg))
                self.end_headers()
                for start in range(0, arg, piece):
                    self.wfile.write(data[start:start + piece])
                    self.wfile.flush()
                    time.sleep(delay)
            elif kind == "endless":
                piece = pattern(int(query.get("piece", "1004")))
                delay = int(query.get("ms", "10")) / 1000.0
                self.send_response(200)
                self.send_header("Content-Type", "video/mp2t")
                self.end_headers()
                while True:
                    self.wfile.write(piece)
                    self.wfile.flush()
                    time.sleep(delay)
            elif kind == "lie":
                self.body(pattern(arg), content_length=int(query["claim"]))
            elif kind == "stall":
                self.body(pattern(arg), content_length=int(query["claim"]))
                time.sleep(float(query.get("seconds", "5")))
            elif kind == "agent":
                self.body(self.headers.get("User-Agent", "").encode())
            elif kind == "echo":
                self.body(self.path.encode())
            elif kind == "typed":
                self.send_response(200)
                self.send_header("Content-Type", query.get("type", ""))
                self.send_header("Content-Length", "27")
                self.end_headers()
                self.wfile.write(b"<script>alert(1)</script>\n")
            elif kind == "line":
                self.body(b"#" * arg)
            elif kind == "files":
                self.file(url.path[len("/files/"):])
            elif kind == "chunked":
                self.chunked(pattern(arg), int(query.get("piece", "4096")), query)
            else:
                self.file(url.path[1:])
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--root", default=".")
    args = parser.parse_args()
    mimetypes.add_type("application/vnd.apple.mpegurl", ".m3u8")
    mimetypes.add_type("video/mp2t", ".ts")
    mimetypes.add_type("video/iso.segment", ".m4s")
    if ":" in args.bind:
        Server.address_family = socket.AF_INET6
    server = Server((args.bind, 0), Handler)
    server.root = args.root
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
