"""Local HTTPS peer for the download tests: binds 127.0.0.1 on an ephemeral
port, prints the port on its first line, then the port of a silent listener
(accepts connections and never sends a byte) on its second, then the port of
a proxy that cannot reach any host (answers CONNECT to a.test with 403, to
any other host with 502) on its third, and serves until terminated.

Routes:
  /bytes/N                  200 with N bytes (byte i is i % 251)
  /status/N                 status N with a short body
  /empty                    200 with an empty body
  /chunks/COUNT/SIZE        200 sent as COUNT separate writes of SIZE bytes
  /redirect?to=ADDRESS      302 to ADDRESS
  /stall/MS                 waits MS milliseconds before answering
  /gzip/N                   N bytes, gzip-encoded
  /text/WORD                200 with WORD as the body
  /PREFIX/a/SHA/NAME        mirror layout: /text/WORD/a/... serves WORD, /status/N/a/... answers N
  /files/PATH               the file PATH under the files folder (argument 3), e.g. a/SHA/NAME
  /nolength/PATH            the same file without a Content-Length (the body ends with the connection)

Each request is appended to "requests.log" beside the files folder as one JSON
line: {"path": ..., "headers": [[name, value], ...]}.

The shared test helpers (components/test-support/python) are on PYTHONPATH.
"""
import gzip
import json
import http.server
import os
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

from parent_death import end_with_parent

FILES = None
LOG_LOCK = threading.Lock()


def pattern(n):
    return bytes(i % 251 for i in range(n))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.log_request_line()
        url = urllib.parse.urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        try:
            self.route(parts, urllib.parse.parse_qs(url.query))
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def route(self, parts, query):
        head = parts[0] if parts else ""
        if head == "bytes":
            self.answer(200, pattern(int(parts[1])))
        elif head == "status":
            code = int(parts[1])
            self.answer(code, b"status %d" % code)
        elif head == "empty":
            self.answer(200, b"")
        elif head == "text":
            self.answer(200, parts[1].encode())
        elif head == "chunks":
            count, size = int(parts[1]), int(parts[2])
            self.send_response(200)
            self.send_header("Content-Length", str(count * size))
            self.end_headers()
            self.wfile.flush()
            for i in range(count):
                self.wfile.write(bytes([65 + i % 26]) * size)
                self.wfile.flush()
                time.sleep(0.1)
        elif head == "redirect":
            self.answer(302, b"", [("Location", query["to"][0])])
        elif head == "stall":
            time.sleep(int(parts[1]) / 1000.0)
            self.answer(200, b"late")
        elif head == "gzip":
            self.answer(200, gzip.compress(pattern(int(parts[1]))), [("Content-Encoding", "gzip")])
        elif head in ("files", "nolength"):
            body = self.file_under_root(parts[1:])
            if body is None:
                self.answer(404, b"no such file")
            elif head == "files":
                self.answer(200, body)
            else:
                self.send_response(200)
                self.end_headers()
                self.wfile.write(body)
        else:
            self.answer(404, b"no such route")


    def log_request_line(self):
        if FILES is None:
            return
        line = json.dumps({"path": self.path, "headers": [[k, v] for k, v in self.headers.items()]})
        with LOG_LOCK, open(os.path.join(os.path.dirname(FILES), "requests.log"), "a") as f:
            f.write(line + "\n")

    def file_under_root(self, parts):
        if FILES is None or not parts or any(p in (".", "..") for p in parts):
            return None
        path = os.path.join(FILES, *parts)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()


def hold_silently(listener):
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)  # kept open, never answered


def refuse_to_connect(listener):
    while True:
        connection, _ = listener.accept()
        with connection:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                part = connection.recv(4096)
                if not part:
                    break
                head += part
            status = b"403 Forbidden" if head.startswith(b"CONNECT a.test:") else b"502 Bad Gateway"
            connection.sendall(b"HTTP/1.1 " + status + b"\r\nContent-Length: 0\r\n\r\n")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global FILES
    end_with_parent()
    cert, key = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3:
        FILES = sys.argv[3]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    threading.Thread(target=hold_silently, args=(silent,), daemon=True).start()
    proxy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    proxy.bind(("127.0.0.1", 0))
    proxy.listen(64)
    threading.Thread(target=refuse_to_connect, args=(proxy,), daemon=True).start()
    print(server.server_address[1], flush=True)
    print(silent.getsockname()[1], flush=True)
    print(proxy.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
