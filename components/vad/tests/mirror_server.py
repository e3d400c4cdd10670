"""Local HTTPS mirror for the model download tests: binds 127.0.0.1 on an
ephemeral port, prints the port on its first line and serves until terminated.

usage: mirror_server.py CERT KEY MODEL

Each route is an origin whose files sit below "/a/DIGEST/NAME":
  /good/...     the model file
  /other/...    the model file with its middle byte changed
  /long/...     the model file and one byte more
  /stall/...    never answers (sleeps for a minute)
  anything else 404
"""
import http.server
import socketserver
import ssl
import sys
import time


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_handler(model):
    other = bytearray(model)
    other[len(other) // 2] ^= 0xFF
    bodies = {"good": model, "other": bytes(other), "long": model + b"\0"}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def do_GET(self):
            head = [p for p in self.path.split("?")[0].split("/") if p][:1]
            route = head[0] if head else ""
            try:
                if route == "stall":
                    time.sleep(60)
                    return
                body = bodies.get(route)
                if body is None:
                    self.send_response(404)
                    body = b"no such file"
                else:
                    self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

    return Handler


def main():
    cert, key, model_path = sys.argv[1:4]
    with open(model_path, "rb") as f:
        model = f.read()
    server = Server(("127.0.0.1", 0), make_handler(model))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
