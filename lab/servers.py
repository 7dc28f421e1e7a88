"""Real Linux TCP servers for the server test: an HTTP server that serves a
large file, and a TLS server whose first flight carries a certificate of a
few kilobytes; each from a temporary folder, stopped with the path."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

# A TLS server that does the handshake on each connection, in a thread of
# its own, then answers what it reads with 300 bytes; it notes each server
# name a client asks for.
_TLS = r"""
import socket, ssl, sys, threading
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
def named(connection, name, context):
    with open(sys.argv[4], "a") as names:
        names.write(f"{name}\n")
context.sni_callback = named
listener = socket.socket(socket.AF_INET6)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("::", int(sys.argv[3])))
listener.listen(64)
print("ready", flush=True)
def serve(connection):
    connection.settimeout(30)
    try:
        with context.wrap_socket(connection, server_side=True) as tls:
            tls.recv(1024)
            tls.sendall(b"x" * 300)
    except (OSError, ssl.SSLError):
        pass
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
"""

# A server that answers whatever it is sent with `size` bytes, then closes.
_SHORT = r"""
import socket, sys
listener = socket.socket(socket.AF_INET6)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("::", int(sys.argv[1])))
listener.listen(64)
print("ready", flush=True)
while True:
    connection, _ = listener.accept()
    connection.recv(1024)
    connection.sendall(b"x" * int(sys.argv[2]))
    connection.close()
"""


def _folder(path):
    folder = tempfile.mkdtemp(prefix="pmtu6-server-")
    path.at_close(lambda: shutil.rmtree(folder, ignore_errors=True))
    return folder


def _started(path, ns, *command):
    """A daemon in `ns` that says it is ready on its first line."""
    process = subprocess.Popen(["ip", "netns", "exec", ns, *command], start_new_session=True,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    path.at_close(lambda: (_stop(process), process.stdout.close()))
    if process.stdout.readline().strip() != "ready":
        raise RuntimeError(f"{command[0]} did not start")
    return process


def _stop(process):
    try:
        os.killpg(process.pid, 9)
    except ProcessLookupError:
        pass
    process.wait()


def _listening(path, ns, port):
    deadline = time.monotonic() + 10
    while f":{port}" not in path.exec(ns, "ss", "-Htln", f"sport = :{port}").stdout:
        if time.monotonic() > deadline:
            raise RuntimeError(f"nothing listens on {port} in {ns}")
        time.sleep(0.02)


def http(path, ns=None, port=80, size=200000):
    """python's http.server on `port`, serving / as a listing and /big, a
    file of `size` bytes."""
    ns = ns or path.host
    folder = _folder(path)
    with open(os.path.join(folder, "big"), "wb") as f:
        f.write(os.urandom(size))
    path.daemon(ns, sys.executable, "-m", "http.server", "--bind", "::", "--directory", folder,
                str(port))
    _listening(path, ns, port)


def tls(path, ns=None, port=443):
    """A TLS server with a self-signed RSA-3072 certificate for
    server.example; the file that lists the server names clients asked for."""
    ns = ns or path.host
    folder = _folder(path)
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    names = os.path.join(folder, "names")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:3072", "-nodes", "-days", "2",
                    "-subj", "/CN=server.example", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    _started(path, ns, sys.executable, "-c", _TLS, cert, key, str(port), names)
    return names


def short(path, ns=None, port=8080, size=300):
    """A server that answers with `size` bytes and closes."""
    _started(path, ns or path.host, sys.executable, "-c", _SHORT, str(port), str(size))
