"""A peer process driven by one command line at a time, answering each with a JSON line."""

import json
import subprocess


class LinePeer:
    """A peer process driven by one command line at a time, answering each with a JSON line."""

    def __init__(self, argv, env=None, hello=False):
        self.process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=env)
        self.hello = self.read() if hello else None

    def read(self):
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            raise RuntimeError(f"{self.process.args[1]} ended early "
                               f"(exit status {self.process.returncode})")
        return json.loads(line)

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return self.read()

    def close(self):
        self.process.stdin.close()
        if self.process.wait() != 0:
            raise RuntimeError(f"{self.process.args[1]} failed ({self.process.returncode})")
