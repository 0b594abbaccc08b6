#!/usr/bin/env python3
"""Slow clients against the running service program.

Clients that send their request head one byte every two seconds, from loopback and from two other
addresses, reconnecting whenever the service closes them, must neither hold the service's HTTP
workers nor stay connected: a fresh request from a third address is answered at every moment of
the attack, and the service closes the trickling connections (their 15 s head time-out). The
service runs on the real clock, so only the events are asserted, each with a generous deadline
(twice the head time-out), never how soon they come.

Runs as root inside a private network namespace of its own (it re-starts itself under
"unshare -n"); the other addresses live in named namespaces joined by veth pairs, made and removed
by this script. Usage: slow_clients.py <service program>. Exit code 77: skipped (not root).
"""

import json
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

ATTACK_SECONDS = 36
TRICKLE_GAP = 2.0
LIMIT = 30.0  # generous: twice the service's head time-out
LOOPBACK_TRICKLERS = 64
TRICKLERS_PER_ADDRESS = 32  # the per-address connection limit


def run(*args):
    subprocess.run(args, check=True)


def trickle(host, port, count, seconds):
    """Trickling clients; prints the lifetimes (s since the first byte) of the connections the
    service closed, and the ages of those still open at the end."""
    closed, still_open, lock = [], [], threading.Lock()
    end = time.monotonic() + seconds
    head = b"GET / HTTP/1.1\r\nHost: studio\r\nX-Slow: " + b"x" * 200 + b"\r\n\r\n"

    def one():
        while time.monotonic() < end:
            try:
                s = socket.create_connection((host, port), timeout=5)
            except OSError:
                time.sleep(0.2)
                continue
            first = None
            sent = 0
            try:
                while time.monotonic() < end:
                    if sent < len(head):
                        s.send(head[sent:sent + 1])
                        sent += 1
                        if first is None:
                            first = time.monotonic()
                    ready, _, _ = select.select([s], [], [], TRICKLE_GAP)
                    if ready and not s.recv(4096):
                        break  # closed by the service
                else:
                    with lock:
                        still_open.append(time.monotonic() - first)
                    continue
            except OSError:
                pass
            finally:
                s.close()
            if first is not None:
                with lock:
                    closed.append(time.monotonic() - first)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"closed": closed, "open": still_open}))


def probe(host, port, seconds):
    """A fresh request every second; prints how long each took to its status line (None: never)."""
    times, lock = [], threading.Lock()

    def one():
        start = time.monotonic()
        took = None
        try:
            with socket.create_connection((host, port), timeout=LIMIT) as s:
                s.sendall(b"OPTIONS / HTTP/1.1\r\nHost: studio\r\n\r\n")
                if s.recv(64).startswith(b"HTTP/1.1 204"):
                    took = time.monotonic() - start
        except OSError:
            pass
        with lock:
            times.append(took)

    threads = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = threading.Thread(target=one)
        t.start()
        threads.append(t)
        time.sleep(1.0)
    for t in threads:
        t.join()
    print(json.dumps(times))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def attack(program):
    run("ip", "link", "set", "lo", "up")
    pid = os.getpid()
    spaces = []
    try:
        for i in range(3):
            ns, host, peer = f"lumastra-slow-{pid}-{i}", f"lsh{pid}{i}"[-15:], f"lsp{pid}{i}"[-15:]
            run("ip", "netns", "add", ns)
            spaces.append(ns)
            run("ip", "link", "add", host, "type", "veth", "peer", "name", peer)
            run("ip", "link", "set", peer, "netns", ns)
            run("ip", "addr", "add", f"10.213.{i}.1/24", "dev", host)
            run("ip", "link", "set", host, "up")
            run("ip", "netns", "exec", ns, "ip", "addr", "add", f"10.213.{i}.2/24", "dev", peer)
            run("ip", "netns", "exec", ns, "ip", "link", "set", peer, "up")
            run("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        return attack_service(program, spaces)
    finally:
        for ns in spaces:
            subprocess.run(["ip", "netns", "del", ns])


def attack_service(program, spaces):
    port = free_port()
    work = tempfile.mkdtemp(prefix="lumastra-slow-")
    settings = os.path.join(work, "settings.json")
    with open(settings, "w") as f:
        json.dump({"httpPort": port,
                   "dhd": {"enabled": False, "host": "127.0.0.1", "port": free_port()},
                   "brightsign": {"enabled": False, "ip": "127.0.0.1"},
                   "switcher": {"obsHost": "127.0.0.1", "obsPort": free_port()},
                   "ptzCameras": [], "obsbotCameras": [], "osc": {"enabled": False}}, f)
    out = open(os.path.join(work, "service.txt"), "w+")
    env = dict(os.environ, PROGRAMDATA=work)
    service = subprocess.Popen([program, "-c", settings], stdout=out, stderr=subprocess.STDOUT, env=env)
    try:
        deadline = time.monotonic() + 30
        while "Web UI available" not in open(out.name).read():
            if time.monotonic() > deadline or service.poll() is not None:
                print(open(out.name).read())
                return 1
            time.sleep(0.1)

        me = os.path.abspath(__file__)
        attackers = [subprocess.Popen([sys.executable, me, "trickle", "127.0.0.1", str(port),
                                       str(LOOPBACK_TRICKLERS), str(ATTACK_SECONDS)],
                                      stdout=subprocess.PIPE, text=True)]
        for i in range(2):
            attackers.append(subprocess.Popen(
                ["ip", "netns", "exec", spaces[i], sys.executable, me, "trickle", f"10.213.{i}.1",
                 str(port), str(TRICKLERS_PER_ADDRESS), str(ATTACK_SECONDS)],
                stdout=subprocess.PIPE, text=True))
        time.sleep(3)  # the attack is under way
        prober = subprocess.run(["ip", "netns", "exec", spaces[2], sys.executable, me, "probe", "10.213.2.1",
                                 str(port), str(ATTACK_SECONDS - 6)], stdout=subprocess.PIPE, text=True)
        results = [json.loads(a.communicate()[0]) for a in attackers]
        probes = json.loads(prober.stdout)
    finally:
        service.terminate()
        service.wait(timeout=20)

    failed = False
    answered = [t for t in probes if t is not None]
    print(f"probes: {len(probes)}, answered {len(answered)}, slowest "
          f"{max(answered) if answered else None}")
    if len(answered) != len(probes):
        print(f"FAILED: a fresh request was not answered (waited {LIMIT} s each): {probes}")
        failed = True
    for name, r in zip(["loopback", "10.213.0.2", "10.213.1.2"], results):
        lives = r["closed"] + r["open"]
        print(f"{name}: {len(r['closed'])} trickling connections closed by the service, "
              f"longest {max(lives):.1f} s after its first byte")
        if not r["closed"] or max(lives) >= LIMIT:
            print(f"FAILED: trickling connections from {name} were not closed within {LIMIT} s: {sorted(lives)[-5:]}")
            failed = True
    return 1 if failed else 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "trickle":
        trickle(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "probe":
        probe(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]))
        return 0
    if os.geteuid() != 0:
        print("skipped: needs root for its network namespaces")
        return 77
    if os.environ.get("LUMASTRA_PRIVATE_NET") != "1":
        os.execvpe("unshare", ["unshare", "-n", sys.executable] + sys.argv,
                   dict(os.environ, LUMASTRA_PRIVATE_NET="1"))
    return attack(sys.argv[1])


if __name__ == "__main__":
    sys.exit(main())
