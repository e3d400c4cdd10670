"""A local HTTPS stand-in for the maker's download host: serves the files
under a folder at their paths ("/a/<sha256>/<name>" as the pinned downloads
ask), on 127.0.0.1 with the given certificate, and prints its port.

Usage: mirror_server.py FOLDER CERT KEY
"""
import ctypes
import functools
import http.server
import os
import signal
import ssl
import sys


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def end_with_parent():
    """Ends this server when the test program that started it ends, even by a
    crash: the kernel's parent-death signal, set before anything is served."""
    parent = os.getppid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(1, signal.SIGKILL, 0, 0, 0) != 0:  # PR_SET_PDEATHSIG
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG) failed")
    if os.getppid() != parent:  # the parent ended before the signal was set
        os._exit(1)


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
