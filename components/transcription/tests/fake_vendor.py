"""A local stand-in for a cloud speech service, for the cloud stream tests.

Usage: fake_vendor.py CERT KEY SCRIPT LOG

Listens on 127.0.0.1 on an ephemeral port, prints the port on its first line
and serves until terminated. Every connection speaks TLS with CERT and KEY and
follows one entry of the JSON file SCRIPT, {"connections": [...]}: the n-th
connection takes entry n, and connections beyond the list take the last one.
An entry:

  "stall":   "before_tls" (accept TCP, never answer) or "before_upgrade"
             (finish TLS, read the request, never answer)
  "answer":  "accept" (default), {"status": N} (refuse with that HTTP status),
             {"raw": TEXT} (written as it is after "{accept}" in TEXT is
             replaced by the correct Sec-WebSocket-Accept, then followed by
             the bytes of "then_hex" in the same write; nothing else happens)
  "actions": done in order after the upgrade:
             {"text": S}  {"binary_hex": H}  {"ping_hex": H}
             {"fragments": [S, ...], "kind": "text" | "binary"}
             {"close": {"code": N, "reason": S}}  {"close": {}} (no payload)
             {"raw_hex": H}   bytes written unframed
             {"pieces_hex": [H, ...], "gap_ms": N}   written apart in time
             {"wait_ms": N}   {"expect": N} (until N messages came in)
             {"reply_each": S} (answer every later data message with text S)
             "drop" (reset the TCP connection)  "stop_reading"
             {"endless_fragments": N} (one text message in N-byte fragments
             that never ends)
After the actions the server keeps reading until the client goes away.

LOG receives one line per record, each starting with the connection's number:
"N request GET /path?query HTTP/1.1", then "N header Name: value" for each
request header in order, and "N frame KIND FIN HEX" for every frame the client
sends (KIND text, binary, continuation, ping, pong or close; FIN 1 or 0; HEX
the payload's exact bytes, unmasked), and "N end" when the client's side of
an accepted connection ends.

The shared test helpers (components/test-support/python) are on PYTHONPATH.
"""
import asyncio
import base64
import hashlib
import json
import socket
import ssl
import struct
import sys

from websockets.frames import OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT
from websockets.server import ServerConnection

from parent_death import end_with_parent

KINDS = {OP_TEXT: "text", OP_BINARY: "binary", OP_CONT: "continuation", OP_PING: "ping",
         OP_PONG: "pong", OP_CLOSE: "close"}
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Log:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")

    def write(self, index, record):
        self.file.write(f"{index} {record}\n")
        self.file.flush()


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


class Session:
    def __init__(self, index, entry, reader, writer, log):
        self.index = index
        self.entry = entry
        self.reader = reader
        self.writer = writer
        self.log = log
        self.ws = ServerConnection(max_size=None)
        self.messages = 0
        self.message_seen = asyncio.Event()
        self.reply_each = None

    async def flush(self):
        for data in self.ws.data_to_send():
            if data:
                self.writer.write(data)
        await self.writer.drain()

    async def pump(self):
        """Reads the client's frames, logs them and sends websockets' own replies."""
        while True:
            data = await self.reader.read(65536)
            if not data:
                self.log.write(self.index, "end")
                return
            self.ws.receive_data(data)
            for event in self.ws.events_received():
                self.log.write(self.index, f"frame {KINDS.get(event.opcode, '?')} {int(event.fin)} {event.data.hex()}")
                if event.opcode in (OP_TEXT, OP_BINARY, OP_CONT) and event.fin:
                    self.messages += 1
                    self.message_seen.set()
                    if self.reply_each is not None:
                        self.ws.send_text(self.reply_each.encode())
            await self.flush()

    async def hold(self):
        try:
            while await self.reader.read(65536):
                pass
        except (ConnectionError, ssl.SSLError):
            pass

    def drop(self):
        sock = self.writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.writer.transport.abort()

    async def act(self, action):
        ws = self.ws
        if action == "drop":
            self.drop()
            return False
        if action == "stop_reading":
            self.pump_task.cancel()
            self.writer.transport.pause_reading()
            await asyncio.sleep(3600)
            return False
        if "text" in action:
            ws.send_text(action["text"].encode())
        elif "binary_hex" in action:
            ws.send_binary(bytes.fromhex(action["binary_hex"]))
        elif "ping_hex" in action:
            ws.send_ping(bytes.fromhex(action["ping_hex"]))
        elif "fragments" in action:
            parts = action["fragments"]
            first = ws.send_text if action.get("kind", "text") == "text" else ws.send_binary
            for i, part in enumerate(parts):
                last = i == len(parts) - 1
                (first if i == 0 else ws.send_continuation)(part.encode(), fin=last)
        elif "close" in action:
            close = action["close"]
            if "code" in close:
                ws.send_close(close["code"], close.get("reason", ""))
            else:
                ws.send_close()
        elif "raw_hex" in action:
            self.writer.write(bytes.fromhex(action["raw_hex"]))
        elif "pieces_hex" in action:
            for piece in action["pieces_hex"]:
                self.writer.write(bytes.fromhex(piece))
                await self.writer.drain()
                await asyncio.sleep(action.get("gap_ms", 100) / 1000)
        elif "wait_ms" in action:
            await asyncio.sleep(action["wait_ms"] / 1000)
        elif "expect" in action:
            while self.messages < action["expect"]:
                self.message_seen.clear()
                await self.message_seen.wait()
        elif "reply_each" in action:
            self.reply_each = action["reply_each"]
        elif "endless_fragments" in action:
            chunk = b"a" * action["endless_fragments"]
            self.writer.write(frame(OP_TEXT, chunk, fin=False))
            while True:
                self.writer.write(frame(OP_CONT, chunk, fin=False))
                await self.writer.drain()
        await self.flush()
        return True

    async def run(self, tls):
        entry = self.entry
        if entry.get("stall") == "before_tls":
            await self.hold()
            return
        await self.writer.start_tls(tls)
        head = await self.reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        headers = [line.split(":", 1) for line in lines[1:] if line]
        self.log.write(self.index, f"request {lines[0]}")
        for name, value in headers:
            self.log.write(self.index, f"header {name}: {value[1:] if value.startswith(' ') else value}")
        if entry.get("stall") == "before_upgrade":
            await self.hold()
            return
        answer = entry.get("answer", "accept")
        if isinstance(answer, dict) and "raw" in answer:
            key = next((v.strip() for n, v in headers if n.lower() == "sec-websocket-key"), "")
            accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
            self.writer.write(answer["raw"].replace("{accept}", accept).encode("latin-1") +
                              bytes.fromhex(answer.get("then_hex", "")))
            await self.writer.drain()
            await self.hold()
            return
        self.ws.receive_data(head)
        request = self.ws.events_received()[0]
        if isinstance(answer, dict) and "status" in answer:
            from http import HTTPStatus
            self.ws.send_response(self.ws.reject(HTTPStatus(answer["status"]), "refused\n"))
            await self.flush()
            self.writer.close()
            return
        self.ws.send_response(self.ws.accept(request))
        await self.flush()
        self.pump_task = asyncio.ensure_future(self.pump())
        for action in entry.get("actions", []):
            if not await self.act(action):
                return
        await self.pump_task


async def main():
    end_with_parent()
    cert, key, script_path, log_path = sys.argv[1:5]
    with open(script_path, encoding="utf-8") as f:
        script = json.load(f)["connections"]
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    log = Log(log_path)
    count = [0]

    async def on_connect(reader, writer):
        index = count[0]
        count[0] += 1
        session = Session(index, script[min(index, len(script) - 1)], reader, writer, log)
        try:
            await session.run(tls)
        except (ConnectionError, ssl.SSLError, asyncio.IncompleteReadError, asyncio.CancelledError, OSError):
            pass
        finally:
            writer.transport.abort()

    server = await asyncio.start_server(on_connect, "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
