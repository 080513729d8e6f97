"""Runs quorvane-node with real NATS servers and compares what they hold with what the node wrote."""
import base64
import collections
import importlib.util
import json
import os
import pathlib
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from end_to_end_test import (NODE, OTHER_ARGUMENTS, Counters, Node, can_see_priorities, data, golden,
                             may_mount, normal_threads, of_call, uuid_of)

ROOT = pathlib.Path(__file__).resolve().parents[2]
WORKER = ROOT / "examples" / "fleet" / "worker.py"
SPEC = importlib.util.spec_from_file_location("worker", WORKER)
worker = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(worker)
SERVER = shutil.which("nats-server") or shutil.which("nats-server", path="/usr/sbin:/sbin")
PATIENCE = 60  # Seconds; what is waited for ends the wait.


def free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    for each in sockets:
        each.bind(("127.0.0.1", 0))
    ports = [each.getsockname()[1] for each in sockets]
    for each in sockets:
        each.close()
    return ports


def wait_until(condition, what, seconds=PATIENCE):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        found = condition()
        if found:
            return found
        time.sleep(0.02)
    raise AssertionError(f"not {what} within {seconds} s")


class Server:
    """A NATS server on the loopback interface, with JetStream's store in a folder of its own."""

    def __init__(self, home, name="one", port=None, extra="", disk=None):
        self.home = pathlib.Path(home) / name
        self.home.mkdir()
        self.port = port or free_ports(1)[0]
        self.url = f"nats://127.0.0.1:{self.port}"
        self.configuration = self.home / "conf"
        self.store = disk.path if disk else self.home / "store"
        self.disk = disk
        self.configuration.write_text(
            f'server_name: {name}\nlisten: "127.0.0.1:{self.port}"\n'
            f'jetstream {{ store_dir: "{self.store}", max_file_store: 2GB }}\n{extra}')
        self.log = self.home / "log"
        self.start()

    def start(self):
        command = [SERVER, "-c", str(self.configuration)]
        if self.disk:
            command = self.disk.inside(*command)
        with open(self.log, "a") as log:
            self.process = subprocess.Popen(command, stdout=log, stderr=log)
        wait_until(self.answers, "answered by a server")

    def answers(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the server ended: {self.log.read_text()}")
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def kill(self):
        self.process.kill()
        self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            self.kill()


class Client(worker.Connection):
    """A subscriber that also asks."""

    def publish(self, subject, text, reply=""):
        self.say(f"PUB {subject} {reply} {len(text.encode())}\r\n{text}")

    def request(self, subject, fields, seconds=PATIENCE):
        inbox = f"_INBOX.test{self.subscriptions}"
        subscription = self.subscribe(inbox)
        self.publish(subject, json.dumps(fields), inbox)
        end = time.monotonic() + seconds
        for message in self:
            if message is not None and message[0] == inbox:
                self.unsubscribe(subscription)
                return json.loads(message[2] or b"{}")
            if time.monotonic() > end:
                raise AssertionError("no answer to " + subject)

    def line(self):
        line = super().line()
        words = line.split()
        if words[0] == "HMSG" and len(words) == 6:
            self.reply = words[3]
        return line

    def answer_each(self, texts):
        """Answers as many messages with these texts."""
        waiting = list(texts)
        end = time.monotonic() + PATIENCE
        for message in self:
            if message is not None:
                self.publish(self.reply, waiting.pop(0))
            if not waiting or time.monotonic() > end:
                break
        return not waiting

    def stored_events(self, stream="quorvane-events"):
        """All events of the stream, in its order: their subjects, ids and objects."""
        last = self.request("$JS.API.STREAM.INFO." + stream, {})["state"]["last_seq"]
        inbox = f"_INBOX.all{self.subscriptions}"
        self.subscribe(inbox + ".*")
        for number in range(1, last + 1):
            self.publish("$JS.API.STREAM.MSG.GET." + stream, json.dumps({"seq": number}),
                         f"{inbox}.{number}")
        found = {}
        end = time.monotonic() + PATIENCE
        for message in self:
            if message is not None and message[0].startswith(inbox):
                found[int(message[0].rpartition(".")[2])] = json.loads(message[2])
            if len(found) == last or time.monotonic() > end:
                break
        messages = [found[number]["message"] for number in range(1, last + 1)]
        return [(each["subject"],
                 re.search(r"Nats-Msg-Id: (\S+)", base64.b64decode(each["hdrs"]).decode())[1],
                 json.loads(base64.b64decode(each["data"]))) for each in messages]


def events_of_calls(events):
    """The events of each call, in order."""
    calls = collections.defaultdict(list)
    for event in events:
        calls[event.get("call_uuid")].append(event)
    return calls


def written_events(path):
    return [json.loads(line) for line in path.read_text().splitlines()]


class Follower:
    """The example worker, as a process."""

    def __init__(self, url, folder, *options, **environment):
        self.folder = pathlib.Path(folder)
        self.process = subprocess.Popen(
            [sys.executable, str(WORKER), "--nats", url, "--output", str(folder), *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={**os.environ, **environment})
        said = self.process.stderr.readline()
        if said != "ready\n":
            self.stop()
            raise AssertionError(said)

    def result(self):
        out, errors = self.process.communicate(timeout=PATIENCE)
        assert self.process.returncode == 0, errors
        return [json.loads(line) for line in out.splitlines()]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.stdout.close()
        self.process.stderr.close()
        self.process.wait()


class Fixture(unittest.TestCase):
    def setUp(self):
        home = tempfile.TemporaryDirectory(prefix="quorvane-nats-")
        self.addCleanup(home.cleanup)
        self.home = pathlib.Path(home.name)

    def server(self, *arguments, **options):
        self.last_server = Server(self.home, *arguments, **options)
        self.addCleanup(self.last_server.stop)
        return self.last_server

    def follower(self, url, *options, **environment):
        follower = Follower(url, self.home / f"followed{len(list(self.home.iterdir()))}", *options,
                            **environment)
        self.addCleanup(follower.stop)
        return follower

    def node(self, *options, url=None):
        self.events_file = self.home / "events"
        node = Node("--events", str(self.events_file), *(("--nats", url) if url else ()), *options)
        self.addCleanup(node.__exit__)
        return node

    def assert_same_files(self, node, folder):
        written = {path.name: path.read_bytes() for path in node.folder.glob("*.wav")}
        followed = {path.name: path.read_bytes() for path in folder.glob("*.wav")}
        self.assertNotEqual(written, {})
        self.assertEqual(written.keys(), followed.keys())
        for name, content in written.items():
            self.assertEqual(content, followed[name], name)

    def settings(self, text):
        path = self.home / "nats.conf"
        path.write_text(text)
        path.chmod(0o600)
        return "--nats-config", str(path)

    def assert_all_stored(self, server):
        """The events of each call are in the stream once, in the order of the events file."""
        written = events_of_calls(written_events(self.events_file))
        client = Client(server.url)
        self.addCleanup(client.socket.close)
        messages = client.stored_events()
        self.assertEqual(len({number for _, number, _ in messages}), len(messages))
        stored = events_of_calls(event for _, _, event in messages if event["event"] != "audio")
        self.assertEqual(stored.keys(), written.keys())
        for call, events in written.items():
            self.assertEqual(stored[call], events)
        return [event for _, _, event in messages]

    def assert_chunks_add_up(self, events, result):
        """Each chunk that the node made was followed or is counted as lost."""
        made = {event["stream"]: event["chunks"] for event in events if event["event"] == "audio"}
        self.assertEqual(made, {each["stream"]: each["chunks"] for each in result})
        for each in result:
            self.assertEqual(each["lost_samples"] == 0, each["lost_chunks"] == 0, each)

    def counters(self, node):
        return Counters(node.wait_for(r"http://\S+/metrics").group())


@unittest.skipIf(SERVER is None, "nats-server is not installed")
class NatsTest(Fixture):
    def test_a_follower_rebuilds_the_files_to_the_bit(self):
        server = self.server()
        follower = self.follower(server.url, "--streams", "4")
        node = self.node("--rate", "8000", "--max-silence", "5", url=server.url)
        node.wait_for("nats connected")
        node.send_call()  # Of both sides; its data have gaps.
        node.talk([1, 2], 30)
        node.send(data(1, 45), data(2, 31), data(2, 33))  # After gaps.
        node.end([1, 2])
        result = follower.result()
        self.assertEqual([each["lost_chunks"] for each in result], [0] * len(result))
        self.assertEqual(node.stop(), 0)
        self.assert_same_files(node, follower.folder)
        self.assert_chunks_add_up(self.assert_all_stored(server), result)

    def test_calls_of_several_threads_reach_nats(self):
        server = self.server()
        follower = self.follower(server.url, "--streams", "40")
        node = self.node("--rate", "8000", "--threads", "2", url=server.url)
        node.wait_for("nats connected")

        def keyed(call, datagram):  # The key chooses the thread.
            return datagram[:8] + struct.pack("<Q", call) + datagram[16:]

        calls = range(1, 41)
        node.send(*(keyed(call, of_call(call, golden("call_1_start"))) for call in calls))
        for number in range(1, 31):
            node.send(*(keyed(call, data(call, number)) for call in calls))
            time.sleep(0.005)
        node.send(*(keyed(call, of_call(call, golden("call_7_terminate"))) for call in calls))
        result = follower.result()
        self.assertEqual(node.stop(), 0)
        self.assert_same_files(node, follower.folder)
        self.assert_chunks_add_up(self.assert_all_stored(server), result)

    def test_workers_of_a_group_share_the_calls(self):
        server = self.server()
        workers = [self.follower(server.url, "--group", "g") for _ in range(2)]
        node = self.node("--rate", "8000", url=server.url)
        node.wait_for("nats connected")
        for call in range(1, 21):
            node.send(of_call(call, golden("call_1_start")))
        time.sleep(0.5)  # The workers subscribe.
        for number in range(1, 31):
            node.send(*(data(call, number) for call in range(1, 21)))
        node.end(range(1, 21))
        self.assertEqual(node.stop(), 0)
        files = [each for worker in workers for each in worker.folder.glob("*.wav")]
        wait_until(lambda: len(files) == 20 or files.clear() or files.extend(
            each for worker in workers for each in worker.folder.glob("*.wav")), "shared")
        self.assertEqual(len({path.name for path in files}), 20)

    def test_events_wait_for_a_server_that_is_killed(self):
        server = self.server()
        node = self.node("--rate", "8000", url=server.url)
        node.wait_for("nats connected")
        node.talk([1, 2, 3], 10)
        node.end([1])
        server.kill()
        node.wait_for("nats disconnected")
        node.end([2])
        node.send(of_call(4, golden("call_1_start")))
        server.start()
        node.end([3, 4])
        self.assertEqual(node.stop(), 0)
        self.assert_all_stored(server)

    def test_answers_of_others_harm_nobody_and_events_reach_the_stream(self):
        server = self.server()
        meddler = Client(server.url)
        self.addCleanup(meddler.socket.close)
        meddler.subscribe("quorvane.events.>")
        node = self.node("--packets", "--rate", "8000", url=server.url)
        node.talk(range(1, 5), 50)
        self.assertTrue(meddler.answer_each(
            ['{"error":"x"}', '{"error":{"description":7}}', '{"error":{}}', "", "[", "[1]",
             *["no"] * 150]))
        meddler.socket.close()
        node.wait_for("nats stream")
        node.end(range(1, 5))
        self.assertEqual(node.stop(), 0, node.text())
        self.assertLess(node.text().count("nats stream"), 10)
        self.assert_all_stored(server)

    def test_stream_is_created_although_somebody_listens_to_the_events(self):
        server = self.server()
        listener = Client(server.url)
        self.addCleanup(listener.socket.close)
        listener.subscribe("quorvane.events.>")
        node = self.node("--rate", "8000", url=server.url)
        node.wait_for("events not taken +no answer")
        node.wait_for("nats stream")
        node.wait_for("events are taken again")
        self.assertEqual(node.stop(), 0)
        self.assert_all_stored(server)

    def test_stream_has_the_limits_of_the_settings(self):
        server = self.server()
        settings = "stream = mine\nstream_size = 7\nstream_age = 0.5\nduplicates = 90\n"
        for text, expected in (("", ("quorvane-events", 1 << 30, 7 * 24 * 3600, 600)),
                               (settings, ("mine", 7 << 20, 1800, 90))):
            node = self.node(*self.settings(text), url=server.url)
            node.wait_for("nats stream")
            self.assertEqual(node.stop(), 0)
            client = Client(server.url)
            self.addCleanup(client.socket.close)
            found = client.request(f"$JS.API.STREAM.INFO.{expected[0]}", {})["config"]
            self.assertEqual((found["name"], found["max_bytes"], found["max_age"] / 1e9,
                              found["duplicate_window"] / 1e9), expected)
            self.assertEqual((found["subjects"], found["storage"], found["num_replicas"]),
                             (["quorvane.events.>"], "file", 1))
            client.request(f"$JS.API.STREAM.DELETE.{expected[0]}", {})

    def test_stream_is_left_to_the_user_if_the_settings_say_so(self):
        server = self.server()
        node = self.node("--rate", "8000", *self.settings("create_stream = no\n"), url=server.url)
        node.wait_for("events not taken +no stream takes them")
        node.talk([1], 5)
        client = Client(server.url)
        self.addCleanup(client.socket.close)
        self.assertEqual(client.request("$JS.API.STREAM.NAMES", {})["total"], 0)
        client.request("$JS.API.STREAM.CREATE.mine",
                       {"name": "mine", "subjects": ["quorvane.events.>"]})
        node.wait_for("events are taken again")
        self.assertEqual(node.stop(), 0)
        self.assertEqual(client.request("$JS.API.STREAM.NAMES", {})["streams"], ["mine"])
        self.assertNotIn("nats stream", node.text())

    def test_event_that_is_too_long_for_the_stream_holds_nothing_up(self):
        server = self.server()
        client = Client(server.url)
        self.addCleanup(client.socket.close)
        client.request("$JS.API.STREAM.CREATE.mine", {
            "name": "mine", "subjects": ["quorvane.events.>"], "max_msg_size": 850})
        node = self.node("--rate", "8000", "--metrics", "0", url=server.url)
        node.wait_for("nats connected")
        node.talk([1], 5)
        node.end([1])  # This event is longer, because it has the figures of both sides.
        node.wait_for("an event is longer than the stream allows")
        node.talk([1], 5)
        node.end([1])
        wait_until(lambda: self.counters(node).by_label("nats_events_total")["lost"] == 2, "lost")
        self.assertEqual(node.stop(), 1)
        kinds = [event["event"] for _, _, event in client.stored_events("mine")
                 if event.get("call_uuid")]
        self.assertEqual(kinds.count("start"), 2)
        self.assertEqual(kinds.count("end"), 0)

    def test_what_does_not_fit_is_dropped_and_reported(self):
        port = free_ports(1)[0]
        node = self.node("--nats-queue", "1", "--packets", "--metrics", "0", "--rate", "8000",
                         "--no-sides", *self.settings("exit_wait = 0\n"),
                         url=f"nats://127.0.0.1:{port}")
        node.wait_for("nats trouble")
        node.talk(range(1, 41), 200)
        node.wait_for("lost for nats")
        wait_until(lambda: self.counters(node).by_label("nats_audio_chunks_total")["lost"] > 500 and
                   self.counters(node).by_label("nats_events_total")["lost"] > 500, "counted")
        self.assertLessEqual(self.counters(node)["nats_waiting_bytes"], 2 << 20)
        self.assertEqual(self.counters(node)["nats_connected"], 0)
        self.assertEqual(node.stop(), 1)
        lost = [event for event in written_events(self.events_file)
                if event["event"] == "nats_lost"]
        self.assertGreater(sum(event["events"] for event in lost), 500)
        self.assertGreater(sum(event["audio_chunks"] for event in lost), 500)
        self.assertRegex(node.text(), r"not sent to nats")

    def test_chunks_that_are_too_long_for_the_server_are_lost_once(self):
        server = self.server(extra="max_payload: 8192\n")
        node = self.node("--rate", "8000", "--nats-chunk", "1000", "--metrics", "0",
                         url=server.url)
        node.wait_for("nats connected")
        node.talk([1], 120)  # Two chunks of 16,000 bytes and a rest.
        node.end([1])
        node.wait_for("a chunk of audio is longer")
        wait_until(lambda: self.counters(node).by_label("nats_audio_chunks_total")["sent"] >= 2,
                   "sent")
        self.assertEqual(self.counters(node).by_label("nats_audio_chunks_total"),
                         {"lost": 2, "sent": 2})
        self.assertEqual(self.counters(node)["nats_waiting_bytes"], 0)
        self.assertEqual(node.stop(), 1)

    def test_events_of_a_spool_outlive_the_program(self):
        port = free_ports(1)[0]
        options = ["--nats-spool", str(self.home / "spool"), "--rate", "8000", "--no-sides",
                   *self.settings("audio = no\n")]
        with Node(*options, "--events", str(self.home / "events"), "--nats",
                  f"127.0.0.1:{port}") as first:
            first.talk([1, 2], 5)
            for pattern in "spool/*.events", "events":
                wait_until(lambda: uuid_of(2) in "".join(
                    path.read_text() for path in self.home.glob(pattern)), "kept")
            first.process.kill()
        server = self.server(port=port)
        node = self.node(*options, url=server.url)
        node.wait_for("nats spool")
        node.talk([3], 5)
        self.assertEqual(node.stop(), 0)
        self.assert_all_stored(server)
        self.assertEqual(list((self.home / "spool").glob("*.events"))[1:], [])

    @can_see_priorities
    def test_threads_for_nats_have_a_lower_priority_than_receiving(self):
        node = self.node("--nats-spool", str(self.home / "spool"), url=self.server().url)
        node.wait_for("nats stream")
        wait_until(lambda: normal_threads(node.process.pid) == ["quorvane-node"], "lowered")

    def test_events_that_the_spool_cannot_take_count_as_left(self):
        with Node("--nats-spool", str(self.home / "spool"), "--packets", "--no-sides", "--nats",
                  f"127.0.0.1:{free_ports(1)[0]}", *self.settings("exit_wait = 0\n"),
                  limit=(resource.RLIMIT_FSIZE, (10_000, 10_000))) as node:  # Of its lines, too.
            node.talk([1], 100)
            node.wait_for("not kept on the disk: .*File too large")
            self.assertEqual(node.stop(), 1)
            self.assertRegex(node.text(), r"not sent to nats +[1-9]\d* events")

    def test_user_and_password_come_from_a_file(self):
        server = self.server(
            extra='authorization { user: joe, password: "s3cret" }\n')
        wrong = self.node(*self.settings("user = joe\npassword = wrong\nexit_wait = 0\n"),
                          url=server.url)
        wrong.wait_for("(?i)nats trouble .*authoriz|trouble .*authentication")
        wrong.stop()
        node = self.node(*self.settings("user = joe\npassword = s3cret\n"), url=server.url)
        node.wait_for("nats connected")
        command_line = pathlib.Path(f"/proc/{node.process.pid}/cmdline").read_bytes()
        self.assertNotIn(b"s3cret", command_line)
        self.assertNotIn("s3cret", node.text())
        self.assertEqual(node.stop(), 0)
        in_url = self.node(*self.settings(f"url = nats://joe:s3cret@127.0.0.1:{server.port}\n"))
        in_url.wait_for("nats connected")
        self.assertNotIn("s3cret", in_url.text())
        self.assertEqual(in_url.stop(), 0)

    def certificates(self):
        """A certificate of localhost, its key, and the certificate of who signed it."""
        def openssl(*arguments):
            subprocess.run(["openssl", *map(str, arguments)], check=True, capture_output=True)

        files = {name: self.home / name for name in ("ca", "cakey", "cert", "key", "request")}
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", files["cakey"], "-out", files["ca"], "-days", "2", "-subj", "/CN=test")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", files["key"], "-out", files["request"], "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1")
        openssl("x509", "-req", "-in", files["request"], "-CA", files["ca"], "-CAkey",
                files["cakey"], "-CAcreateserial", "-days", "2", "-copy_extensions", "copy",
                "-out", files["cert"])
        return files

    @unittest.skipIf(shutil.which("openssl") is None, "openssl is not installed")
    def test_connection_is_encrypted_and_both_ends_show_certificates(self):
        files = self.certificates()
        server = self.server(extra="tls { cert_file: \"%s\", key_file: \"%s\", ca_file: \"%s\", "
                                   "verify: true }\n" % (files["cert"], files["key"], files["ca"]))
        url = f"tls://127.0.0.1:{server.port}"
        stranger = self.node(*self.settings("exit_wait = 0\n"), url=url)
        stranger.wait_for("nats trouble")
        stranger.stop()
        self.assertNotIn("nats connected", stranger.text())
        node = self.node(*self.settings(
            f"ca = {files['ca']}\ncertificate = {files['cert']}\nkey = {files['key']}\n"), url=url)
        node.wait_for("nats connected")
        node.send_call()
        node.wait_for("nats stream")
        self.assertEqual(node.stop(), 0)

    @unittest.skipIf(shutil.which("openssl") is None, "openssl is not installed")
    def test_certificate_must_have_the_name_of_the_server(self):
        files = self.certificates()
        server = self.server(extra='tls { cert_file: "%s", key_file: "%s" }\n' %
                                   (files["cert"], files["key"]))
        for name, right in (("localhost", True), ("other.example", False)):
            node = self.node(*self.settings(f"ca = {files['ca']}\nserver_name = {name}\n"
                                            "exit_wait = 0\n"), url=server.url)
            node.wait_for("nats connected" if right else "nats trouble")
            node.stop()
            self.assertEqual("nats connected" in node.text(), right)
        self.follower(f"tls://127.0.0.1:{server.port}", SSL_CERT_FILE=str(files["ca"]))
        with self.assertRaisesRegex(AssertionError, "CERTIFICATE_VERIFY_FAILED"):
            self.follower(f"tls://127.0.0.1:{server.port}", SSL_CERT_FILE=str(files["cert"]))

    def test_server_without_tls_is_refused_if_the_settings_demand_it(self):
        server = self.server()
        node = self.node(*self.settings("tls = yes\nexit_wait = 0\n"), url=server.url)
        node.wait_for("nats trouble")
        node.stop()
        self.assertNotIn("nats connected", node.text())

    def node_of_half_a_server(self, settings, more, *arguments):
        """A node that wants TLS, and the connection of a server that has only greeted it."""
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        listener.settimeout(PATIENCE)
        node = self.node(*arguments, *self.settings(settings),
                         url=f"tls://127.0.0.1:{listener.getsockname()[1]}")
        server, _ = listener.accept()
        self.addCleanup(server.close)
        server.settimeout(PATIENCE)
        server.sendall(b'INFO {"server_id":"A","version":"2.9.10","proto":1,"headers":true,'
                       b'"max_payload":1048576,' + more + b'}\r\n')
        return node, server

    def test_tls_url_is_never_used_without_encryption(self):
        node, server = self.node_of_half_a_server("user = joe\npassword = s3cret\nexit_wait = 0\n",
                                                  b'"jetstream":true')
        heard = b""
        try:
            while received := server.recv(1000):
                heard += received
        except ConnectionResetError:
            pass  # So does the node hang up.
        self.assertNotIn(b"s3cret", heard)
        node.wait_for("nats trouble")
        node.stop()
        self.assertNotIn("nats connected", node.text())

    def test_server_that_stops_in_the_tls_handshake_holds_neither_the_end_nor_the_spool(self):
        node, server = self.node_of_half_a_server("exit_wait = 0\n", b'"tls_required":true',
                                                  "--rate", "8000",
                                                  "--nats-spool", str(self.home / "spool"))
        self.assertNotEqual(server.recv(1000), b"")  # The greeting, which gets no answer.
        node.talk([1], 5)
        self.assertEqual(node.stop(), 1)
        self.assertRegex(node.text(), r"not sent to nats +0 events and [1-9]\d* chunks")
        spooled = "".join(path.read_text() for path in (self.home / "spool").glob("*.events"))
        for kind in "start", "end":
            self.assertIn(f" {uuid_of(1)} {kind} ", spooled)

    def test_what_cannot_be_used_is_refused_at_the_start(self):
        def complaint(code, *options):
            done = subprocess.run([NODE, "--listen", "127.0.0.1:0", "--output", str(self.home),
                                   *options], capture_output=True, text=True, timeout=PATIENCE)
            self.assertEqual(done.returncode, code, done.stderr)
            return done.stderr

        self.assertNotIn("secret@", complaint(2, "--nats", "nats://joe:secret@127.0.0.1"))
        self.assertIn("http://", complaint(2, "--nats", "http://127.0.0.1"))
        self.assertIn("/none.conf", complaint(2, "--nats-config", "/none.conf"))
        self.assertIn("line 1", complaint(2, *self.settings("colour = red\n")))
        self.assertIn("url", complaint(2, *self.settings("user = a\n")))
        self.assertIn("/none.pem", complaint(3, *self.settings("url = a\nca = /none.pem\n")))
        self.assertIn("/none.creds",
                      complaint(3, *self.settings("url = a\ncredentials = /none.creds\n")))
        self.assertIn("/proc/none", complaint(3, "--nats", "a", "--nats-spool", "/proc/none"))

    @unittest.skipUnless(may_mount(), "a file system cannot be mounted")
    def test_events_wait_while_the_disk_of_the_server_is_full(self):
        disk = Disk(self.home / "disk", "4m")
        self.addCleanup(disk.close)
        server = self.server(disk=disk)
        node = self.node("--packets", "--rate", "8000", "--no-sides",
                         *self.settings("stream_size = 100\naudio = no\n"), url=server.url)
        node.wait_for("nats connected")
        for number in range(1, 301):
            node.send(*(data(call, number) for call in range(1, 31)))
            time.sleep(0.005)
        node.wait_for("events not taken")
        server.kill()
        disk.resize("200m")
        server.start()
        node.wait_for("events are taken again")
        self.assertEqual(node.stop(), 0)
        self.assert_all_stored(server)

    def test_slow_follower_delays_nobody_and_knows_what_it_lost(self):
        server = self.server(extra='max_payload: 65536\nmax_pending: 131072\nwrite_deadline: "1s"\n')
        slow = worker.Connection(server.url)
        self.addCleanup(slow.socket.close)
        slow.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        slow.subscribe("quorvane.audio.>")
        follower = self.follower(server.url, "--streams", "30")
        node = self.node("--rate", "8000", url=server.url)
        node.wait_for("nats connected")
        calls = range(1, 31)
        for number in range(1, 301):
            node.send(*(data(call, number) for call in calls))
            time.sleep(0.003)
        node.end(calls)
        result = follower.result()
        self.assertEqual({each["lost_chunks"] for each in result}, {0})
        self.assertEqual(node.stop(), 0)
        made = sum(event["chunks"] for event in self.assert_all_stored(server)
                   if event["event"] == "audio")
        self.assertEqual(made, sum(each["chunks"] for each in result))
        heard = set()
        try:
            for message in slow:
                if message is None:
                    break
                headers = message[1]
                heard.add((headers["Quorvane-Stream"], headers["Quorvane-Sequence"]))
        except OSError:
            pass  # The server has closed the connection of one who is too slow.
        self.assertLess(0, len(heard))
        self.assertLess(len(heard), made)

    def test_cluster_loses_nothing_when_one_server_is_killed_and_comes_back(self):
        ports, routes = free_ports(6)[:3], free_ports(3)
        servers = [self.server(
            name, port, 'cluster { name: fleet, listen: "127.0.0.1:%d", routes: [%s] }\n' %
            (route, ", ".join(f'"nats://127.0.0.1:{each}"' for each in routes)))
            for name, port, route in zip("abc", ports, routes)]
        urls = ",".join(server.url for server in servers)
        follower = self.follower(servers[2].url, "--streams", "200")
        node = self.node("--rate", "8000", "--no-sides",
                         *self.settings("replicas = 3\nreconnect = 100\nexit_wait = 60\n"),
                         url=urls)
        node.wait_for("nats connected")
        node.wait_for("nats stream")  # For the event that the node listens.
        calls = range(200)
        node.send(*(of_call(call, golden("call_1_start")) for call in calls))
        for number in range(1, 51):
            node.send(*(data(call, number) for call in calls))
            time.sleep(0.03)
            if number == 20:
                connected = int(re.findall(r"nats connected .*:(\d+)", node.text())[-1])
                victim = next(each for each in servers if each.port == connected)
                if victim is servers[2]:  # The follower stays connected.
                    victim = servers[0]
                victim.kill()
            elif number == 35:
                victim.start()
        node.end(calls)
        self.assertEqual(node.stop(), 0)
        result = follower.result()
        events = self.assert_all_stored(servers[2])
        self.assert_chunks_add_up(events, result)
        self.assertEqual(len(result), 200)


class Disk:
    """A file system of that size, which only what runs in it sees."""

    def __init__(self, path, size):
        self.path = path
        path.mkdir()
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "sh", "-c",
             'mount -t tmpfs -o size=%s tmpfs "$0" && echo && exec sleep 600' % size, str(path)],
            stdout=subprocess.PIPE)
        self.holder.stdout.readline()

    def inside(self, *command):
        return ["nsenter", "--target", str(self.holder.pid), "--mount", *command]

    def resize(self, size):
        subprocess.run(self.inside("mount", "-o", f"remount,size={size}", str(self.path)),
                       check=True)

    def close(self):
        self.holder.kill()
        self.holder.wait()
        self.holder.stdout.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + OTHER_ARGUMENTS, verbosity=1)
