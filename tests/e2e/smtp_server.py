#!/usr/bin/python3
"""A real SMTP server for the mail tests: aiosmtpd on 127.0.0.1.

Listens on a free port, writes the port number to --port-file once it
accepts connections, and offers STARTTLS when --cert and --key are given.
Every accepted mail leaves two files in --out:
  mail.N.content   the message bytes as received (transparency undone)
  mail.N.envelope  lines "helo NAME", "tls yes|no", "from ADDR",
                   "option OPT" and "rcpt ADDR", written last
Recipients named by --refuse are refused with 550. With --auth USER:PASSWORD
the server offers AUTH only after STARTTLS and takes no mail before a login
with exactly those (--auth-only LOGIN offers that mechanism alone); the
envelope then also holds "auth MECHANISM USER". Runs until SIGTERM.
"""
import argparse
import asyncio
import os
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult


class Recorder:
    def __init__(self, out, refuse):
        self.out = out
        self.refuse = set(refuse)
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return "550 5.1.1 <%s>: recipient unknown" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.out, "mail.%d" % self.count)
        with open(base + ".content", "wb") as f:
            f.write(envelope.original_content)
        lines = ["helo %s" % session.host_name,
                 "tls %s" % ("yes" if session.ssl is not None else "no"),
                 "from %s" % envelope.mail_from]
        lines += ["option %s" % o for o in envelope.mail_options]
        lines += ["rcpt %s" % r for r in envelope.rcpt_tos]
        if session.authenticated:
            lines.append("auth %s %s" % session.auth_data)
        with open(base + ".tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".tmp", base + ".envelope")
        return "250 OK queued as %d" % self.count


async def serve(args):
    loop = asyncio.get_running_loop()
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    handler = Recorder(args.out, args.refuse)
    auth = {}
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, data):
            ok = data.login == user.encode() and data.password == password.encode()
            # Not handled: aiosmtpd then answers a failure with 535 itself.
            return AuthResult(success=ok, handled=False, auth_data=(mechanism, user))

        auth = dict(authenticator=authenticator, auth_required=True, auth_require_tls=True)
        if args.auth_only:
            auth["auth_exclude_mechanism"] = [m for m in ("PLAIN", "LOGIN") if m != args.auth_only]

    def factory():
        return SMTP(handler, tls_context=context, enable_SMTPUTF8=args.smtputf8,
                    hostname="quelmere-test", loop=loop, **auth)

    server = await loop.create_server(factory, host="127.0.0.1", port=0)
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write("%d\n" % port)
    os.rename(args.port_file + ".tmp", args.port_file)

    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    server.close()
    await server.wait_closed()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port-file", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--smtputf8", action="store_true")
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--auth")
    p.add_argument("--auth-only")
    asyncio.run(serve(p.parse_args()))


if __name__ == "__main__":
    main()
