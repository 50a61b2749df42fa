"""A small DevTools-protocol client over a hand-rolled WebSocket (standard library only)."""
import base64
import json
import os
import socket
import struct
import sys
import time
import urllib.parse
import urllib.request


class DevTools:
    def __init__(self, ws_url, timeout=30):
        parts = urllib.parse.urlparse(ws_url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET {parts.path} HTTP/1.1\r\nHost: {parts.hostname}:{parts.port}\r\n"
                           "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise ConnectionError("DevTools closed during the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n", 1)[0]:
            raise ConnectionError(head.decode(errors="replace"))
        self.next_id = 0

    def close(self):
        self.sock.close()

    def _send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        elif len(data) < 1 << 16:
            header += bytes([0x80 | 126]) + struct.pack(">H", len(data))
        else:
            header += bytes([0x80 | 127]) + struct.pack(">Q", len(data))
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("DevTools connection closed")
            out += chunk
        return out

    def _receive(self):
        message = b""
        while True:
            first, second = self._exact(2)
            length = second & 0x7F
            if length == 126:
                length = struct.unpack(">H", self._exact(2))[0]
            elif length == 127:
                length = struct.unpack(">Q", self._exact(8))[0]
            payload = self._exact(length)
            message += payload
            if first & 0x80:
                return message.decode()

    def send(self, method, **params):
        """Sends without waiting for the answer, for a command after which the program may be gone."""
        self.next_id += 1
        self._send(json.dumps({"id": self.next_id, "method": method, "params": params}))

    def call(self, method, **params):
        self.send(method, **params)
        while True:
            reply = json.loads(self._receive())
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]

    def ends_within(self, seconds):
        """True when the program closes this connection within `seconds` (unread messages dropped)."""
        deadline = time.monotonic() + seconds
        try:
            while (left := deadline - time.monotonic()) > 0:
                self.sock.settimeout(left)
                if not self.sock.recv(65536):
                    return True
        except (TimeoutError, ConnectionError):
            return isinstance(sys.exc_info()[1], ConnectionError)
        return False

    def evaluate(self, expression):
        """The value of `expression` (awaited when it is a promise)."""
        result = self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")


def page_target(ports, deadline):
    """The DevTools address of the pelorin://app page, once the program serves one on one of `ports`."""
    while time.monotonic() < deadline:
        for port in ports:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as answer:
                    for target in json.load(answer):
                        if target.get("type") == "page" and target.get("url", "").startswith("pelorin://app"):
                            return target["webSocketDebuggerUrl"]
            except OSError:
                pass
        time.sleep(0.1)
    raise TimeoutError("no pelorin://app page on the DevTools port")
