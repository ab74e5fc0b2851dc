#!/usr/bin/env python3
"""HTTPS server for the stage tests: serves chunk objects from one folder.

Usage: https_chunk_server.py ROOT CERT KEY PORT_FILE LOG_FILE
Writes the port it listens on to PORT_FILE and every requested path to
LOG_FILE. Objects are served below /chunks/ (and /slow/, after 40 seconds,
and /hold/, once a file named "release" appears beside ROOT); paths below
/redirect/ answer 301; below /endless/ a body of unknown length (no
Content-Length, ended by closing) runs to 64 MiB, and the bytes that could
be sent are appended to LOG_FILE.sent; everything else answers 404.
"""
import http.server
import os
import ssl
import sys
import threading
import time

root, cert, key, port_file, log_file = sys.argv[1:6]
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(log_file, "a") as log:
            log.write(self.path + "\n")
        if self.path.startswith("/redirect/"):
            self.send_response(301)
            self.send_header("Location", "/" + self.path[len("/redirect/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/endless/"):
            self.send_response(200)
            self.end_headers()
            block = b"\0" * 65536
            sent = 0
            try:
                while sent < 64 * 1024 * 1024:
                    self.wfile.write(block)
                    sent += len(block)
            except OSError:
                pass
            with log_lock, open(log_file + ".sent", "a") as log:
                log.write(str(sent) + "\n")
            self.close_connection = True
            return
        name = self.path.rsplit("/", 1)[-1]
        if self.path.startswith("/slow/"):
            time.sleep(40)
        elif self.path.startswith("/hold/"):
            gate = os.path.join(os.path.dirname(os.path.abspath(root)), "release")
            for _ in range(6000):
                if os.path.exists(gate):
                    break
                time.sleep(0.01)
        elif not self.path.startswith("/chunks/") and not self.path.startswith("/hold/"):
            name = ""
        path = os.path.join(root, name)
        if not name or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
