#!/usr/bin/python3
"""Test FTP server: serves one folder to one user on 127.0.0.1:<port>
(or the address given, for a machine of a multi-machine test).

Usage: ftp_server.py <port> <root> <user> <password> [address]
"""
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    port, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    address = sys.argv[5] if len(sys.argv) > 5 else "127.0.0.1"
    logging.basicConfig(level=logging.INFO, stream=sys.stderr)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.masquerade_address = None
    server = FTPServer((address, port), handler)
    server.serve_forever()


if __name__ == "__main__":
    main()
