"""The container image's settings and health check, run without a container: the Dockerfile's final stage is
read for its ENV and its HEALTHCHECK command, and that command is run, as the image would run it, against the
real binary started with the image's settings."""

import ipaddress
import os
import re
import socket
import subprocess
import threading
import unittest

import service

DOCKERFILE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                          "Dockerfile")


def final_stage():
    """The instructions of the Dockerfile's last stage, continuation lines joined, comments dropped."""
    with open(DOCKERFILE) as file:
        text = re.sub(r"\\\n", "", file.read())
    lines = [line.strip() for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]
    last_from = max(i for i, line in enumerate(lines) if line.startswith("FROM "))
    return lines[last_from:]


def image_environment(stage):
    environment = {}
    for line in stage:
        if line.startswith("ENV "):
            environment.update(pair.split("=", 1) for pair in line[4:].split())
    return environment


def health_command(stage):
    line = next(line for line in stage if line.startswith("HEALTHCHECK "))
    return line.split(" CMD ", 1)[1]


class OneAnswer:
    """A listener on loopback that answers every connection with `answer` and closes it."""

    def __init__(self, answer):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen()
        self.port = self.socket.getsockname()[1]
        self.answer = answer
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                peer, _ = self.socket.accept()
            except OSError:
                return
            with peer:
                peer.recv(4096)
                peer.sendall(self.answer)

    def close(self):
        self.socket.close()


class ContainerImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = final_stage()
        cls.environment = image_environment(cls.stage)
        cls.command = health_command(cls.stage)

    def run_check(self, admin_port):
        # Docker runs a HEALTHCHECK of the shell form through /bin/sh -c, with the image's environment.
        env = dict(os.environ, **self.environment)
        env["BTXGATE_ADMIN_PORT"] = str(admin_port)
        return subprocess.run(["/bin/sh", "-c", self.command], env=env, timeout=30,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode

    def test_metrics_are_reachable_from_outside_the_container(self):
        address = ipaddress.ip_address(self.environment["BTXGATE_ADMIN_ADDRESS"])
        self.assertFalse(address.is_loopback, "an admin listener on loopback is out of reach of the host")
        exposed = next(line for line in self.stage if line.startswith("EXPOSE ")).split()[1:]
        self.assertIn(self.environment["BTXGATE_ADMIN_PORT"], exposed)

    def test_the_health_check_passes_while_the_service_serves(self):
        admin_port = service.free_port()
        env = {key: value for key, value in self.environment.items() if key != "PORT"}
        env["BTXGATE_ADMIN_PORT"] = str(admin_port)
        with service.Service(env=env):
            self.assertEqual(self.run_check(admin_port), 0)
        self.assertNotEqual(self.run_check(admin_port), 0, "nothing listens once the service has stopped")

    def test_the_health_check_fails_on_an_answer_other_than_200(self):
        for answer in [b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", b""]:
            with self.subTest(answer=answer):
                listener = OneAnswer(answer)
                self.addCleanup(listener.close)
                self.assertNotEqual(self.run_check(listener.port), 0)


if __name__ == "__main__":
    unittest.main()
