#!/usr/bin/python3
"""Loopback HTTP CONNECT proxy for tests of proxy use.

Usage: connect_proxy.py

Listens on 127.0.0.1 with an ephemeral port and prints "PORT <n>" on one
line; then, for every tunnel it opens, prints "CONNECT <host:port>" (flushed)
and relays bytes both ways until either side closes. Serves until killed.
"""
import select
import socket
import socketserver


class Handler(socketserver.StreamRequestHandler):
    # Unbuffered: the head is read byte by byte, so nothing of the tunnel's
    # first bytes is left behind in a read buffer.
    rbufsize = 0

    def handle(self):
        request_line = self.rfile.readline().decode("latin-1").strip()
        while self.rfile.readline() not in (b"\r\n", b"\n", b""):
            pass
        parts = request_line.split()
        if len(parts) != 3 or parts[0] != "CONNECT":
            self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        host, _, port = parts[1].rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except OSError:
            self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        print("CONNECT %s" % parts[1], flush=True)
        self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
        self.wfile.flush()
        client = self.connection
        with upstream:
            sockets = [client, upstream]
            while True:
                readable, _, _ = select.select(sockets, [], [], 30)
                if not readable:
                    return
                for s in readable:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is client else client).sendall(data)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
