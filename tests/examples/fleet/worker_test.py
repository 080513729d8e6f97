#!/usr/bin/env python3
"""Tests the example worker without a server: what it makes of messages, and what it remembers."""

import contextlib
import io
import os
import pathlib
import resource
import socket
import subprocess
import sys
import tempfile
import unittest
import wave

FLEET = pathlib.Path(__file__).resolve().parents[3] / "examples" / "fleet"
sys.path.insert(0, str(FLEET))
import worker  # noqa: E402

CALL = "3b9f6a52-7c1e-4d80-9f2b-e4a1c05d8e37"
OTHER = "3b9f6a52-7c1e-4d80-9f2b-e4a1c05d8e38"


class Connection:
    """Notes what the worker asks for."""

    def __init__(self, *messages):
        self.messages = messages
        self.subjects = {}

    def __iter__(self):
        return iter(self.messages)

    def subscribe(self, subject, group=""):
        self.subjects[len(self.subjects) + 1] = subject
        return len(self.subjects)

    def unsubscribe(self, subscription):
        self.subjects[subscription] = None


def chunk(sequence, position, audio=b"", side="originator", tap="a-1", call=CALL, **further):
    headers = {"Quorvane-Stream": f"{tap}-{side}", "Quorvane-Sequence": str(sequence),
               "Quorvane-Position": str(position), "Quorvane-Sample-Rate": "8000", **{
                   "Quorvane-" + name.replace("_", "-"): str(value)
                   for name, value in further.items()}}
    return f"quorvane.audio.{call}.{side}", headers, audio


def start(call=CALL):
    return f"quorvane.events.{call}.start", {}, b"{}"


class WorkerTest(unittest.TestCase):
    def setUp(self):
        home = tempfile.TemporaryDirectory()
        self.addCleanup(home.cleanup)
        self.home = pathlib.Path(home.name)
        self.folder = self.home / "wav"
        self.folder.mkdir()
        self.connection = Connection()
        self.worker = worker.Worker(self.connection, self.folder)
        self.addCleanup(self.worker.close)

    def take(self, *messages):
        self.connection.messages = messages
        printed, errors = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(errors):
            worker.follow(self.connection, self.worker, 0)
        return printed.getvalue() + errors.getvalue()

    def later(self, seconds):
        self.worker.forget(worker.time.monotonic() + seconds)

    def files(self):
        self.worker.close()
        contents = {}
        for path in self.home.rglob("*.*"):
            with wave.open(str(path)) as file:
                contents[path.name] = file.readframes(1 << 20)
        return contents

    def test_a_side_that_begins_after_the_other_has_ended_is_still_followed(self):
        self.take(start(), chunk(1, 0, b"ab"), chunk(2, 1, End="terminated"))
        self.assertEqual(self.connection.subjects, {1: f"quorvane.audio.{CALL}.*"})
        self.take(chunk(1, 0, b"cd", side="terminator"), chunk(2, 1, side="terminator", End="x"))
        self.assertEqual(self.files(), {f"{CALL}-originator.wav": b"ab",
                                        f"{CALL}-terminator.wav": b"cd"})

    def test_chunks_that_come_again_after_the_end_make_no_second_file(self):
        chunks = chunk(1, 0, b"ab"), chunk(2, 1, b"cd"), chunk(3, 2, End="terminated")
        self.assertEqual(self.take(*chunks, *chunks).count('"chunks": 3'), 1)
        self.later(59)
        self.take(*chunks)
        self.assertEqual(self.files(), {f"{CALL}-originator.wav": b"abcd"})

    def test_a_call_that_is_over_is_forgotten(self):
        self.take(start(), chunk(1, 0, b"ab"), chunk(2, 1, End="terminated"))
        self.later(61)
        self.assertEqual((self.worker.streams, self.worker.calls), ({}, {}))
        self.assertEqual(self.connection.subjects, {1: None})

    def test_a_call_that_never_ends_is_forgotten_after_half_a_day(self):
        self.take(start(), start(OTHER), chunk(1, 0, b"ab"))
        self.later(11 * 3600)
        self.assertEqual(len(self.worker.calls), 2)
        self.later(13 * 3600)
        self.assertEqual((self.worker.streams, self.worker.calls), ({}, {}))
        self.assertEqual(set(self.connection.subjects.values()), {None})

    def test_a_call_that_another_worker_got_when_it_was_tapped_again_is_left_to_it(self):
        self.take(start(), chunk(1, 0, b"ab"), chunk(2, 1, End="terminated"),
                  chunk(1, 0, b"cd", tap="a-2"))
        self.assertEqual(self.files(), {f"{CALL}-originator.wav": b"ab"})
        self.take(start(), chunk(1, 0, b"ef", tap="a-3"))
        self.assertEqual(self.files(), {f"{CALL}-originator.wav": b"ab",
                                        f"{CALL}-2-originator.wav": b"ef"})

    def test_lost_chunks_become_silence(self):
        self.take(chunk(1, 0, b"ab"), chunk(3, 3, b"cd", Gap=1))
        self.assertEqual(self.files(), {f"{CALL}-originator.wav": b"ab\0\0\0\0cd"})

    def test_silence_is_bounded(self):
        self.take(chunk(1, 0, b"ab"), chunk(2, 10 ** 18, b"cd"))
        self.assertEqual(self.files(), {f"{CALL}-originator.wav": b"ab",
                                        f"{CALL}-originator-part2.wav": b"cd"})

    def test_nonsense_is_ignored(self):
        nonsense = [chunk(1, 0, b"ab", call="../../x"), chunk(1, 0, b"ab", call="/x"),
                    chunk(1, 0, b"ab", side="x"), chunk(1, 0, b"abc"), chunk("x", 0, b"ab"),
                    chunk("-1", 0, b"ab"), chunk("9" * 30, 0, b"ab"), chunk(1, -1, b"ab"),
                    chunk(1, 0, b"ab", Gap=7), chunk(1, 0, b"ab", Sample_Rate=0),
                    chunk(1, 0, b"ab", Sample_Rate=10 ** 9), chunk(1, "²", b"ab"),
                    (f"quorvane.audio.{CALL}.originator", {}, b""), start("*"), start("node")]
        nonsense.append(chunk("\x1b[2J", 0, b"ab"))
        nonsense.append(("quorvane.audio.\x1b[2J.originator", {}, b""))
        printed = self.take(*nonsense)
        self.assertEqual(printed.count("ignored"), len(nonsense))
        self.assertRegex(printed, r"^[\n -~]*$")
        self.assertEqual(self.connection.subjects, {})
        self.take(chunk(1, 0, b"ab"))
        self.assertEqual(self.take(chunk(2, 1, b"cd", call=OTHER)).count("ignored"), 1)
        self.assertEqual(self.files(), {f"{CALL}-originator.wav": b"ab"})

    def test_a_server_that_is_not_there_is_an_error_of_one_line(self):
        done = subprocess.run([sys.executable, str(FLEET / "worker.py"), "--nats", "127.0.0.1:1",
                               "--output", str(self.folder)], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertRegex(done.stderr, r"^worker.py: .*refused\n$")

    def test_a_full_disk_is_reported_and_the_other_files_are_complete(self):
        def message(subject, headers, audio):
            head = "NATS/1.0\r\n" + "".join(f"{name}: {value}\r\n"
                                            for name, value in headers.items()) + "\r\n"
            return b"HMSG %s 1 %d %d\r\n%s%s\r\n" % (
                subject.encode(), len(head), len(head) + len(audio), head.encode(), audio)

        with socket.create_server(("127.0.0.1", 0)) as listener:
            process = subprocess.Popen(
                [sys.executable, str(FLEET / "worker.py"), "--nats",
                 "127.0.0.1:%d" % listener.getsockname()[1], "--output", str(self.folder)],
                stderr=subprocess.PIPE, text=True,
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (50_000, 50_000)))
            self.addCleanup(process.kill)
            server, _ = listener.accept()
            with server:
                server.sendall(message(*chunk(1, 0, b"ab")) +
                               message(*chunk(1, 0, b"cd", side="terminator")) +
                               b"".join(message(*chunk(2 + n, 1 + 800 * n, b"ab" * 800))
                                        for n in range(50)))
                errors = process.communicate(timeout=60)[1]
        self.assertEqual(process.returncode, 1, errors)
        self.assertRegex(errors, r"^ready\n(worker.py: .*File too large\n)+$")
        with wave.open(str(self.folder / f"{CALL}-terminator.wav")) as file:
            self.assertEqual(file.readframes(9), b"cd")

    def test_server_that_does_not_speak_nats_is_an_error_of_one_line(self):
        for line in b"MSG\r\n", b"MSG a b\r\n", b"HMSG 1\r\n", b"-ERR 'x'\r\n", b"\xff\r\n":
            with socket.create_server(("127.0.0.1", 0)) as listener:
                process = subprocess.Popen(
                    [sys.executable, str(FLEET / "worker.py"), "--nats",
                     "127.0.0.1:%d" % listener.getsockname()[1]], stderr=subprocess.PIPE, text=True)
                self.addCleanup(process.kill)
                server, _ = listener.accept()
                with server:
                    server.sendall(line)
                    errors = process.communicate(timeout=60)[1]
                self.assertEqual(process.returncode, 1, errors)
                self.assertRegex(errors, r"^ready\nworker.py: .*\n$")

    def test_password_is_not_sent_without_tls_if_the_url_says_tls(self):
        for greeting in b"INFO {}\r\n", b"INFO {}\r\nPING\r\n", b"INFO {}\r\n" + b"x" * 9000:
            with socket.create_server(("127.0.0.1", 0)) as listener:
                url = "tls://joe:s3cret@127.0.0.1:%d" % listener.getsockname()[1]
                process = subprocess.Popen([sys.executable, str(FLEET / "worker.py")],
                                           env={**os.environ, "NATS_URL": url},
                                           stderr=subprocess.PIPE, text=True)
                self.addCleanup(process.stderr.close)
                self.addCleanup(process.kill)
                server, _ = listener.accept()
                with server:
                    server.settimeout(60)
                    server.sendall(greeting)
                    heard = server.recv(9000)
                    server.close()
                self.assertNotIn(b"s3cret", heard)
                errors = process.communicate(timeout=60)[1]
                self.assertEqual(process.returncode, 1, errors)
                self.assertRegex(errors, r"^worker.py: .*\n$")

    def test_urls_that_are_none_are_refused(self):
        for url in "http://127.0.0.1", "nats://", "nats://127.0.0.1:x", "tls:///x", "nats://[::":
            done = subprocess.run([sys.executable, str(FLEET / "worker.py"), "--nats", url],
                                  capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 1)
            self.assertRegex(done.stderr, r"^worker.py: .*\n$")


class HeadersTest(unittest.TestCase):
    def test_headers_need_no_blank_after_the_colon(self):
        self.assertEqual(worker.headers_of(b"NATS/1.0\r\nA: b\r\nC:d\r\nE:\r\nx\r\n\r\n"),
                         {"A": "b", "C": "d", "E": ""})


if __name__ == "__main__":
    unittest.main(verbosity=1)
