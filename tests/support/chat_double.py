#!/usr/bin/env python3
"""Local double of a stream-chat WebSocket service, plain ws:// on 127.0.0.1.

  chat_double.py twitch [--after-join FILE]
  chat_double.py kick --hello FILE [--after-subscribe FILE]

twitch speaks IRC over WebSocket: it acknowledges CAP REQ, welcomes NICK,
echoes JOIN like the chat server does and then sends the lines of FILE (one
IRC line per WebSocket message). kick speaks the Pusher protocol: it sends the
frame in --hello when a client connects, answers pusher:subscribe with
pusher_internal:subscription_succeeded and then sends the frames of FILE (one
JSON frame per line).

Standard output, one line each: "port N" once listening, "open PATH" for each
connection, "recv JSON-TEXT" for each text message a client sent, "closed"
when a connection ends. Standard input, one command per line (optional; end of
input is fine): "send JSON-TEXT" sends that text to every client, "close"
drops every client with a close frame.
"""
import base64
import hashlib
import json
import socket
import struct
import sys
import threading

out_lock = threading.Lock()
clients = []
clients_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def read_lines(path):
    if not path:
        return []
    with open(path, encoding="utf-8") as f:
        return [l.rstrip("\r\n") for l in f if l.strip()]


class Client:
    def __init__(self, sock):
        self.sock = sock
        self.send_lock = threading.Lock()

    def frame(self, opcode, payload):
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n < 65536:
            head += bytes([126]) + struct.pack(">H", n)
        else:
            head += bytes([127]) + struct.pack(">Q", n)
        with self.send_lock:
            try:
                self.sock.sendall(head + payload)
            except OSError:
                pass

    def text(self, s):
        self.frame(0x1, s.encode("utf-8"))

    def close(self):
        self.frame(0x8, struct.pack(">H", 1000))
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        part = sock.recv(n - len(buf))
        if not part:
            raise EOFError
        buf += part
    return buf


def handshake(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        part = sock.recv(4096)
        if not part:
            raise EOFError
        data += part
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    path = head[0].split(" ")[1] if len(head[0].split(" ")) > 1 else "/"
    key = ""
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()).decode()
    sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
    return path


def messages(client):
    """Yields the client's text messages until it closes."""
    sock = client.sock
    pending = b""
    while True:
        b0, b1 = recv_exact(sock, 2)
        opcode = b0 & 0x0F
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", recv_exact(sock, 2))[0]
        elif n == 127:
            n = struct.unpack(">Q", recv_exact(sock, 8))[0]
        mask = recv_exact(sock, 4) if b1 & 0x80 else b"\0\0\0\0"
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(recv_exact(sock, n)))
        if opcode == 0x8:
            client.frame(0x8, payload[:2])
            return
        if opcode == 0x9:
            client.frame(0xA, payload)
            continue
        if opcode in (0x0, 0x1):
            pending += payload
            if b0 & 0x80:
                yield pending.decode("utf-8", "replace")
                pending = b""


def twitch_session(client, after_join):
    nick = "justinfan"
    for msg in messages(client):
        say("recv " + json.dumps(msg))
        if msg.startswith("CAP REQ"):
            client.text(":tmi.twitch.tv CAP * ACK :twitch.tv/tags\r\n")
        elif msg.startswith("NICK "):
            nick = msg[5:].strip()
            client.text(":tmi.twitch.tv 001 %s :Welcome, GLHF!\r\n" % nick)
        elif msg.startswith("JOIN #"):
            chan = msg[6:].strip()
            client.text(":%s!%s@%s.tmi.twitch.tv JOIN #%s\r\n" % (nick, nick, nick, chan))
            for line in after_join:
                client.text(line + "\r\n")


def kick_session(client, hello, after_subscribe):
    if hello:
        client.text(hello)
    for msg in messages(client):
        say("recv " + json.dumps(msg))
        try:
            frame = json.loads(msg)
        except ValueError:
            continue
        if isinstance(frame, dict) and frame.get("event") == "pusher:subscribe":
            channel = (frame.get("data") or {}).get("channel", "")
            client.text(json.dumps({"event": "pusher_internal:subscription_succeeded", "data": "{}", "channel": channel}))
            for line in after_subscribe:
                client.text(line)


def serve(conn, kind, opts):
    client = Client(conn)
    try:
        path = handshake(conn)
        with clients_lock:
            clients.append(client)
        say("open " + path)
        if kind == "twitch":
            twitch_session(client, opts["after"])
        else:
            kick_session(client, opts["hello"], opts["after"])
    except (EOFError, OSError):
        pass
    finally:
        with clients_lock:
            if client in clients:
                clients.remove(client)
        try:
            conn.close()
        except OSError:
            pass
        say("closed")


def commands():
    for line in sys.stdin:
        cmd, _, arg = line.rstrip("\n").partition(" ")
        with clients_lock:
            now = list(clients)
        if cmd == "send":
            for c in now:
                c.text(json.loads(arg))
        elif cmd == "close":
            for c in now:
                c.close()


def main():
    args = sys.argv[1:]
    kind = args[0]
    opts = {"after": [], "hello": None}
    i = 1
    while i < len(args):
        if args[i] in ("--after-join", "--after-subscribe"):
            opts["after"] = read_lines(args[i + 1])
        elif args[i] == "--hello":
            with open(args[i + 1], encoding="utf-8") as f:
                opts["hello"] = f.read().strip()
        i += 2
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    say("port %d" % srv.getsockname()[1])
    threading.Thread(target=commands, daemon=True).start()
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, kind, opts), daemon=True).start()


if __name__ == "__main__":
    main()
