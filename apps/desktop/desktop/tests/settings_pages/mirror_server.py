"""A local HTTPS stand-in for the maker's download host: serves the files
under a folder at their paths ("/a/<sha256>/<name>" as the pinned downloads
ask), on 127.0.0.1 with the given certificate, and prints its port.

Usage: mirror_server.py FOLDER CERT KEY

The shared test helpers (components/test-support/python) are on PYTHONPATH.
"""
import functools
import http.server
import ssl
import sys

from parent_death import end_with_parent


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    end_with_parent()
    root, cert, key = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=root))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
