"""A private SMTP server on loopback for the sending tests (aiosmtpd).

Every received message is parsed by Python's email package and written as
JSON into the output folder, so the test checks what a real reader sees.
"""
import argparse
import asyncio
import email
import email.header
import email.policy
import json
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def strict_text(part):
    """The plain part's bytes read by its own charset label, None when they
    do not decode (get_content would hide that behind replacement marks)."""
    if part is None:
        return None
    try:
        return part.get_payload(decode=True).decode(part.get_content_charset() or "us-ascii",
                                                    errors="strict").replace("\r\n", "\n")
    except (UnicodeDecodeError, LookupError):
        return None


class Keep:
    def __init__(self, out):
        self.out = out
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        msg = email.message_from_bytes(envelope.original_content or envelope.content,
                                       policy=email.policy.default)
        record = {
            "mail_from": envelope.mail_from,
            "rcpt": envelope.rcpt_tos,
            "from": str(msg["From"] or ""),
            "to": str(msg["To"] or ""),
            "cc": str(msg["Cc"] or ""),
            "subject": str(msg["Subject"] or ""),
            "raw_subject": msg.get("Subject", "") and str(
                email.message_from_bytes(envelope.original_content or envelope.content)["Subject"]),
            "date": str(msg["Date"] or ""),
            "message_id": str(msg["Message-ID"] or ""),
            "content_type": msg.get_content_type(),
            "body": msg.get_body(("plain",)).get_content().replace("\r\n", "\n") if msg.get_body(("plain",)) else "",
            "charset": msg.get_body(("plain",)).get_content_charset() if msg.get_body(("plain",)) else "",
            "body_strict": strict_text(msg.get_body(("plain",))),
            "attachments": [
                {"name": part.get_filename(), "size": len(part.get_payload(decode=True) or b"")}
                for part in msg.iter_attachments()
            ],
            "max_line": max(len(l) for l in (envelope.original_content or b"").split(b"\r\n")),
            "auth": session.authenticated,
        }
        self.count += 1
        path = os.path.join(self.out, "mail%d.json" % self.count)
        with open(path + ".tmp", "w") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 OK"


def check_login(server, session, envelope, mechanism, auth_data):
    ok = auth_data.login == b"anna@praxis.test" and auth_data.password == b"geheim"
    return AuthResult(success=ok)


def main():
    import logging
    logging.basicConfig(level=logging.ERROR)
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--mode", choices=["plain", "auth", "starttls", "tls"], required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--out", required=True)
    a = p.parse_args()

    ctx = None
    if a.mode in ("starttls", "tls"):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
    kw = {}
    if a.mode == "starttls":
        kw = dict(tls_context=ctx, require_starttls=True, auth_required=True, authenticator=check_login)
    elif a.mode == "tls":
        kw = dict(auth_required=True, auth_require_tls=False, authenticator=check_login)
    elif a.mode == "auth":
        kw = dict(auth_required=True, auth_require_tls=False, authenticator=check_login)
    handler = Keep(a.out)
    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(handler, hostname="praxis.test", **kw), "127.0.0.1", a.port,
        ssl=ctx if a.mode == "tls" else None))
    # port 0: the system picks a free one, told to the caller here.
    print("READY", server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
