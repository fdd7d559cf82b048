#!/usr/bin/python3
"""A scripted SMTP peer for replies a real server does not give.

usage: smtp_peer.py PORTFILE TRANSCRIPT [--host ADDR] [RULE ...]

Serves one connection, then exits. Writes its port to PORTFILE once it
listens, and appends every byte the client sends to TRANSCRIPT.
A RULE is VERB=REPLY or VERBn=REPLY (for the n-th use of the verb); VERB is
GREETING, END (the reply after the data) or a command word (EHLO, HELO,
STARTTLS, MAIL, RCPT, DATA, QUIT). REPLY holds reply lines separated by "|";
SILENT never answers, the peer waits for the client to hang up.
"""
import os
import socket
import sys

DEFAULTS = {
    "GREETING": "220 peer ready",
    "EHLO": "250 peer",
    "HELO": "250 peer",
    "MAIL": "250 ok",
    "RCPT": "250 ok",
    "DATA": "354 go on",
    "END": "250 queued",
    "QUIT": "221 bye",
}


def main():
    args = sys.argv[1:]
    port_file, transcript_path = args[0], args[1]
    host = "127.0.0.1"
    rules = {}
    rest = args[2:]
    while rest:
        if rest[0] == "--host":
            host = rest[1]
            rest = rest[2:]
            continue
        verb, _, reply = rest[0].partition("=")
        rules[verb] = reply
        rest = rest[1:]

    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    srv = socket.socket(family, socket.SOCK_STREAM)
    srv.bind((host, 0))
    srv.listen(1)
    srv.settimeout(60)  # nobody came: give up
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % srv.getsockname()[1])
    os.rename(port_file + ".tmp", port_file)

    conn, _ = srv.accept()
    conn.settimeout(60)
    transcript = open(transcript_path, "ab")
    counts = {}
    buf = b""

    def record(data):
        transcript.write(data)
        transcript.flush()

    def read_until(marker):
        nonlocal buf
        while marker not in buf:
            chunk = conn.recv(65536)
            if not chunk:
                return None
            buf += chunk
        end = buf.index(marker) + len(marker)
        data, buf = buf[:end], buf[end:]
        return data

    def answer(verb):
        counts[verb] = counts.get(verb, 0) + 1
        reply = rules.get("%s%d" % (verb, counts[verb]), rules.get(verb, DEFAULTS.get(verb, "500 unknown command")))
        if reply == "SILENT":
            while conn.recv(65536):
                pass
            sys.exit(0)
        conn.sendall(("\r\n".join(reply.split("|")) + "\r\n").encode())
        return reply

    try:
        answer("GREETING")
        while True:
            line = read_until(b"\n")
            if line is None:
                break
            record(line)
            verb = line.split(b" ")[0].split(b":")[0].strip().upper().decode("ascii", "replace")
            reply = answer(verb)
            if verb == "DATA" and reply.startswith("354"):
                while True:  # the data, up to the line holding a single dot
                    data = read_until(b"\n")
                    if data is None:
                        return
                    record(data)
                    if data == b".\r\n":
                        break
                answer("END")
            if verb == "QUIT":
                break
    except (socket.timeout, ConnectionError):
        pass
    conn.close()


if __name__ == "__main__":
    main()
