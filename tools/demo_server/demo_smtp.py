"""The demo practice's SMTP peer on loopback (aiosmtpd).

STARTTLS is required, then a login with the demo mailbox's user; every
accepted message is delivered into that mailbox's INBOX on the demo's
Dovecot (IMAP APPEND), so a mail sent from the practice account arrives
where the E-Mail tab reads. Nothing is relayed anywhere else.
"""
import argparse
import asyncio
import imaplib
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


class Deliver:
    def __init__(self, imap_port, user, password):
        self.imap_port = imap_port
        self.user = user
        self.password = password

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content or envelope.content
        try:
            await asyncio.get_running_loop().run_in_executor(None, self.append, data)
        except Exception as e:  # the client hears it as a refusal, not as sent
            return "451 Zustellung ins Demo-Postfach fehlgeschlagen: %s" % e
        return "250 OK"

    def append(self, data):
        imap = imaplib.IMAP4("127.0.0.1", self.imap_port, timeout=30)
        try:
            imap.login(self.user, self.password)
            status, detail = imap.append("INBOX", None, None, data)
            if status != "OK":
                raise RuntimeError(detail)
        finally:
            try:
                imap.logout()
            except Exception:
                pass


def main():
    import logging
    logging.basicConfig(level=logging.ERROR)
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--imap-port", type=int, required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    a = p.parse_args()

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)

    def check_login(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login == a.user.encode() and auth_data.password == a.password.encode()
        return AuthResult(success=ok)

    handler = Deliver(a.imap_port, a.user, a.password)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    try:
        server = loop.run_until_complete(loop.create_server(
            lambda: SMTP(handler, hostname="demo-praxis.example", tls_context=ctx, require_starttls=True,
                         auth_required=True, authenticator=check_login),
            "127.0.0.1", a.port))
    except OSError:
        if a.port == 0:
            raise
        # The port of the last run is taken: a free one.
        server = loop.run_until_complete(loop.create_server(
            lambda: SMTP(handler, hostname="demo-praxis.example", tls_context=ctx, require_starttls=True,
                         auth_required=True, authenticator=check_login),
            "127.0.0.1", 0))
    print("READY", server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
