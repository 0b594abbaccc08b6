#!/usr/bin/env python3
"""A mail server for the feedback tests, on the given address and port (127.0.0.1 unless told; 587
inside the test's own network namespace, which has loopback alone). Prints "READY" once it listens, then serves until killed.

Each mail it takes is written to OUTDIR/mail-<n>.json: the envelope, the raw message, the
mailboxes of its From and Reply-To as Python's mail parser reads them, and whether it came over TLS. The one account is "feedback-user" / "s3cret pass".

  --mode starttls   STARTTLS required before AUTH LOGIN and mail (the real server's way)
  --mode plain      no STARTTLS offered at all
  --mode stall      greets, then never answers again
  --mode stall-tls  greets, offers STARTTLS, completes the TLS handshake, then never answers again
                    (with --close-after S: shuts the connection down S seconds after the handshake)
  In both stall modes every line the client sends is written to OUTDIR/stalled.txt as it comes,
  and "<closed>" once the client has closed the connection.
"""
import argparse
import asyncio
import email
import email.header
import email.utils
import json
import os
import socket
import ssl
import sys
import threading
import time

USER = b"feedback-user"
PASSWORD = b"s3cret pass"


def listening(host, port):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((host, port))
    server.listen(8)
    print("READY", flush=True)
    return server


def record(outdir, conn, received):
    """Reads the client's lines without ever answering, writing each to the file `received` in
    outdir as it comes, then "<closed>" once the client has closed the connection."""
    path = os.path.join(outdir, received)
    data = b""
    try:
        while True:
            piece = conn.recv(4096)
            if not piece:
                break
            data += piece
            while b"\n" in data:
                line, data = data.split(b"\n", 1)
                with open(path, "a") as f:
                    f.write(line.rstrip(b"\r").decode("latin-1") + "\n")
    except (OSError, ssl.SSLError):
        pass
    with open(path, "a") as f:
        f.write("<closed>\n")


def stall(host, port, outdir):
    server = listening(host, port)
    while True:
        conn, _ = server.accept()
        conn.sendall(b"220 stalling.test ESMTP\r\n")
        threading.Thread(target=record, args=(outdir, conn, "stalled.txt"), daemon=True).start()


def stall_after_tls(host, port, cert, key, outdir, close_after):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = listening(host, port)

    def command(conn):
        line = b""
        while not line.endswith(b"\n"):
            piece = conn.recv(1)
            if not piece:
                return None
            line += piece
        return line.strip().upper()  # commands are case-insensitive

    def converse(conn):
        try:
            conn.sendall(b"220 stalling.test ESMTP\r\n")
            while True:
                line = command(conn)
                if line is None:
                    return
                if line.startswith(b"EHLO"):
                    conn.sendall(b"250-stalling.test\r\n250 STARTTLS\r\n")
                elif line == b"STARTTLS":
                    conn.sendall(b"220 go ahead\r\n")
                    secure = context.wrap_socket(conn, server_side=True)
                    if close_after is not None:
                        # Ends the connection after that long without a word.
                        def end():
                            try:
                                secure.shutdown(socket.SHUT_RDWR)
                            except OSError:
                                pass
                        threading.Timer(close_after, end).start()
                    record(outdir, secure, "stalled.txt")
                    return
                else:
                    conn.sendall(b"500 unexpected\r\n")
        except (OSError, ssl.SSLError):
            pass

    while True:
        conn, _ = server.accept()
        threading.Thread(target=converse, args=(conn,), daemon=True).start()


def serve(host, port, mode, cert, key, outdir):
    from aiosmtpd.controller import Controller
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

    # The prompts that common mail servers send for AUTH LOGIN.
    SMTP.AuthLoginUsernameChallenge = "Username:"
    SMTP.AuthLoginPasswordChallenge = "Password:"

    counter = {"n": 0}

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            counter["n"] += 1
            # The mailboxes of From and Reply-To as a mail program reads them: the display name
            # (its RFC 2047 words decoded, blanks between adjacent words dropped) and the address.
            message = email.message_from_bytes(envelope.original_content)

            def mailboxes(name):
                values = message.get_all(name)
                if values is None:
                    return None
                unfolded = [v.replace("\r\n", "").replace("\n", "") for v in values]
                return [[str(email.header.make_header(email.header.decode_header(display))), address]
                        for display, address in email.utils.getaddresses(unfolded)]

            record = {
                "from": mailboxes("From"),
                "reply_to": mailboxes("Reply-To"),
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "data": envelope.original_content.decode("latin-1"),
                "tls": session.ssl is not None,
                "login": session.auth_data.decode() if isinstance(session.auth_data, bytes) else None,
            }
            path = os.path.join(outdir, "mail-%d.json" % counter["n"])
            with open(path + ".tmp", "w") as f:
                json.dump(record, f)
            os.rename(path + ".tmp", path)
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        if mechanism != "LOGIN" or not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        ok = auth_data.login == USER and auth_data.password == PASSWORD
        return AuthResult(success=ok, handled=False, auth_data=auth_data.login if ok else None)

    kwargs = dict(hostname=host, port=port, authenticator=authenticator,
                  auth_required=True, auth_exclude_mechanism=["PLAIN"])
    if mode == "starttls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        kwargs.update(tls_context=context, require_starttls=True, auth_require_tls=True)
    else:
        kwargs.update(auth_require_tls=False)
    controller = Controller(Handler(), **kwargs)
    controller.start()
    print("READY", flush=True)
    while True:
        time.sleep(3600)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=587)
    parser.add_argument("--mode", default="starttls")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--outdir", default=".")
    parser.add_argument("--close-after", type=float, default=None)
    args = parser.parse_args()
    if args.mode == "stall":
        stall(args.host, args.port, args.outdir)
    elif args.mode == "stall-tls":
        stall_after_tls(args.host, args.port, args.cert, args.key, args.outdir, args.close_after)
    else:
        serve(args.host, args.port, args.mode, args.cert, args.key, args.outdir)


if __name__ == "__main__":
    sys.exit(main())
