"""A TCP proxy on 127.0.0.1 in front of a test's sshd that misbehaves on
purpose: it closes the first --drop connections at once (as sshd does past
MaxStartups), and cuts the next --cut connections once --cut-after bytes
went from the client to the server. Writes its port to PORTFILE once it
listens, and one line per connection to its standard output."""
import argparse
import selectors
import socket
import threading

ap = argparse.ArgumentParser()
ap.add_argument("target", type=int)
ap.add_argument("portfile")
ap.add_argument("--drop", type=int, default=0)
ap.add_argument("--cut", type=int, default=0)
ap.add_argument("--cut-after", type=int, default=0)
args = ap.parse_args()


def relay(client, number, cut_after):
    server = socket.create_connection(("127.0.0.1", args.target))
    sel = selectors.DefaultSelector()
    sel.register(client, selectors.EVENT_READ, server)
    sel.register(server, selectors.EVENT_READ, client)
    upstream = 0
    try:
        while True:
            for key, _ in sel.select():
                data = key.fileobj.recv(65536)
                if not data:
                    return
                if key.fileobj is client:
                    upstream += len(data)
                    if cut_after and upstream > cut_after:
                        print(f"connection {number}: cut after {upstream} bytes", flush=True)
                        client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                        return
                key.data.sendall(data)
    except OSError:
        return
    finally:
        client.close()
        server.close()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
with open(args.portfile + ".new", "w") as f:
    f.write(str(listener.getsockname()[1]))
import os
os.rename(args.portfile + ".new", args.portfile)
number = 0
while True:
    conn, _ = listener.accept()
    number += 1
    if number <= args.drop:
        print(f"connection {number}: dropped", flush=True)
        conn.close()
        continue
    cut = args.cut_after if number <= args.drop + args.cut else 0
    print(f"connection {number}: relayed", flush=True)
    threading.Thread(target=relay, args=(conn, number, cut), daemon=True).start()
