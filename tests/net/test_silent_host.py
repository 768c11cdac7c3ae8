"""A program that only writes (panel_clock, a line a second) to a raw server whose host then goes
silent: the server's packets are dropped, so nothing the program sends is acknowledged and
nothing comes back. The program must report the loss and end, natively and, for the Windows
build, under Wine. Runs in a network namespace of its own (root, unshare, nftables), loopback
only.

Usage: test_silent_host.py NATIVE_PANEL_CLOCK [WINE_RUN WINDOWS_PANEL_CLOCK]"""

import os
import socket
import subprocess
import sys
import threading
import time

TABLE = "ostrel_i26_silent"


def in_namespace():
    return os.environ.get("OSTREL_I26_NETNS") == "1"


def run_case(command, port_holder):
    """Starts command with the server's URL, drops the server's packets once the program has sent
    its greeting and a clock line, and returns (seconds from the drop to the program's end, its
    standard error)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    port_holder.append(port)
    program = subprocess.Popen(command + ["socket://127.0.0.1:%d" % port, "115200"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    errors = []
    reader = threading.Thread(target=lambda: errors.append(program.stderr.read()), daemon=True)
    reader.start()
    try:
        listener.settimeout(90)
        client, _ = listener.accept()
        got = b""
        client.settimeout(90)
        while got.count(b"\r") < 2:
            chunk = client.recv(4096)
            assert chunk, "the program closed the connection: %r" % got
            got += chunk
        subprocess.run(["nft", "add", "table", "inet", TABLE], check=True)
        subprocess.run(["nft", "add", "chain", "inet", TABLE, "out",
                        "{ type filter hook output priority 0; }"], check=True)
        subprocess.run(["nft", "add", "rule", "inet", TABLE, "out", "tcp", "sport", str(port),
                        "drop"], check=True)
        dropped = time.monotonic()
        try:
            program.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        took = time.monotonic() - dropped
        if program.poll() is None:
            program.kill()
            program.wait()
        reader.join(10)
        return took, program.returncode, errors[0].decode(errors="replace") if errors else ""
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        subprocess.run(["nft", "delete", "table", "inet", TABLE], stderr=subprocess.DEVNULL)
        listener.close()


def main():
    if not in_namespace():
        if os.geteuid() != 0:
            print("SKIP: a network namespace needs root")
            return 0
        if subprocess.run(["unshare", "-n", "nft", "list", "ruleset"],
                          capture_output=True).returncode != 0:
            print("SKIP: no network namespace with nftables here")
            return 0
        env = dict(os.environ, OSTREL_I26_NETNS="1")
        return subprocess.run(["unshare", "-n", sys.executable] + sys.argv, env=env).returncode
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    cases = [("native", [sys.argv[1]])]
    if len(sys.argv) == 4 and sys.argv[3]:
        cases.append(("windows", [sys.argv[2], "/dev/null", sys.argv[3]]))
    failed = 0
    for name, command in cases:
        took, status, errors = run_case(command, [])
        # The loss is told after about 10 s of silence, and the program ends.
        good = status == 1 and 8 <= took <= 30 and "Error: serial port lost: " in errors
        print("%s: %s, status %s, %.1f s after the host went silent; its errors: %s" %
              (name, "ok" if good else "FAILED", status, took, errors.strip()))
        failed += not good
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
