"""Starting and stopping the servers the cloud tests talk to: free ports, waiting until a server
listens, stopping it. Every server listens on 127.0.0.1 only.

A pull holds the interpreter lock until it returns, so a server the tests pull from runs in its own
process, never in a thread of the test process."""
import contextlib
import socket
import subprocess
import sys
import textwrap
import time


def free_port():
    """A port on 127.0.0.1 that nothing listened on a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, timeout=60.0):
    """Returns once something accepts connections on `port`; raises if `process` exits first or
    `timeout` seconds pass."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("server exited with status %s" % process.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError("server did not listen on port %d" % port)


def stop(process):
    """Terminates `process`, killing it if it has not ended within 10 seconds."""
    process.terminate()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


_SHORT_BODY_SERVER = textwrap.dedent(
    """
    import socket, sys
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        request = b""
        while b"\\r\\n\\r\\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                break
            request += chunk
        # Announces 100 bytes, sends 10 and hangs up.
        conn.sendall(b"HTTP/1.1 200 OK\\r\\nContent-Length: 100\\r\\n\\r\\n0123456789")
        conn.close()
    """
)


@contextlib.contextmanager
def short_body_server():
    """A server that answers every request with 200, announces a body of 100 bytes, sends 10 and
    hangs up; yields its port."""
    server = subprocess.Popen([sys.executable, "-c", _SHORT_BODY_SERVER], stdout=subprocess.PIPE,
                              text=True)
    try:
        yield int(server.stdout.readline())
    finally:
        stop(server)
