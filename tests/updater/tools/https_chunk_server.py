#!/usr/bin/env python3
"""HTTPS server for the stage tests: serves chunk objects from one folder.

Usage: https_chunk_server.py ROOT CERT KEY PORT_FILE LOG_FILE
Writes the port it listens on to PORT_FILE and every requested path to
LOG_FILE. Objects are served below /chunks/ (and /slow/, after 40 seconds);
paths below /redirect/ answer 301; everything else answers 404.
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
        name = self.path.rsplit("/", 1)[-1]
        if self.path.startswith("/slow/"):
            time.sleep(40)
        elif not self.path.startswith("/chunks/"):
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
