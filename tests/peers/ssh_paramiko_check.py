#!/usr/bin/python3
"""Protocol-level checks of the SSH command line with paramiko; prints OK or what went wrong.

usage: ssh_paramiko_check.py <case> <port> <ed25519 key file> <user> <password>
"""
import logging
import socket
import sys
import time

import paramiko
from paramiko.common import cMSG_CHANNEL_REQUEST
from paramiko.message import Message

VERSION = ("-- Quorvane version 2.4.8 running --\n\rOperating System: linux\n\r"
           "System architecture is: amd64\n\r")


# Refused connections are expected here; paramiko would print each one's traceback.
logging.getLogger("paramiko").setLevel(logging.CRITICAL + 1)


def connect(port, source="127.0.0.1"):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    t = paramiko.Transport(sock)
    t.start_client(timeout=10)
    return t


def guess(port, user, password, source, limit):
    """Wrong passwords from `source`, reconnecting whenever cut, until `limit` were tried or a
    connection is refused before its key exchange. Returns (passwords answered, refused)."""
    answered = 0
    while answered < limit:
        try:
            t = connect(port, source)
        except (paramiko.SSHException, EOFError, OSError):
            return answered, True
        while t.is_active() and answered < limit:
            try:
                t.auth_password(user, password + "-wrong")
                check(False, "wrong password accepted")
            except paramiko.AuthenticationException:
                answered += 1
            except (paramiko.SSHException, EOFError, OSError):
                break
        t.close()
    return answered, False


def password_login_works(port, user, password, source):
    try:
        t = connect(port, source)
        t.auth_password(user, password)
        chan = t.open_session()
        chan.exec_command("show help")
        return read_all(chan) == b"-- Quorvane Help --\n\rexit: Exits the CLI\n\r"
    except (paramiko.SSHException, EOFError, OSError):
        return False


def key_login(port, key_file):
    t = connect(port)
    t.auth_publickey("anyone", paramiko.Ed25519Key.from_private_key_file(key_file))
    return t


def env_with_reply(chan, name, value):
    """An "env" request that asks for a reply (paramiko's own asks for none)."""
    m = Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(chan.remote_chanid)
    m.add_string("env")
    m.add_boolean(True)
    m.add_string(name)
    m.add_string(value)
    chan._event_pending()
    chan.transport._send_user_message(m)
    chan._wait_for_event()


def read_all(chan):
    out = b""
    while True:
        data = chan.recv(65536)
        if not data:
            return out
        out += data


def read_until(chan, want, limit=10):
    out = b""
    end = time.time() + limit
    while want not in out and time.time() < end:
        if chan.recv_ready():
            out += chan.recv(65536)
        else:
            time.sleep(0.02)
    return out


def check(cond, what):
    if not cond:
        print(what)
        sys.exit(1)


def main():
    case, port, key_file, user, password = sys.argv[1], int(sys.argv[2]), *sys.argv[3:6]
    if case == "exec":
        t = key_login(port, key_file)
        chan = t.open_session()
        chan.exec_command("show version")
        out = read_all(chan)
        check(out == (VERSION + "\n\r").encode(), "exec output %r" % out)
        check(chan.recv_exit_status() == 0, "exit status %d" % chan.recv_exit_status())
    elif case == "exec-no-reply":
        t = key_login(port, key_file)
        chan = t.open_session()
        m = Message()
        m.add_byte(cMSG_CHANNEL_REQUEST)
        m.add_int(chan.remote_chanid)
        m.add_string("exec")
        m.add_boolean(False)
        m.add_string("show version")
        t._send_user_message(m)
        out = read_all(chan)
        check(out == (VERSION + "\n\r").encode(), "exec output %r" % out)
        check(chan.recv_exit_status() == 0, "exit status")
    elif case == "unserved":
        # paramiko closes a channel whose request failed: one channel per request.
        t = key_login(port, key_file)
        for request in (lambda c: c.invoke_subsystem("sftp"),
                        lambda c: env_with_reply(c, "LANG", "C"),
                        lambda c: c.request_x11()):
            chan = t.open_session()
            try:
                request(chan)
                check(False, "unserved request succeeded")
            except paramiko.SSHException:
                pass
        # One shell or exec per channel.
        for second in (lambda c: c.invoke_shell(), lambda c: c.exec_command("show version")):
            chan = t.open_session()
            chan.invoke_shell()
            try:
                second(chan)
                check(False, "second shell/exec accepted")
            except paramiko.SSHException:
                pass
        # The connection still serves a shell, byte for byte.
        chan = t.open_session()
        chan.get_pty()
        chan.invoke_shell()
        out = read_until(chan, b"Quorvane# ")
        check(out == b"\r\nWelcome to Quorvane 2.4.8 CLI\r\n\r\nQuorvane# ", "banner %r" % out)
        chan.send(b"show help\r")
        out = read_until(chan, b"CLI\r\nQuorvane# ")
        check(out == b"show help\r\n\r\n-- Quorvane Help --\r\n\rexit: Exits the CLI\r\nQuorvane# ",
              "shell output %r" % out)
        chan.send(b"exit\r")
        read_all(chan)
        check(chan.recv_exit_status() == 0, "shell exit status")
    elif case == "auth-failures":
        t = connect(port)
        attempts = 0
        while t.is_active() and attempts < 20:
            try:
                t.auth_password(user, password + "-wrong")
                check(False, "wrong password accepted")
            except paramiko.AuthenticationException:
                attempts += 1
            except paramiko.SSHException:
                attempts += 1
                break
            time.sleep(0.05)
        deadline = time.time() + 5
        while t.is_active() and time.time() < deadline:
            time.sleep(0.05)
        check(not t.is_active(), "still connected after %d failures" % attempts)
        check(attempts == 6, "disconnected after %d failures" % attempts)
        # A fresh connection with the right password works.
        t = connect(port)
        t.auth_password(user, password)
        chan = t.open_session()
        chan.exec_command("show help")
        check(read_all(chan) == b"-- Quorvane Help --\n\rexit: Exits the CLI\n\r", "help")
    elif case == "guessing":
        # 30 wrong passwords from one address: refused long before the 30th, and from then on
        # the right password from that address is refused too; another address logs in.
        answered, refused = guess(port, user, password, "127.0.0.1", 30)
        check(refused, "never refused; %d passwords answered" % answered)
        check(answered < 12, "%d passwords answered before the refusal" % answered)
        check(not password_login_works(port, user, password, "127.0.0.1"),
              "the penalised address logged in")
        check(password_login_works(port, user, password, "127.0.0.2"),
              "another address could not log in")
    elif case == "penalty-ends":
        # With a penalty of a few seconds: refused, then the right password works again.
        answered, refused = guess(port, user, password, "127.0.0.1", 30)
        check(refused, "never refused; %d passwords answered" % answered)
        start = time.time()
        while not password_login_works(port, user, password, "127.0.0.1"):
            check(time.time() - start < 20, "still refused after 20 s")
            time.sleep(0.5)
    elif case == "login-timeout":
        t = connect(port)
        deadline = time.time() + 10
        while t.is_active() and time.time() < deadline:
            time.sleep(0.05)
        check(not t.is_active(), "unauthenticated connection still open")
    else:
        check(False, "unknown case " + case)
    print("OK")


main()
