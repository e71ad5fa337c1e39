#!/usr/bin/env python3
"""Hostile peers against the release TalvoRuntime's own HTTP/1.1 + TLS transport.

Drives `TalvoRuntime hook` (2 s request deadline) and `TalvoRuntime supervise-once`
(10 s) the way their callers do, in a private account under a temporary directory
(own HOME, own CA bundle through SSL_CERT_FILE), and prints per run the wall time,
CPU time, peak RSS (from /usr/bin/time -v), exit status and standard error.

  bench/transport_attacks/attacks.py [--runtime PATH] [--only NAME ...]

Attacks:
  resolver   "localhost" and "x.localhost" never reach the resolver and the token
             stays on loopback: runs inside `unshare -r -m -n` with its own
             /etc/hosts (no localhost line), a resolv.conf naming a DNS stub that
             answers 192.0.2.2 / 2001:db8::2 to everything, trap listeners on
             those addresses and a trap proxy in http_proxy; connect(2) calls are
             traced with strace.
  endless    endless fast bodies, endless 1xx heads, endless trailers, endless
             1-byte chunks, an endless head, a slow drip, a huge Content-Length,
             a peer that never answers; plain and over TLS.
  connect    a CONNECT proxy answering a head of header lines without end.
  coding     two Transfer-Encoding fields (gzip, then chunked).

Run by hand from a release build; never run by the tests.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEFAULT_RUNTIME = os.path.join(ROOT, "build/release/bundle/lib/talvo/runtime/TalvoRuntime")
TOKEN = "attack-token-5b1f"
HEALTH = json.dumps({"contexts": [], "settings": {"enabled": False, "offline_restart_minutes": 5,
                                                   "stuck_restart_minutes": 5, "restart_backoff_minutes": 5,
                                                   "max_restarts_per_hour": 3}}).encode()

# ---------------------------------------------------------------- peers


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
        if len(data) > 1 << 20:
            break
    return data


def endless(sock, block):
    while True:
        sock.sendall(block)


def reply(mode, sock):
    """Answers one request as `mode` says; most modes never stop on their own."""
    ok = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    if mode == "ok":
        sock.sendall(ok + b"Content-Length: %d\r\n\r\n" % len(HEALTH) + HEALTH)
    elif mode == "body":  # no length: the body runs until the connection closes
        sock.sendall(ok + b"\r\n")
        endless(sock, b"x" * 65536)
    elif mode == "chunks":
        sock.sendall(ok + b"Transfer-Encoding: chunked\r\n\r\n")
        endless(sock, b"10000\r\n" + b"x" * 65536 + b"\r\n")
    elif mode == "tiny-chunks":
        sock.sendall(ok + b"Transfer-Encoding: chunked\r\n\r\n")
        endless(sock, b"1\r\nx\r\n" * 10000)
    elif mode == "interim":
        endless(sock, b"HTTP/1.1 100 Continue\r\n\r\n" * 1000)
    elif mode == "trailers":
        sock.sendall(ok + b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n")
        endless(sock, b"X-Trailer: aaaaaaaaaaaaaaaaaaaaaaaa\r\n" * 1000)
    elif mode == "head":
        sock.sendall(b"HTTP/1.1 200 OK\r\n")
        endless(sock, b"X-Header: aaaaaaaaaaaaaaaaaaaaaaaaa\r\n" * 1000)
    elif mode == "drip":
        sock.sendall(ok + b"\r\n")
        while True:
            sock.sendall(b" ")
            time.sleep(0.05)
    elif mode == "silent":  # accepts, then never answers (over https: the handshake stalls)
        time.sleep(30)
    elif mode == "huge-length":
        sock.sendall(ok + b"Content-Length: 1000000000000\r\n\r\n")
        endless(sock, b"x" * 65536)
    elif mode == "two-codings":
        body = b"{}"
        sock.sendall(ok + b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                     + b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n")
    elif mode == "connect-head":  # a proxy's head of about 258 KiB, no blank line, then silence
        line = b"X-Proxy: " + b"p" * 90 + b"\r\n"
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n" + line * (258 * 1024 // len(line)))
        time.sleep(30)
    elif mode == "connect-endless":
        sock.sendall(b"HTTP/1.1 200 Connection established\r\n")
        endless(sock, b"X-Proxy: " + b"p" * 90 + b"\r\n")
    else:
        raise ValueError(mode)


class Peer:
    """A listener answering every connection with `mode`; logs what it received."""

    def __init__(self, host, mode, tls=None, port=0):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.mode, self.tls, self.log, self.lock = mode, tls, [], threading.Lock()
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            self.sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.sock.bind((host, port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, peer = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn, peer), daemon=True).start()

    def handle(self, conn, peer):
        try:
            if self.tls is not None:
                conn = self.tls.wrap_socket(conn, server_side=True)
            head = b"" if self.mode == "silent" else read_head(conn)
            with self.lock:
                self.log.append((peer, head.decode("latin-1")))
            reply(self.mode, conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def saw_token(self):
        with self.lock:
            return any(TOKEN in head for _, head in self.log)


# ---------------------------------------------------------------- account


def account(root, backend, context="attack"):
    """A connection file and one context under `root`; returns the connection file."""
    tools = os.path.join(root, "runtime")
    os.makedirs(tools, exist_ok=True)
    os.makedirs(os.path.join(root, "home"), exist_ok=True)
    for tool in ("TalvoRuntime", "talvo-channel", "tmux"):
        if not os.path.lexists(os.path.join(tools, tool)):
            os.symlink("/bin/true", os.path.join(tools, tool))
    state = os.path.join(root, "state")
    account_id = hashlib.sha256((backend.strip("/") + "\nattack-user").encode()).hexdigest()[:16]
    directory = os.path.join(state, account_id)
    os.makedirs(os.path.join(directory, context), mode=0o700, exist_ok=True)
    connection = {"backendURL": backend, "userID": "attack-user", "headers": {"X-Talvo-Auth-Token": TOKEN},
                  "runtimeDirectory": tools, "stateDirectory": state, "claude": "/bin/true",
                  "permission": "auto", "home": os.path.join(root, "home")}
    path = os.path.join(directory, "connection.json")
    with open(path, "w") as f:
        json.dump(connection, f)
    with open(os.path.join(directory, context, "context.json"), "w") as f:
        json.dump({"name": context, "port": 45991, "model": "sonnet", "effort": "high", "charter": "",
                   "desiredRunning": False, "host": "headless"}, f)
    return path


def hook_input(root):
    return json.dumps({"session_id": "attack-session", "transcript_path": os.path.join(root, "t.jsonl"),
                       "hook_event_name": "PreToolUse", "tool_name": "Bash",
                       "tool_input": {"command": "ls"}})


# ---------------------------------------------------------------- runs

RESULTS = []


def run(label, runtime, command, connection, root, env_extra=None, trace=None):
    env = {"PATH": "/usr/bin:/bin", "HOME": os.path.join(root, "home"), "LANG": "C.UTF-8"}
    env.update(env_extra or {})
    timing = os.path.join(root, "time.txt")
    argv = ["/usr/bin/time", "-v", "-o", timing]
    if trace:
        argv += ["strace", "-f", "-qq", "-e", "trace=connect,sendto,sendmsg,sendmmsg", "-o", trace]
    argv += [runtime, command, connection] + (["attack"] if command == "hook" else [])
    started = time.monotonic()
    process = subprocess.run(argv, input=hook_input(root).encode(), capture_output=True, env=env, timeout=60)
    elapsed = time.monotonic() - started
    with open(timing) as f:
        text = f.read()

    def field(name):
        match = re.search(re.escape(name) + r": (.*)", text)
        return match.group(1).strip() if match else "?"

    cpu = float(field("User time (seconds)")) + float(field("System time (seconds)"))
    rss = int(field("Maximum resident set size (kbytes)"))
    status = field("Exit status")
    stderr = process.stderr.decode(errors="replace").strip()
    if "Command terminated by signal" in text:
        status = "signal " + re.search(r"Command terminated by signal (\d+)", text).group(1)
    row = {"label": label, "command": command, "wall": elapsed, "cpu": cpu, "rss": rss, "status": status,
           "stderr": stderr, "stdout": process.stdout.decode(errors="replace").strip()}
    RESULTS.append(row)
    print(f"{label:<34} {command:<15} wall {elapsed:6.2f} s  cpu {cpu:5.2f} s  rss {rss / 1024:6.1f} MB  "
          f"exit {status:<3} {stderr or row['stdout'] or '(no output)'}", flush=True)
    return row


def make_ca(root):
    """A throwaway CA and a certificate for localhost and 127.0.0.1 signed by it."""
    d = os.path.join(root, "ca")
    os.makedirs(d)

    def sh(*args):
        subprocess.run(args, cwd=d, check=True, capture_output=True)

    sh("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
       "-days", "2", "-subj", "/CN=Attack CA")
    sh("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
       "-subj", "/CN=localhost")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,DNS:x.localhost,DNS:backend.test,IP:127.0.0.1\n")
    sh("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
       "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
    return os.path.join(d, "ca.pem"), context


# ---------------------------------------------------------------- attacks


def attack_endless(runtime, root):
    ca, tls = make_ca(root)
    modes = ["body", "chunks", "tiny-chunks", "interim", "trailers", "head", "drip", "huge-length", "silent"]
    for secure in (False, True):
        for mode in modes:
            peer = Peer("127.0.0.1", mode, tls if secure and mode != "silent" else None)
            scheme = "https" if secure else "http"
            base = os.path.join(root, f"{scheme}-{mode}")
            connection = account(base, f"{scheme}://localhost:{peer.port}")
            for command in ("hook", "supervise-once"):
                run(f"{scheme} {mode}", runtime, command, connection, base, {"SSL_CERT_FILE": ca})


def attack_connect(runtime, root):
    for mode in ("connect-head", "connect-endless"):
        proxy = Peer("127.0.0.1", mode)
        base = os.path.join(root, mode)
        connection = account(base, "https://backend.test")
        for command in ("hook", "supervise-once"):
            run(mode, runtime, command, connection, base, {"https_proxy": f"http://127.0.0.1:{proxy.port}"})


def attack_coding(runtime, root):
    peer = Peer("127.0.0.1", "two-codings")
    base = os.path.join(root, "two-codings")
    connection = account(base, f"http://localhost:{peer.port}")
    for command in ("hook", "supervise-once"):
        run("gzip, then chunked", runtime, command, connection, base)
    print(f"  requests seen by the server: {len(peer.log)}")


class DNSStub(socketserver.ThreadingUDPServer):
    """Answers A 192.0.2.2 and AAAA 2001:db8::2 to every name and logs the questions."""
    allow_reuse_address = True

    def __init__(self):
        self.queries = []

        class Handler(socketserver.BaseRequestHandler):
            def handle(handler):
                data, sock = handler.request
                ident, question = data[:2], data[12:]
                labels, i = [], 0
                while question[i] != 0:
                    labels.append(question[i + 1:i + 1 + question[i]].decode("latin-1"))
                    i += question[i] + 1
                qtype = int.from_bytes(question[i + 1:i + 3], "big")
                name = ".".join(labels)
                self.queries.append((name, qtype))
                answer = b""
                if qtype == 1:
                    answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_pton(socket.AF_INET, "192.0.2.2")
                elif qtype == 28:
                    answer = b"\xc0\x0c\x00\x1c\x00\x01\x00\x00\x00\x3c\x00\x10" + socket.inet_pton(socket.AF_INET6, "2001:db8::2")
                flags = b"\x81\x80"
                counts = b"\x00\x01" + (b"\x00\x01" if answer else b"\x00\x00") + b"\x00\x00\x00\x00"
                sock.sendto(ident + flags + counts + question[:i + 5] + answer, handler.client_address)

        super().__init__(("127.0.0.1", 53), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


def attack_resolver_inside(runtime, root):
    """Runs inside the private namespaces set up by attack_resolver."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    subprocess.run(["ip", "addr", "add", "192.0.2.2/32", "dev", "lo"], check=True)
    subprocess.run(["ip", "-6", "addr", "add", "2001:db8::2/128", "dev", "lo", "nodad"], check=True)
    etc = os.path.join(root, "etc")
    os.makedirs(etc)
    with open(os.path.join(etc, "hosts"), "w") as f:
        f.write("# no localhost here\n")
    with open(os.path.join(etc, "resolv.conf"), "w") as f:
        f.write("nameserver 127.0.0.1\noptions attempts:1 timeout:1\n")
    with open(os.path.join(etc, "nsswitch.conf"), "w") as f:
        f.write("hosts: files dns\n")
    for name in ("hosts", "resolv.conf", "nsswitch.conf"):
        subprocess.run(["mount", "--bind", os.path.join(etc, name), "/etc/" + name], check=True)
    stub = DNSStub()
    got = subprocess.run(["getent", "ahostsv4", "localhost"], capture_output=True, text=True).stdout.split()
    print(f"resolver check: getent ahostsv4 localhost -> {got[:1]} (the stub's answer; the system would leave)")
    stub.queries.clear()

    ca, tls = make_ca(root)
    # A client that asks the resolver goes to the trap: the environment is hostile.
    control = Peer("192.0.2.2", "ok")
    try:
        socket.create_connection(("localhost", control.port), timeout=2).close()
    except OSError:
        pass
    time.sleep(0.2)
    print(f"control: a plain client connecting to localhost reached the trap: {bool(control.log)}")
    stub.queries.clear()

    for backend in ("http://localhost", "http://x.localhost", "https://localhost", "https://x.localhost",
                    "https://x.localhost."):
        server_tls = tls if backend.startswith("https") else None
        loop4 = Peer("127.0.0.1", "ok", server_tls)
        loop6 = Peer("::1", "ok", server_tls, port=loop4.port)
        traps = [Peer("192.0.2.2", "ok", server_tls, port=loop4.port),
                 Peer("2001:db8::2", "ok", server_tls, port=loop4.port), Peer("192.0.2.2", "ok")]
        base = os.path.join(root, backend.split("//")[1] + backend.split(":")[0])
        connection = account(base, f"{backend}:{loop4.port}")
        proxy = f"http://192.0.2.2:{traps[2].port}"
        env = {"http_proxy": proxy, "https_proxy": proxy, "all_proxy": proxy, "SSL_CERT_FILE": ca}
        for command in ("hook", "supervise-once"):
            trace = os.path.join(base, f"{command}.strace")
            run(f"resolver {backend}", runtime, command, connection, base, env, trace)
            with open(trace) as f:
                connects = [line.strip() for line in f if "connect(" in line and "AF_INET" in line]
            outside = [c for c in connects if "127.0.0.1" not in c and '"::1"' not in c]
            dns = [c for c in connects if "htons(53)" in c]
            print(f"  connect(2) to IP addresses: {len(connects)}, to anything but loopback: {outside or 'none'}, "
                  f"to port 53: {dns or 'none'}")
        print(f"  DNS questions: {stub.queries or 'none'}")
        print(f"  token seen by loopback listeners: {loop4.saw_token() or loop6.saw_token()} "
              f"({len(loop4.log)} + {len(loop6.log)} requests); by traps: "
              f"{any(t.saw_token() for t in traps)} ({sum(len(t.log) for t in traps)} connections)")
        stub.queries.clear()


def attack_resolver(runtime, root):
    if os.environ.get("TALVO_ATTACK_INSIDE") == "1":
        attack_resolver_inside(runtime, root)
        return
    env = dict(os.environ, TALVO_ATTACK_INSIDE="1")
    subprocess.run(["unshare", "-r", "-m", "-n", sys.executable, __file__, "--runtime", runtime, "--root", root,
                    "--only", "resolver"], env=env, check=True)


ATTACKS = {"resolver": attack_resolver, "endless": attack_endless, "connect": attack_connect, "coding": attack_coding}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runtime", default=DEFAULT_RUNTIME)
    parser.add_argument("--only", nargs="*", choices=list(ATTACKS), default=list(ATTACKS))
    parser.add_argument("--root")
    args = parser.parse_args()
    runtime = os.path.abspath(args.runtime)
    root = args.root or tempfile.mkdtemp(prefix="talvo-transport-attacks-")
    try:
        for name in args.only:
            if os.environ.get("TALVO_ATTACK_INSIDE") != "1":
                print(f"== {name}", flush=True)
            ATTACKS[name](runtime, os.path.join(root, name) if not args.root else root)
    finally:
        if not args.root:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
