#!/usr/bin/python3
"""Loopback HTTPS server for the HTTP client tests.

Usage: https_server.py CERT KEY [FILES]

Listens on 127.0.0.1 with an ephemeral port, prints "PORT <n>" on one line,
then serves until killed. Query values are percent-decoded as Latin-1, so
"%FF" stands for the byte 0xFF. Routes (query strings are ignored unless
named):

  /body             200, ETag and Last-Modified, body "hello archive"
  /sized?n=N        200 with N bytes of "x", written in 1 KiB pieces
  /files/NAME       200 with the bytes of the file NAME in the FILES
                    directory; options: etag=V (repeatable, one header
                    each), content_etag=1 (an ETag derived from the bytes, so
                    it changes with the file), last_modified=V, length=N
                    (declared instead of the true length) or length=none
                    (no Content-Length; the body ends when the connection
                    closes)
  /git/PATH         the file PATH below FILES/git (a repository served the
                    way git's dumb HTTP protocol reads it), only to a request
                    whose Basic credentials are the text of FILES/git-auth
                    ("user:password"); otherwise 401 with a Basic challenge
  /git-err/PATH     a smart HTTP remote that refuses every request: an
                    upload-pack advertisement whose first packet after the
                    service line is "ERR " and the bytes of FILES/git-err
  /chain/K          302 to /chain/K-1 (query kept); /chain/0 redirects to
                    the query's "end" (default /body)
  /dir/relative     301 with Location "../body"
  /to?loc=URL&code=C  redirect with status C (default 302) to URL verbatim
  /status/C         status C; options: reason=TEXT (the status line's
                    reason), body=TEXT (default "  error body \\n"),
                    repeat=N (the body N times), stall=1 (declare 100 bytes
                    more than are sent, then fall silent)
  /stall            200, Content-Length 100, 10 bytes, then silence
  /__log            the request log: blocks "METHOD PATH\\n(Name: value\\n)*\\n"
"""
import base64
import hashlib
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

LOG = []
LOG_LOCK = threading.Lock()
FILES = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Small head and body writes would otherwise wait on delayed ACKs.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def do_HEAD(self):
        self.route(head=True)

    def do_GET(self):
        self.route(head=False)

    def send(self, code, body=b"", headers=(), reason=None, length=None):
        self.send_response(code, reason)
        for name, value in headers:
            self.send_header(name, value)
        if length is not None:
            # The body ends when the connection closes, whatever was declared.
            self.send_header("Connection", "close")
            self.close_connection = True
        if length != "none":
            self.send_header("Content-Length", str(len(body)) if length is None else length)
        self.end_headers()
        if not self.head:
            self.wfile.write(body)

    def route(self, head):
        self.head = head
        url = urllib.parse.urlsplit(self.path)
        pairs = urllib.parse.parse_qsl(url.query, keep_blank_values=True, encoding="latin-1")
        query = dict(pairs)
        path = url.path
        if path == "/__log":
            with LOG_LOCK:
                text = "".join(LOG)
            self.send(200, text.encode())
            return
        entry = "%s %s\n" % (self.command, self.path)
        for name, value in self.headers.items():
            entry += "%s: %s\n" % (name, value)
        with LOG_LOCK:
            LOG.append(entry + "\n")

        if path == "/body":
            self.send(200, b"hello archive", [("ETag", '"v1"'),
                                              ("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT")])
        elif path == "/sized":
            n = int(query.get("n", "0"))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            if not head:
                while n > 0:
                    piece = min(n, 1024)
                    self.wfile.write(b"x" * piece)
                    n -= piece
        elif path.startswith("/files/") and FILES is not None:
            name = path[len("/files/"):]
            try:
                with open(os.path.join(FILES, os.path.basename(name)), "rb") as f:
                    body = f.read()
            except OSError:
                self.send(404, b"")
                return
            headers = [("ETag", v) for k, v in pairs if k == "etag"]
            if "content_etag" in query:
                headers.append(("ETag", '"%s"' % hashlib.sha256(body).hexdigest()[:16]))
            if "last_modified" in query:
                headers.append(("Last-Modified", query["last_modified"]))
            self.send(200, body, headers, length=query.get("length"))
        elif path.startswith("/git/") and FILES is not None:
            with open(os.path.join(FILES, "git-auth"), "rb") as f:
                expected = "Basic " + base64.b64encode(f.read()).decode()
            if self.headers.get("Authorization") != expected:
                self.send(401, b"", [("WWW-Authenticate", 'Basic realm="git"')])
                return
            name = os.path.normpath(urllib.parse.unquote(path[len("/git/"):]))
            if name.startswith("..") or os.path.isabs(name):
                self.send(404, b"")
                return
            try:
                with open(os.path.join(FILES, "git", name), "rb") as f:
                    body = f.read()
            except OSError:
                self.send(404, b"")
                return
            self.send(200, body)
        elif path.startswith("/git-err/") and FILES is not None:
            with open(os.path.join(FILES, "git-err"), "rb") as f:
                message = f.read()

            def packet(data):
                return b"%04x" % (len(data) + 4) + data

            body = packet(b"# service=git-upload-pack\n") + b"0000" + packet(b"ERR " + message)
            self.send(200, body, [("Content-Type", "application/x-git-upload-pack-advertisement"),
                                  ("Cache-Control", "no-cache")])
        elif path.startswith("/chain/"):
            k = int(path[len("/chain/"):])
            rest = "?" + url.query if url.query else ""
            self.send(302, b"moving on",
                      [("Location", "/chain/%d%s" % (k - 1, rest) if k > 0 else query.get("end", "/body"))])
        elif path == "/dir/relative":
            self.send(301, b"", [("Location", "../body")])
        elif path == "/to":
            self.send(int(query.get("code", "302")), b"", [("Location", query["loc"])])
        elif path.startswith("/status/"):
            code = int(path[len("/status/"):])
            body = query.get("body", "  error body \n").encode("latin-1") * int(query.get("repeat", "1"))
            if query.get("stall"):
                self.send_response(code, query.get("reason"))
                self.send_header("Content-Length", str(len(body) + 100))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
                time.sleep(30)
                return
            self.send(code, body, reason=query.get("reason"))
        elif path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            time.sleep(30)
        else:
            self.send(404, b"")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that hang up mid-body (deadlines, cancellation, size
        # limits) are part of the tests, not server faults.
        pass


def main():
    global FILES
    cert, key = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3:
        FILES = sys.argv[3]
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
